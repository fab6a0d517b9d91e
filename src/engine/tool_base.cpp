/*
 * Runs a built-in or contrib tool object for the engine and turns what it throws, interrupts
 * aside, into an error result.
 */
#include "engine/tool_base.hpp"

#include "engine/errors.hpp"

namespace quorvel {

std::optional<ToolOutcome> ObjectTool::invoke(const ToolCall& call) {
    // An interrupt is no tool failure: it unwinds to the caller of step().
    const bool builtin = kind_ == ToolKind::Builtin;
    try {
        if (call.limits) {
            // If call_capped() throws, out is destroyed unfinished and takes its spill file with
            // it; the error result below is then not marked capped.
            CappedText out(*call.limits);
            object_->call_capped(call.input, out, call.place());
            return ToolOutcome{out.finish(), false, true};
        }
        return ToolOutcome{object_->call_at(call.input, call.place()), false};
    } catch (const Interrupted&) {
        throw;
    } catch (const std::exception& e) {
        return ToolOutcome{std::string(builtin ? "Error: " : "Error (contrib): ") + e.what(), true};
    } catch (...) {
        return ToolOutcome{builtin ? "Error: unknown exception in builtin tool" : "Error (contrib): unknown exception", true};
    }
}

}  // namespace quorvel
