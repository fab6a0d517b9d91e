#include "engine/engine.hpp"

#include <algorithm>

#include "agents/subagent.hpp"
#include "engine/errors.hpp"
#include "engine/reply.hpp"
#include "mcp/server.hpp"
#include "tools/builtin.hpp"

namespace quorvel {

Engine::Engine(std::string prompt, bool builtins, int turns) : system_prompt(std::move(prompt)), max_turns(turns) {
    if (builtins) builtin_tools = make_builtin_tools();
}

Engine::~Engine() {
    // A sub-agent may outlive its parent (or have been replaced in it): it must never
    // forward into a dead engine, so every link to this engine goes dark here.
    *self_link_ = nullptr;
}

void Engine::add(std::string role, json content) { messages.push_back(message(std::move(role), std::move(content))); }

void Engine::reset() {
    messages.clear();
    pending.clear();
    done = false;
    last_answer.reset();
    turn_count = 0;
    for (auto& entry : subagents) entry.agent->reset();
}

std::string Engine::repr() const {
    return "Engine(system_prompt=" + json(system_prompt).dump() + ", messages=" + std::to_string(messages.size()) +
           ", done=" + (done ? "True" : "False") + ")";
}

bool Engine::step(json content) {
    if (done) throw UsageError("Cannot call step() after engine is done. Call reset() to start a new conversation.");
    json blocks = normalise_reply(std::move(content));
    messages.push_back(message("assistant", blocks));
    const json& stored = messages.back()["content"];

    // Duplicate ids are rejected before any tool runs.
    std::vector<json> uses = collect_tool_use_blocks(stored, true);
    if (uses.empty()) {
        done = true;
        if (auto text = last_text(stored)) last_answer = std::move(*text);
        return true;
    }

    pending.clear();
    for (const json& block : uses) pending.push_back(PendingResult{block["id"].get<std::string>(), std::nullopt, false});

    int previous = turn_count;
    turn_count = previous + 1;
    if (max_turns > 0 && previous >= max_turns)
        throw UsageError("Max turns (" + std::to_string(max_turns) + ") exceeded.");

    for (std::size_t i = 0; i < uses.size(); ++i) run_tool_use(i, uses[i]);
    flush_tool_results();
    return false;
}

namespace {

// A built-in or contrib tool's call; a raised error becomes an error result with the
// kind's prefix. An interrupt is no tool failure: it unwinds to the caller of step().
ToolOutcome call_tool_object(ToolBase& tool, const json& input, const char* prefix, const char* unknown) {
    try {
        return {tool.call(input), false};
    } catch (const Interrupted&) {
        throw;
    } catch (const std::exception& e) {
        return {std::string(prefix) + e.what(), true};
    } catch (...) {
        return {unknown, true};
    }
}

}  // namespace

ToolBase* Engine::find_builtin(const std::string& name) const {
    for (auto& tool : builtin_tools)
        if (tool->name() == name) return tool.get();
    return nullptr;
}

void Engine::run_tool_use(std::size_t index, const json& block) {
    ToolUse use = read_tool_use(block);

    for (auto& entry : subagents) {
        if (entry.name == use.name) {
            delegate_to_subagent(*entry.agent, use.id, use.input);
            return;  // the sub-agent fills this result in when it finishes
        }
    }

    ToolOutcome out;
    bool found = false;
    if (ToolBase* tool = find_builtin(use.name)) {
        found = true;
        out = call_tool_object(*tool, use.input, "Error: ", "Error: unknown exception in builtin tool");
    }
    if (!found) {
        // A copy: Python's name() or call() may register tools meanwhile, and the tool
        // must outlive a call that replaces its own registration.
        const auto contribs = contrib_tools;
        for (const auto& tool : contribs) {
            if (tool->name() != use.name) continue;
            found = true;
            out = call_tool_object(*tool, use.input, "Error (contrib): ", "Error (contrib): unknown exception");
            break;
        }
    }
    if (!found) {
        sync_mcp();
        // A copy: the server must outlive a call during which it is replaced.
        const auto servers = mcp_servers;
        for (const auto& server : servers) {
            const McpToolEntry* tool = server->find(use.name);
            if (!tool) continue;
            found = true;
            try {
                out.text = server->call(*tool, use.input);
            } catch (const Interrupted&) {
                throw;
            } catch (const std::exception& e) {
                out = {std::string("Error (MCP): ") + e.what(), true};
            }
            break;
        }
    }
    if (!found) {
        if (const FunctionTool* tool = find_function_tool(function_tools, use.name)) {
            found = true;
            out = call_function_tool(*tool, use.input);
        }
    }
    if (!found) out = {"Error: Unknown tool: " + use.name, true};

    // A Python tool may have reset the engine (or stepped it) while it ran: its result
    // then belongs to a conversation that is gone.
    if (index >= pending.size() || pending[index].tool_use_id != use.id) return;
    pending[index].content = std::move(out.text);
    pending[index].is_error = out.is_error;
}

void Engine::flush_tool_results() {
    if (pending.empty()) return;
    for (const auto& p : pending)
        if (!p.content) return;
    json blocks = json::array();
    for (auto& p : pending) blocks.push_back(tool_result_block(p.tool_use_id, std::move(*p.content), p.is_error));
    messages.push_back(message("user", std::move(blocks)));
    pending.clear();
}

void Engine::register_tool(std::shared_ptr<ToolBase> tool) {
    std::string name = tool->name();
    // Names are read before anything is erased, so a failing name() leaves the registry as it was.
    std::vector<bool> same;
    same.reserve(contrib_tools.size());
    for (auto& existing : contrib_tools) same.push_back(existing->name() == name);
    std::vector<std::shared_ptr<ToolBase>> kept;
    kept.reserve(contrib_tools.size() + 1);
    for (std::size_t i = 0; i < contrib_tools.size(); ++i)
        if (!same[i]) kept.push_back(std::move(contrib_tools[i]));
    kept.push_back(std::move(tool));
    contrib_tools = std::move(kept);
}

void Engine::add_subagent(std::string name, std::shared_ptr<SubAgent> agent) {
    agent->parent = self_link_;
    agent->name = name;
    auto it = std::find_if(subagents.begin(), subagents.end(), [&](const SubAgentEntry& e) { return e.name == name; });
    if (it != subagents.end()) subagents.erase(it);  // the replaced one keeps its parent and name
    subagents.push_back(SubAgentEntry{std::move(name), std::move(agent)});
}

std::vector<std::shared_ptr<SubAgent>> Engine::active_subagents() const {
    std::vector<std::shared_ptr<SubAgent>> out;
    for (auto& entry : subagents)
        if (entry.agent->state == SubAgentState::Running) out.push_back(entry.agent);
    return out;
}

void Engine::add_mcp_server(std::shared_ptr<McpServer> server) {
    auto it = std::find_if(mcp_servers.begin(), mcp_servers.end(),
                           [&](const auto& known) { return known->name() == server->name(); });
    if (it != mcp_servers.end()) mcp_servers.erase(it);  // closes it, unless a call is running on it
    // A server that lists no tools is not kept.
    if (!server->tools().empty()) mcp_servers.push_back(std::move(server));
}

std::shared_ptr<McpServer> Engine::find_mcp_server(const std::string& name) const {
    for (auto& server : mcp_servers)
        if (server->name() == name) return server;
    return nullptr;
}

void Engine::sync_mcp() const {
    const auto servers = mcp_servers;
    for (const auto& server : servers) server->sync();
}

json Engine::tool_schemas(bool include_builtins) const {
    json out = json::array();
    if (include_builtins)
        for (auto& tool : builtin_tools) out.push_back(tool->schema());
    for (auto& tool : contrib_tools) out.push_back(tool->schema());
    for (auto& tool : function_tools) out.push_back(tool.schema());
    for (auto& entry : subagents) out.push_back(subagent_schema(entry.name, *entry.agent));
    sync_mcp();
    for (auto& server : mcp_servers)
        for (auto& tool : server->tools()) out.push_back(tool.schema());
    return out;
}

std::vector<std::string> Engine::tool_names() const {
    std::vector<std::string> out;
    for (auto& tool : builtin_tools) out.push_back(tool->name());
    for (auto& tool : contrib_tools) out.push_back(tool->name());
    for (auto& tool : function_tools) out.push_back(tool.name);
    for (auto& entry : subagents) out.push_back(entry.name);
    sync_mcp();
    for (auto& server : mcp_servers)
        for (auto& tool : server->tools()) out.push_back(tool.name);
    return out;
}

void Engine::set_tool_description(const std::string& tool_name, std::string description) {
    ToolBase* tool = find_builtin(tool_name);
    if (!tool) throw UsageError("Unknown builtin tool: " + tool_name);
    tool->set_description(std::move(description));
}

std::string Engine::get_tool_description(const std::string& tool_name) const {
    ToolBase* tool = find_builtin(tool_name);
    if (!tool) throw UsageError("Unknown builtin tool: " + tool_name);
    return tool->effective_description();
}

json FunctionTool::schema() const {
    return json{{"description", description}, {"input_schema", input_schema}, {"name", name}};
}

}  // namespace quorvel
