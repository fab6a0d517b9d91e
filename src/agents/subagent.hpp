#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/busy.hpp"
#include "engine/json.hpp"
#include "engine/records.hpp"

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
    SubAgentState state = SubAgentState::Idle;
    std::vector<json> messages;
    std::optional<std::string> pending_tool_use_id;
    std::optional<std::string> last_answer;
    std::shared_ptr<Engine*> parent;  // non-owning: goes dark when the engine dies
    std::string name;

private:
    mutable BusyFlag busy_;
};

// The parent's hand-off of one tool_use to a registered sub-agent.
void delegate_to_subagent(SubAgent& agent, const std::string& tool_use_id, const json& input);

// The schema the parent model sees for a sub-agent registered under `name`.
json subagent_schema(const std::string& name, const SubAgent& agent);

}  // namespace quorvel
