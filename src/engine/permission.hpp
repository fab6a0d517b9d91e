#pragma once
// The decision before a tool call: a check the host implements over its callable,
// and the one place that turns its verdict into a refusal or a changed input.
#include <memory>
#include <optional>
#include <string>

#include "engine/json.hpp"
#include "engine/tool.hpp"

namespace quorvel {

struct Verdict {
    enum class Kind { Allow, Replace, Deny, Failed };
    Kind kind = Kind::Allow;
    json input;          // Replace: the input the call runs with instead
    std::optional<std::string> reason;  // Deny: why, if the check said; Failed: its error text
};

class PermissionCheck {
public:
    virtual ~PermissionCheck() = default;
    // May throw Interrupted (Ctrl-C); any other failure is a Failed verdict.
    virtual Verdict decide(const std::string& name, const json& input) = 0;
    // The check allows only tools that change nothing: a tool that says so of itself
    // (Tool::read_only) runs without asking it.
    virtual bool allows_read_only_tools() const { return false; }
};

// Asks `check` about one call. A refusal comes back as the call's error outcome;
// otherwise nothing, and `replaced` holds the input the check gave instead, if any.
// `asking` is set while the check runs, so its owner can refuse re-entry meanwhile.
std::optional<ToolOutcome> ask_permission(const std::shared_ptr<PermissionCheck>& check, const std::string& name,
                                          const json& input, std::optional<json>& replaced, bool& asking);

// The ready-made check that allows only the tools which change nothing.
Verdict read_only_verdict(const std::string& name);

}  // namespace quorvel
