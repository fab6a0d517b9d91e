#include "agents/function_tool.hpp"

#include <algorithm>

namespace quorvel {

json FunctionTool::schema() {
    return json{{"description", description_}, {"input_schema", input_schema_}, {"name", name_}};
}

ToolOutcome FunctionTool::run(const json& input) const {
    // The callable is shared for the length of the call: a function that registers a tool
    // of its own name must not free itself mid-call.
    std::shared_ptr<FunctionCallable> func = func_;
    if (!func) return {"Error: function tool has no callable", true};
    return func->invoke(input);
}

void register_function_tool(FunctionRegistry& registry, std::shared_ptr<FunctionTool> tool) {
    auto it = std::find_if(registry.begin(), registry.end(),
                           [&](const std::shared_ptr<FunctionTool>& t) { return t->tool_name() == tool->tool_name(); });
    if (it != registry.end()) registry.erase(it);
    registry.push_back(std::move(tool));
}

std::shared_ptr<FunctionTool> find_function_tool(const FunctionRegistry& registry, const std::string& name) {
    for (auto& tool : registry)
        if (tool->tool_name() == name) return tool;
    return nullptr;
}

}  // namespace quorvel
