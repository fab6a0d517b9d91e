#pragma once
// Function tools: a name, a description, a schema and a callable behind them.
#include <memory>
#include <string>
#include <vector>

#include "engine/json.hpp"
#include "engine/tool.hpp"

namespace quorvel {

// The callable behind a function tool. The Python implementation lives with the
// bindings; the engine only invokes it.
struct FunctionCallable {
    virtual ~FunctionCallable() = default;
    // Never throws for a failure of the function itself: that is an error outcome
    // carrying the callable's own prefix.
    virtual ToolOutcome invoke(const json& input) = 0;
};

class FunctionTool final : public Tool {
public:
    FunctionTool(std::string name, std::string description, json input_schema, std::shared_ptr<FunctionCallable> func)
        : name_(std::move(name)), description_(std::move(description)), input_schema_(std::move(input_schema)),
          func_(std::move(func)) {}

    ToolKind kind() const override { return ToolKind::Function; }
    std::string name() override { return name_; }
    const std::string& tool_name() const { return name_; }
    json schema() override;
    std::optional<ToolOutcome> invoke(const ToolCall& call) override { return run(call.input); }
    ToolOutcome run(const json& input) const;

private:
    std::string name_;
    std::string description_;
    json input_schema_;
    std::shared_ptr<FunctionCallable> func_;
};

// A sub-agent's own tools. Names are unique: a new tool of a known name replaces
// the old one and moves to the end.
using FunctionRegistry = std::vector<std::shared_ptr<FunctionTool>>;
void register_function_tool(FunctionRegistry& registry, std::shared_ptr<FunctionTool> tool);
std::shared_ptr<FunctionTool> find_function_tool(const FunctionRegistry& registry, const std::string& name);

}  // namespace quorvel
