#pragma once
// The records the engine keeps beside its conversation.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/json.hpp"

namespace quorvel {

class SubAgent;

// What one tool call produced: the tool_result text and its error flag.
struct ToolOutcome {
    std::string text;
    bool is_error = false;
};

// The callable behind a function tool. The Python implementation lives with the
// bindings of function tools; the engine only invokes it.
struct FunctionCallable {
    virtual ~FunctionCallable() = default;
    // Never throws for a failure of the function itself: that is an error outcome.
    virtual ToolOutcome invoke(const json& input) = 0;
};

struct FunctionTool {
    std::string name;
    std::string description;
    json input_schema;
    std::shared_ptr<FunctionCallable> func;

    json schema() const;
};

// Names are unique within one registry: a new record of a known name replaces the
// old one and moves to the end.
using FunctionRegistry = std::vector<FunctionTool>;
void register_function_tool(FunctionRegistry& registry, FunctionTool tool);
const FunctionTool* find_function_tool(const FunctionRegistry& registry, const std::string& name);
ToolOutcome call_function_tool(const FunctionTool& tool, const json& input);

struct SubAgentEntry {
    std::string name;
    std::shared_ptr<SubAgent> agent;
};

struct PendingResult {
    std::string tool_use_id;
    std::optional<std::string> content;  // absent while the result is outstanding
    bool is_error = false;
};

}  // namespace quorvel
