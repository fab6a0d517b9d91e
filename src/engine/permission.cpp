/*
 * Puts one tool call to a check and turns the verdict into what the caller acts on: nullopt lets
 * the call go ahead, an error outcome stands in for its result. A changed input travels separately
 * through `replaced`, which other verdicts leave untouched. The fixed read-only list produces
 * verdicts of the same type.
 */
#include "engine/permission.hpp"

#include <array>
#include <string_view>

namespace quorvel {
namespace {

// Restores the flag however the check ends (an interrupt unwinds through it).
class AskingScope {
public:
    // Saves the earlier value instead of assuming false, so an inner scope that ends does not
    // clear the flag for an outer one.
    explicit AskingScope(bool& flag) : flag_(flag), was_(flag) { flag_ = true; }
    ~AskingScope() { flag_ = was_; }
    AskingScope(const AskingScope&) = delete;
    AskingScope& operator=(const AskingScope&) = delete;

private:
    bool& flag_;
    bool was_;
};

}  // namespace

std::optional<ToolOutcome> ask_permission(const std::shared_ptr<PermissionCheck>& check, const std::string& name,
                                          const json& input, std::optional<json>& replaced, bool& asking) {
    // A local reference: the check may replace itself while it runs.
    std::shared_ptr<PermissionCheck> held = check;
    Verdict verdict;
    {
        AskingScope scope(asking);
        verdict = held->decide(name, input);
    }
    switch (verdict.kind) {
        case Verdict::Kind::Allow:
            return std::nullopt;
        case Verdict::Kind::Replace:
            replaced = std::move(verdict.input);
            return std::nullopt;
        case Verdict::Kind::Deny:
            return ToolOutcome{"Error: Permission denied: " + name + (verdict.reason ? ": " + *verdict.reason : ""), true};
        case Verdict::Kind::Failed:
            break;
    }
    // Reached only by Failed: a check that could not decide refuses the call.
    return ToolOutcome{"Error: Permission check failed: " + verdict.reason.value_or(""), true};
}

Verdict read_only_verdict(const std::string& name) {
    static constexpr std::array<std::string_view, 5> allowed = {"Read", "Grep", "Glob", "WebFetch", "WebSearch"};
    // The match is exact and case-sensitive, so "read" is denied.
    for (std::string_view tool : allowed)
        if (name == tool) return {};
    return {Verdict::Kind::Deny, json(), "read-only mode allows only Read, Grep, Glob, WebFetch and WebSearch"};
}

}  // namespace quorvel
