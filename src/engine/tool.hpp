#pragma once
// The one interface through which the engine sees every tool it may call, whatever
// its kind; each kind has an adapter that knows its own call and error prefix.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/json.hpp"

namespace quorvel {
namespace sys {
class Sandbox;
class WorkDir;
}

// What one tool call produced: the tool_result text and its error flag.
struct ToolOutcome {
    std::string text;
    bool is_error = false;
    bool capped = false;  // already within the engine's result cap (cut while it streamed)
};

// The kinds, in catalogue order (tool_names, tool_schemas).
enum class ToolKind { Builtin, Contrib, Function, SubAgent, Mcp };
inline constexpr int kToolKinds = 5;

struct ResultLimits;

// Where a call runs: the engine's sandbox and working directory (each null when not
// set), held by the engine for the call's duration.
struct Place {
    const sys::Sandbox* sandbox = nullptr;
    const sys::WorkDir* cwd = nullptr;
};

// Hears what a running tool reports before its result (an MCP server's progress and
// log lines). `progress` and `total` are absent for a log line. May throw Interrupted.
class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual void report(const std::string& call_id, const std::string& tool, std::optional<double> progress,
                        std::optional<double> total, const std::string& message) = 0;
};

struct ToolCall {
    std::string id;
    json input;
    // The engine's result cap when one is set: a tool whose output streams may keep
    // within it as it reads.
    const ResultLimits* limits = nullptr;
    const sys::Sandbox* sandbox = nullptr;  // the engine's sandbox, if one is set
    const sys::WorkDir* cwd = nullptr;      // the engine's working directory, if one is set
    ProgressSink* progress = nullptr;       // who hears the call's progress, if anyone
    Place place() const { return {sandbox, cwd}; }
};

class ToolBase;

class Tool {
public:
    virtual ~Tool() = default;
    virtual ToolKind kind() const = 0;
    // Not const: a contrib tool answers through Python, which may fail or reenter.
    virtual std::string name() = 0;
    virtual json schema() = 0;
    // The result, or nothing when the call was handed off (a sub-agent): that result
    // arrives later through Engine::complete_tool_use. An interrupt unwinds; any other
    // failure is an error result carrying the kind's prefix.
    virtual std::optional<ToolOutcome> invoke(const ToolCall& call) = 0;
    // The conversation was reset.
    virtual void reset() {}
    // True when a call runs no code of the host's (no Python): under release_gil it
    // runs without the interpreter lock, and on any worker thread.
    virtual bool native() { return false; }
    // The file a call with this input writes, as the input names it, for a tool that
    // writes one: the calls of one reply that write the same file run in reply order.
    virtual std::optional<std::string> written_file(const json& /*input*/) { return std::nullopt; }
    // The object behind a built-in or contrib tool (its description can be replaced).
    virtual ToolBase* object() { return nullptr; }
    // The tool says it changes nothing (an MCP server's readOnlyHint): checks that allow
    // only such tools let it run.
    virtual bool read_only() { return false; }
};

// Tools kept up to date by someone else (the list an MCP server offers now). The
// registry asks a source for its tools at every lookup, so a changed list shows at once.
class ToolSource {
public:
    virtual ~ToolSource() = default;
    virtual ToolKind kind() const = 0;
    virtual const std::string& name() const = 0;
    virtual std::vector<std::shared_ptr<Tool>> tools() = 0;
};

}  // namespace quorvel
