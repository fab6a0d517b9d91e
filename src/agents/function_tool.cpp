#include <algorithm>

#include "engine/records.hpp"

namespace quorvel {

void register_function_tool(FunctionRegistry& registry, FunctionTool tool) {
    auto it = std::find_if(registry.begin(), registry.end(), [&](const FunctionTool& t) { return t.name == tool.name; });
    if (it != registry.end()) registry.erase(it);
    registry.push_back(std::move(tool));
}

const FunctionTool* find_function_tool(const FunctionRegistry& registry, const std::string& name) {
    for (auto& tool : registry)
        if (tool.name == name) return &tool;
    return nullptr;
}

ToolOutcome call_function_tool(const FunctionTool& tool, const json& input) {
    // The callable is shared for the length of the call: a function that registers a tool
    // of its own name (or fills the registry until it moves) must not free itself mid-call.
    std::shared_ptr<FunctionCallable> func = tool.func;
    if (!func) return {"Error: function tool has no callable", true};
    return func->invoke(input);
}

}  // namespace quorvel
