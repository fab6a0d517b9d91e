#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/busy.hpp"
#include "engine/json.hpp"
#include "engine/records.hpp"
#include "engine/tool_base.hpp"

namespace quorvel {

// One conversation, the registries of tools the model may call, and the step loop.
// Python owns each engine alone; sub-agents point back to it without owning it.
class Engine {
public:
    Engine(std::string system_prompt, bool builtin_tools, int max_turns);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Conversation state.
    void add(std::string role, json content);
    void reset();
    std::string repr() const;

    // The step loop: true when the reply held no tool_use block.
    bool step(json content);
    // Appends the tool-result message once every pending result has content.
    void flush_tool_results();

    // Catalogue.
    void register_tool(std::shared_ptr<ToolBase> tool);
    void add_subagent(std::string name, std::shared_ptr<SubAgent> agent);
    std::vector<std::shared_ptr<SubAgent>> active_subagents() const;
    json tool_schemas(bool include_builtins) const;
    std::vector<std::string> tool_names() const;
    void set_tool_description(const std::string& tool_name, std::string description);
    std::string get_tool_description(const std::string& tool_name) const;

    std::string system_prompt;
    std::vector<json> messages;
    FunctionRegistry function_tools;
    std::vector<SubAgentEntry> subagents;
    std::vector<McpTool> mcp_tools;
    bool done = false;
    std::optional<std::string> last_answer;
    int max_turns;
    int turn_count = 0;
    std::vector<std::unique_ptr<ToolBase>> builtin_tools;
    std::vector<std::shared_ptr<ToolBase>> contrib_tools;
    std::vector<PendingResult> pending;

    // Which thread is stepping, if any: other threads are kept out meanwhile.
    BusyFlag& busy() const { return busy_; }

    // The link sub-agents hold to this engine; cleared when the engine is destroyed.
    const std::shared_ptr<Engine*>& link() const { return self_link_; }

private:
    mutable BusyFlag busy_;
    std::shared_ptr<Engine*> self_link_ = std::make_shared<Engine*>(this);
    ToolBase* find_builtin(const std::string& name) const;
    void run_tool_use(std::size_t index, const json& block);
};

}  // namespace quorvel
