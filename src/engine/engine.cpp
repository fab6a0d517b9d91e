#include "engine/engine.hpp"

#include <exception>
#include <unordered_map>

#include "engine/errors.hpp"
#include "engine/parallel.hpp"
#include "engine/reply.hpp"
#include "engine/tool_base.hpp"
#include "sys/same_file.hpp"
#include "sys/workdir.hpp"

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
    if (asking_) throw UsageError("Engine is busy: step() cannot be called from its permission hook");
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

    // Release mode for this step's tool calls (and their worker threads).
    StepMode mode(release_gil_ || threads_ > 1, threads_);
    if (threads_ > 1 && uses.size() > 1)
        run_tool_uses_parallel(uses);
    else
        for (std::size_t i = 0; i < uses.size(); ++i) run_tool_use(i, uses[i]);
    flush_tool_results();
    return false;
}

void Engine::set_threads(int threads) {
    if (threads < 1) throw UsageError("threads must be at least 1");
    threads_ = threads;
}

void Engine::run_tool_uses_parallel(const std::vector<json>& uses) {
    struct Planned {
        std::size_t index;
        std::string id;
        ToolCall call;
        std::shared_ptr<Tool> tool;
    };
    // Looked up and put to the permission check in reply order on this thread, under the
    // interpreter lock (a contrib tool's name() and the check are Python). Native tools
    // run on the workers; the rest on this thread, in order, meanwhile. Unknown tools,
    // refusals and sub-agent hand-offs are settled here, in order; what follows a block
    // that cannot be read never runs, as in a sequential step.
    // Copied and held: a tool may change the engine's limits, sandbox or working
    // directory while the calls run.
    const ResultLimits limits = limits_;
    const std::shared_ptr<const sys::Sandbox> sandbox = sandbox_;
    const std::shared_ptr<const sys::WorkDir> cwd = cwd_;
    const std::shared_ptr<ProgressSink> progress = progress_sink_;
    std::vector<Planned> jobs;
    std::exception_ptr unreadable;
    for (std::size_t i = 0; i < uses.size() && !unreadable; ++i) {
        try {
            ToolUse use = read_tool_use(uses[i]);
            std::shared_ptr<Tool> tool = tools_.find(use.name);
            if (!tool) {
                ToolOutcome unknown{"Error: Unknown tool: " + use.name, true};
                cap(unknown);
                store_result(i, use.id, std::move(unknown));
            } else if (tool->kind() == ToolKind::SubAgent) {
                store_result(i, use.id, call_tool(*tool, use.name, ToolCall{use.id, std::move(use.input)}));
            } else {
                ToolCall call{use.id, std::move(use.input)};
                if (auto refused = check_permission(*tool, use.name, call)) {
                    store_result(i, use.id, std::move(refused));
                    continue;
                }
                if (limits.active()) call.limits = &limits;
                call.sandbox = sandbox.get();
                call.cwd = cwd.get();
                call.progress = progress.get();
                jobs.push_back(Planned{i, std::move(use.id), std::move(call), std::move(tool)});
            }
        } catch (const Interrupted&) {
            throw;
        } catch (...) {
            unreadable = std::current_exception();
        }
    }
    std::vector<bool> native;
    for (auto& job : jobs) native.push_back(job.tool->native());
    // Calls that write one file, however each names it, run one after another in reply
    // order: each sees what the one before it wrote. The rest run as threads come free.
    std::vector<std::size_t> order(jobs.size(), kUnordered);
    std::unordered_map<std::string, std::size_t> writers;  // the file -> its first writer
    for (std::size_t k = 0; k < jobs.size(); ++k)
        if (auto path = jobs[k].tool->written_file(jobs[k].call.input))
            if (auto file = sys::file_identity(sys::at_cwd(jobs[k].call.cwd, *path))) order[k] = writers.try_emplace(std::move(*file), k).first->second;
    auto results = run_parallel(native, order, threads_, [&](std::size_t k) { return invoke(*jobs[k].tool, jobs[k].call); });
    // Capped here, with the lock held, in reply order.
    for (std::size_t k = 0; k < jobs.size(); ++k) {
        shape(results[k], limits);
        store_result(jobs[k].index, jobs[k].id, std::move(results[k]));
    }
    if (unreadable) std::rethrow_exception(unreadable);
}

void Engine::run_tool_use(std::size_t index, const json& block) {
    ToolUse use = read_tool_use(block);
    // Held for the call: the tool must outlive a call that replaces its own registration.
    std::shared_ptr<Tool> tool = tools_.find(use.name);
    std::optional<ToolOutcome> out;
    if (tool) {
        out = call_tool(*tool, use.name, ToolCall{use.id, std::move(use.input)});
    } else {
        out = ToolOutcome{"Error: Unknown tool: " + use.name, true};
        cap(*out);
    }
    store_result(index, use.id, std::move(out));
}

void Engine::store_result(std::size_t index, const std::string& id, std::optional<ToolOutcome> out) {
    if (!out) return;  // handed off: the result arrives through complete_tool_use

    // A Python tool may have reset the engine (or stepped it) while it ran: its result
    // then belongs to a conversation that is gone.
    if (index >= pending_.size() || pending_[index].tool_use_id != id) return;
    pending_[index].content = std::move(out->text);
    pending_[index].is_error = out->is_error;
}

std::optional<ToolOutcome> Engine::call_tool(Tool& tool, const std::string& name, ToolCall call) {
    // Held for the call: a tool may replace the engine's sandbox or working directory
    // while it runs.
    std::shared_ptr<const sys::Sandbox> sandbox = sandbox_;
    std::shared_ptr<const sys::WorkDir> cwd = cwd_;
    std::shared_ptr<ProgressSink> progress = progress_sink_;
    call.sandbox = sandbox.get();
    call.cwd = cwd.get();
    call.progress = progress.get();
    if (!permission_ && !limits_.active()) return invoke(tool, call);  // nothing to decide or to shape
    if (auto refused = check_permission(tool, name, call)) return refused;
    // Copied: the tool may change the engine's limits while it runs.
    ResultLimits limits = limits_;
    if (limits.active()) call.limits = &limits;
    std::optional<ToolOutcome> out = invoke(tool, call);
    shape(out, limits);
    return out;
}

std::optional<ToolOutcome> Engine::check_permission(Tool& tool, const std::string& name, ToolCall& call) {
    if (!permission_) return std::nullopt;
    if (permission_->allows_read_only_tools() && tool.read_only()) return std::nullopt;
    std::optional<json> replaced;
    if (auto refused = ask_permission(permission_, name, call.input, replaced, asking_)) {
        cap(*refused);
        return refused;
    }
    // The hook's input runs in place of the model's; the assistant message keeps the model's.
    if (replaced) call.input = std::move(*replaced);
    return std::nullopt;
}

std::optional<ToolOutcome> Engine::invoke(Tool& tool, const ToolCall& call) {
    if (release_mode() && tool.native()) {
        BlockingWait unlocked;
        return tool.invoke(call);
    }
    return tool.invoke(call);
}

void Engine::shape(std::optional<ToolOutcome>& out, const ResultLimits& limits) {
    if (out && !out->capped && limits.active()) out->text = cap_result(std::move(out->text), limits);
}

void Engine::cap(ToolOutcome& out) const {
    if (limits_.active()) out.text = cap_result(std::move(out.text), limits_);
}

void Engine::complete_tool_use(const std::string& tool_use_id, std::string content) {
    for (auto& p : pending_) {
        if (p.tool_use_id == tool_use_id) {
            p.content = cap_result(content, limits_);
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
