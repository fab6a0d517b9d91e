#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/function_tool.hpp"
#include "engine/busy.hpp"
#include "engine/json.hpp"
#include "engine/permission.hpp"
#include "engine/tool.hpp"
#include "sys/workdir.hpp"

namespace quorvel {

class Engine;

enum class SubAgentState { Idle = 0, Running = 1 };

// A second conversation that the parent model sees as one more tool. The developer
// drives it like an engine; when a run finishes, its answer goes to the parent's
// pending result and the parent's tool-result message is flushed.
class SubAgent {
public:
    SubAgent(std::string description, std::shared_ptr<void> model)
        : description(std::move(description)), model(std::move(model)) {}

    bool step(json content);
    void reset();
    bool is_running() const { return state == SubAgentState::Running; }
    json tool_schemas() const;
    std::string repr() const;
    // The parent engine, or nullptr when there is none or it was destroyed.
    Engine* parent_engine() const { return parent ? *parent : nullptr; }
    // Which thread is stepping this sub-agent, if any.
    BusyFlag& busy() const { return busy_; }

    std::string description;
    std::shared_ptr<void> model;  // the developer's model object, owned opaquely
    FunctionRegistry tools;
    std::shared_ptr<PermissionCheck> permission;  // asked before each of its own tool calls
    bool asking = false;                          // the permission check is running
    SubAgentState state = SubAgentState::Idle;
    std::vector<json> messages;
    std::optional<std::string> pending_tool_use_id;
    std::optional<std::string> last_answer;
    std::shared_ptr<Engine*> parent;  // non-owning: goes dark when the engine dies
    std::string name;
    // Kept for the same switch as the engine's: a sub-agent's tools are Python
    // functions, which always run under the interpreter lock.
    bool release_gil = false;
    // Where its work happens; null: the parent engine's (see working_dir).
    std::shared_ptr<const sys::WorkDir> cwd;
    // Its own working directory, else its parent's; null when neither has one.
    std::shared_ptr<const sys::WorkDir> working_dir() const;

private:
    mutable BusyFlag busy_;
};

// A sub-agent as one of its parent's tools: a call hands the task off, and the result
// arrives when the sub-agent's run finishes.
class SubAgentTool final : public Tool {
public:
    SubAgentTool(std::string name, std::shared_ptr<SubAgent> agent) : name_(std::move(name)), agent_(std::move(agent)) {}
    ToolKind kind() const override { return ToolKind::SubAgent; }
    std::string name() override { return name_; }
    json schema() override;
    std::optional<ToolOutcome> invoke(const ToolCall& call) override;
    void reset() override;
    const std::shared_ptr<SubAgent>& agent() const { return agent_; }

private:
    std::string name_;
    std::shared_ptr<SubAgent> agent_;
};

// Registers `agent` under `name`, replacing a sub-agent of that name (which keeps its
// parent and name).
void add_subagent(Engine& engine, std::string name, std::shared_ptr<SubAgent> agent);
// The engine's sub-agents whose run is under way, in catalogue order.
std::vector<std::shared_ptr<SubAgent>> active_subagents(const Engine& engine);

}  // namespace quorvel
