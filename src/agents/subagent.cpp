/*
 * Runs a conversation nested inside a parent engine's. A call from the parent replaces the old
 * messages with the task and returns no outcome, so the parent's pending result stays open. The
 * caller then feeds model replies to step(), which answers tool uses from the sub-agent's own
 * registry until a reply contains none. That reply's text is the answer, passed to the parent
 * under the id stored when the task was handed over.
 */
#include "agents/subagent.hpp"

#include "engine/engine.hpp"
#include "engine/errors.hpp"
#include "engine/reply.hpp"

namespace quorvel {

std::optional<ToolOutcome> SubAgentTool::invoke(const ToolCall& call) {
    const json& input = call.input;
    SubAgent& agent = *agent_;
    // A non-object input raises type_error 306; a non-string task type_error 302. The
    // whole input is serialised only when it names no task, so a task beside members
    // that cannot be serialised (bytes that are not UTF-8) is still delivered.
    std::string task =
        input.is_object() && !input.contains("task") ? input.dump() : input.value("task", std::string());
    agent.pending_tool_use_id = call.id;
    agent.messages.clear();
    agent.messages.push_back(message("user", std::move(task)));
    agent.state = SubAgentState::Running;
    agent.last_answer.reset();
    return std::nullopt;  // the sub-agent completes it when its run finishes
}

void SubAgentTool::reset() { agent_->reset(); }

std::shared_ptr<const sys::WorkDir> SubAgent::working_dir() const {
    if (cwd) return cwd;
    Engine* engine = parent_engine();
    return engine ? engine->cwd() : nullptr;
}

json SubAgentTool::schema() {
    json task = {{"description", "Task to delegate to the agent"}, {"type", "string"}};
    json input_schema = {{"properties", {{"task", task}}}, {"required", json::array({"task"})}, {"type", "object"}};
    return json{{"description", agent_->description}, {"input_schema", input_schema}, {"name", name_}};
}

void add_subagent(Engine& engine, std::string name, std::shared_ptr<SubAgent> agent) {
    agent->parent = engine.link();
    // Copied here because the next line moves the string into the tool.
    agent->name = name;
    engine.add_tool(std::make_shared<SubAgentTool>(std::move(name), std::move(agent)));
}

std::vector<std::shared_ptr<SubAgent>> active_subagents(const Engine& engine) {
    std::vector<std::shared_ptr<SubAgent>> out;
    for (auto& tool : engine.tools().of(ToolKind::SubAgent)) {
        // The cast relies on each tool of kind SubAgent being a SubAgentTool.
        const auto& agent = static_cast<const SubAgentTool&>(*tool).agent();
        if (agent->state == SubAgentState::Running) out.push_back(agent);
    }
    return out;
}

// Returns false after adding tool results, when another model reply is needed, and true once the
// run has its answer.
bool SubAgent::step(json content) {
    if (asking) throw UsageError("SubAgent is busy: step() cannot be called from its permission hook");
    json blocks = normalise_reply(std::move(content));
    messages.push_back(message("assistant", blocks));
    const json& stored = messages.back()["content"];

    // Engine::step passes true to have duplicate ids rejected; here each block found gets its own
    // result, in reply order.
    std::vector<json> uses = collect_tool_use_blocks(stored, false);
    if (!uses.empty()) {
        json results = json::array();
        for (const json& block : uses) {
            ToolUse use = read_tool_use(block);
            ToolOutcome out;
            if (auto tool = find_function_tool(tools, use.name)) {
                std::optional<json> replaced;
                std::optional<ToolOutcome> refused;
                if (permission) refused = ask_permission(permission, use.name, use.input, replaced, asking);
                // A refusal becomes the result and the tool does not run. Input replaced by the
                // hook goes to the tool only; the stored assistant message keeps the model's.
                out = refused ? std::move(*refused) : tool->run(replaced ? *replaced : use.input);
            } else {
                out = {"Error: Unknown tool: " + use.name, true};
            }
            results.push_back(tool_result_block(use.id, std::move(out.text), out.is_error));
        }
        messages.push_back(message("user", std::move(results)));
        return false;
    }

    // A reply without text gives an empty answer, so the parent's pending result is still filled.
    std::string answer = last_text(stored).value_or("");
    last_answer = answer;
    state = SubAgentState::Idle;
    Engine* engine = parent_engine();
    if (engine && pending_tool_use_id) engine->complete_tool_use(*pending_tool_use_id, answer);
    return true;
}

// Tools, permission, parent and working directory stay. Dropping the id keeps a later step from
// answering a call of the discarded conversation.
void SubAgent::reset() {
    messages.clear();
    state = SubAgentState::Idle;
    pending_tool_use_id.reset();
    last_answer.reset();
}

json SubAgent::tool_schemas() const {
    json out = json::array();
    for (auto& tool : tools) out.push_back(tool->schema());
    return out;
}

std::string SubAgent::repr() const {
    return "SubAgent(description=" + json(description).dump() + ", running=" + (is_running() ? "True" : "False") + ")";
}

}  // namespace quorvel
