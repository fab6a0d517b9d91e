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

ToolOutcome call_function_tool(const FunctionTool& tool, const json& input) { return tool.func->invoke(input); }

}  // namespace quorvel
