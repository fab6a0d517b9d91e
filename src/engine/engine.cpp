#include "engine/engine.hpp"

#include "engine/errors.hpp"
#include "engine/reply.hpp"
#include "engine/tool_base.hpp"

namespace quorvel {

Engine::Engine(std::string prompt, int turns) : system_prompt_(std::move(prompt)), max_turns_(turns) {}

Engine::~Engine() {
    // A sub-agent may outlive its parent (or have been replaced in it): it must never
    // forward into a dead engine, so every link to this engine goes dark here.
    *self_link_ = nullptr;
}

void Engine::add(std::string role, json content) { messages_.push_back(message(std::move(role), std::move(content))); }

void Engine::reset() {
    messages_.clear();
    pending_.clear();
    done_ = false;
    last_answer_.reset();
    turn_count_ = 0;
    for (auto& tool : tools_.of(ToolKind::SubAgent)) tool->reset();
}

std::string Engine::repr() const {
    return "Engine(system_prompt=" + json(system_prompt_).dump() + ", messages=" + std::to_string(messages_.size()) +
           ", done=" + (done_ ? "True" : "False") + ")";
}

bool Engine::step(json content) {
    if (done_) throw UsageError("Cannot call step() after engine is done. Call reset() to start a new conversation.");
    json blocks = normalise_reply(std::move(content));
    messages_.push_back(message("assistant", blocks));
    const json& stored = messages_.back()["content"];

    // Duplicate ids are rejected before any tool runs.
    std::vector<json> uses = collect_tool_use_blocks(stored, true);
    if (uses.empty()) {
        done_ = true;
        if (auto text = last_text(stored)) last_answer_ = std::move(*text);
        return true;
    }

    pending_.clear();
    for (const json& block : uses) pending_.push_back(PendingResult{block["id"].get<std::string>(), std::nullopt, false});

    int previous = turn_count_;
    turn_count_ = previous + 1;
    if (max_turns_ > 0 && previous >= max_turns_)
        throw UsageError("Max turns (" + std::to_string(max_turns_) + ") exceeded.");

    for (std::size_t i = 0; i < uses.size(); ++i) run_tool_use(i, uses[i]);
    flush_tool_results();
    return false;
}

void Engine::run_tool_use(std::size_t index, const json& block) {
    ToolUse use = read_tool_use(block);
    // Held for the call: the tool must outlive a call that replaces its own registration.
    std::shared_ptr<Tool> tool = tools_.find(use.name);
    std::optional<ToolOutcome> out =
        tool ? call_tool(*tool, ToolCall{use.id, std::move(use.input)}) : ToolOutcome{"Error: Unknown tool: " + use.name, true};
    if (!out) return;  // handed off: the result arrives through complete_tool_use

    // A Python tool may have reset the engine (or stepped it) while it ran: its result
    // then belongs to a conversation that is gone.
    if (index >= pending_.size() || pending_[index].tool_use_id != use.id) return;
    pending_[index].content = std::move(out->text);
    pending_[index].is_error = out->is_error;
}

std::optional<ToolOutcome> Engine::call_tool(Tool& tool, ToolCall call) {
    // Held for the call: a tool may replace the engine's sandbox while it runs.
    std::shared_ptr<const sys::Sandbox> sandbox = sandbox_;
    call.sandbox = sandbox.get();
    return tool.invoke(call);
}

void Engine::complete_tool_use(const std::string& tool_use_id, std::string content) {
    for (auto& p : pending_) {
        if (p.tool_use_id == tool_use_id) {
            p.content = content;
            p.is_error = false;
        }
    }
    flush_tool_results();
}

void Engine::flush_tool_results() {
    if (pending_.empty()) return;
    for (const auto& p : pending_)
        if (!p.content) return;
    json blocks = json::array();
    for (auto& p : pending_) blocks.push_back(tool_result_block(p.tool_use_id, std::move(*p.content), p.is_error));
    messages_.push_back(message("user", std::move(blocks)));
    pending_.clear();
}

json Engine::tool_schemas(bool include_builtins) const {
    json out = json::array();
    tools_.for_each([&](Tool& tool) {
        if (include_builtins || tool.kind() != ToolKind::Builtin) out.push_back(tool.schema());
    });
    return out;
}

std::vector<std::string> Engine::tool_names() const {
    std::vector<std::string> out;
    tools_.for_each([&](Tool& tool) { out.push_back(tool.name()); });
    return out;
}

ToolBase& Engine::builtin(const std::string& name) const {
    for (auto& tool : tools_.of(ToolKind::Builtin))
        if (tool->name() == name) return *tool->object();
    throw UsageError("Unknown builtin tool: " + name);
}

void Engine::set_tool_description(const std::string& tool_name, std::string description) {
    builtin(tool_name).set_description(std::move(description));
}

std::string Engine::get_tool_description(const std::string& tool_name) const {
    return builtin(tool_name).effective_description();
}

}  // namespace quorvel
