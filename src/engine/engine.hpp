#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/busy.hpp"
#include "engine/json.hpp"
#include "engine/permission.hpp"
#include "engine/records.hpp"
#include "engine/registry.hpp"
#include "engine/result_cap.hpp"
#include "engine/tool.hpp"

namespace quorvel {

// One conversation, the tools the model may call, and the step loop. The catalogue
// is filled from outside (the module); the engine knows tools only as Tool.
// Python owns each engine alone; sub-agents point back to it without owning it.
class Engine {
public:
    Engine(std::string system_prompt, int max_turns);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Conversation state.
    void add(std::string role, json content);
    void reset();
    std::string repr() const;
    const std::string& system_prompt() const { return system_prompt_; }
    void set_system_prompt(std::string prompt) { system_prompt_ = std::move(prompt); }
    const std::vector<json>& messages() const { return messages_; }
    void set_messages(std::vector<json> messages) { messages_ = std::move(messages); }
    bool done() const { return done_; }
    const std::optional<std::string>& last_answer() const { return last_answer_; }
    int max_turns() const { return max_turns_; }
    int turn_count() const { return turn_count_; }

    // The step loop: true when the reply held no tool_use block.
    bool step(json content);
    // The result of a call that was handed off; the tool-result message follows once
    // every pending result has content.
    void complete_tool_use(const std::string& tool_use_id, std::string content);

    // Catalogue.
    void add_tool(std::shared_ptr<Tool> tool) { tools_.add(std::move(tool)); }
    bool remove_tool(const std::string& name) { return tools_.remove(name); }
    void add_tool_source(std::shared_ptr<ToolSource> source) { tools_.add_source(std::move(source)); }
    void remove_tool_source(const std::string& name) { tools_.remove_source(name); }
    const ToolRegistry& tools() const { return tools_; }
    json tool_schemas(bool include_builtins) const;
    std::vector<std::string> tool_names() const;
    void set_tool_description(const std::string& tool_name, std::string description);
    std::string get_tool_description(const std::string& tool_name) const;

    // Concurrency. release_gil: native tool work runs without the interpreter lock.
    // threads: the tool calls of one reply run on up to that many worker threads
    // (above 1 implies release_gil for the step). Both default to today's behaviour.
    bool release_gil() const { return release_gil_; }
    void set_release_gil(bool on) { release_gil_ = on; }
    int threads() const { return threads_; }
    void set_threads(int threads);

    // Control over the calls: asked before each one (none: every call runs), and the
    // cap on each result.
    const std::shared_ptr<PermissionCheck>& permission() const { return permission_; }
    void set_permission(std::shared_ptr<PermissionCheck> check) { permission_ = std::move(check); }
    // Who hears what running tools report before their results; null: nobody.
    const std::shared_ptr<ProgressSink>& progress_sink() const { return progress_sink_; }
    void set_progress_sink(std::shared_ptr<ProgressSink> sink) { progress_sink_ = std::move(sink); }
    const ResultLimits& result_limits() const { return limits_; }
    void set_result_limits(ResultLimits limits) { limits_ = std::move(limits); }
    // Which thread is stepping, if any: other threads are kept out meanwhile.
    BusyFlag& busy() const { return busy_; }

    // The sandbox the built-in tools and MCP stdio servers run in; null: none.
    const std::shared_ptr<const sys::Sandbox>& sandbox() const { return sandbox_; }
    void set_sandbox(std::shared_ptr<const sys::Sandbox> sandbox) { sandbox_ = std::move(sandbox); }

    // The directory the built-in tools resolve relative paths against and Bash starts
    // in; null: the process's working directory at the time of each call.
    const std::shared_ptr<const sys::WorkDir>& cwd() const { return cwd_; }
    void set_cwd(std::shared_ptr<const sys::WorkDir> cwd) { cwd_ = std::move(cwd); }

    // The link sub-agents hold to this engine; cleared when the engine is destroyed.
    const std::shared_ptr<Engine*>& link() const { return self_link_; }

private:
    void run_tool_use(std::size_t index, const json& block);
    void run_tool_uses_parallel(const std::vector<json>& uses);
    void store_result(std::size_t index, const std::string& id, std::optional<ToolOutcome> out);
    // Every tool call passes through here, whatever the tool's kind: the one place to
    // decide before a call and to shape its result after.
    std::optional<ToolOutcome> call_tool(Tool& tool, const std::string& name, ToolCall call);
    // The parts of call_tool, for the parallel path: the check and the cap run where
    // the interpreter lock is held, the call itself may run on a worker.
    std::optional<ToolOutcome> check_permission(Tool& tool, const std::string& name, ToolCall& call);
    static std::optional<ToolOutcome> invoke(Tool& tool, const ToolCall& call);
    static void shape(std::optional<ToolOutcome>& out, const ResultLimits& limits);
    void cap(ToolOutcome& out) const;
    // Appends the tool-result message once every pending result has content.
    void flush_tool_results();
    ToolBase& builtin(const std::string& name) const;

    std::string system_prompt_;
    std::vector<json> messages_;
    bool done_ = false;
    std::optional<std::string> last_answer_;
    int max_turns_;
    int turn_count_ = 0;
    ToolRegistry tools_;
    std::vector<PendingResult> pending_;
    bool release_gil_ = false;
    int threads_ = 1;
    bool stepping_released_ = false;  // release_gil in force for the running step
    std::shared_ptr<PermissionCheck> permission_;
    std::shared_ptr<ProgressSink> progress_sink_;
    bool asking_ = false;  // the permission check is running
    ResultLimits limits_;
    mutable BusyFlag busy_;
    std::shared_ptr<const sys::Sandbox> sandbox_;
    std::shared_ptr<const sys::WorkDir> cwd_;
    std::shared_ptr<Engine*> self_link_ = std::make_shared<Engine*>(this);
};

}  // namespace quorvel
