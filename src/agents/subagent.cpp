#include "agents/subagent.hpp"

#include "engine/engine.hpp"
#include "engine/reply.hpp"

namespace quorvel {

void delegate_to_subagent(SubAgent& agent, const std::string& tool_use_id, const json& input) {
    // A non-object input raises type_error 306; a non-string task type_error 302. The
    // whole input is serialised only when it names no task, so a task beside members
    // that cannot be serialised (bytes that are not UTF-8) is still delivered.
    std::string task =
        input.is_object() && !input.contains("task") ? input.dump() : input.value("task", std::string());
    agent.pending_tool_use_id = tool_use_id;
    agent.messages.clear();
    agent.messages.push_back(message("user", std::move(task)));
    agent.state = SubAgentState::Running;
    agent.last_answer.reset();
}

json subagent_schema(const std::string& name, const SubAgent& agent) {
    json task = {{"description", "Task to delegate to the agent"}, {"type", "string"}};
    json input_schema = {{"properties", {{"task", task}}}, {"required", json::array({"task"})}, {"type", "object"}};
    return json{{"description", agent.description}, {"input_schema", input_schema}, {"name", name}};
}

bool SubAgent::step(json content) {
    json blocks = normalise_reply(std::move(content));
    messages.push_back(message("assistant", blocks));
    const json& stored = messages.back()["content"];

    std::vector<json> uses = collect_tool_use_blocks(stored, false);
    if (!uses.empty()) {
        json results = json::array();
        for (const json& block : uses) {
            ToolUse use = read_tool_use(block);
            ToolOutcome out;
            if (const FunctionTool* tool = find_function_tool(tools, use.name))
                out = call_function_tool(*tool, use.input);
            else
                out = {"Error: Unknown tool: " + use.name, true};
            results.push_back(tool_result_block(use.id, std::move(out.text), out.is_error));
        }
        messages.push_back(message("user", std::move(results)));
        return false;
    }

    std::string answer = last_text(stored).value_or("");
    last_answer = answer;
    state = SubAgentState::Idle;
    Engine* engine = parent_engine();
    if (engine && pending_tool_use_id) {
        for (auto& p : engine->pending) {
            if (p.tool_use_id == *pending_tool_use_id) {
                p.content = answer;
                p.is_error = false;
            }
        }
        engine->flush_tool_results();
    }
    return true;
}

void SubAgent::reset() {
    messages.clear();
    state = SubAgentState::Idle;
    pending_tool_use_id.reset();
    last_answer.reset();
}

json SubAgent::tool_schemas() const {
    json out = json::array();
    for (auto& tool : tools) out.push_back(tool.schema());
    return out;
}

std::string SubAgent::repr() const {
    return "SubAgent(description=" + json(description).dump() + ", running=" + (is_running() ? "True" : "False") + ")";
}

}  // namespace quorvel
