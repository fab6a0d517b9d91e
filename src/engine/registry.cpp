#include "engine/registry.hpp"

namespace quorvel {

void ToolRegistry::add(std::shared_ptr<Tool> tool) {
    auto& group = groups_[index(tool->kind())];
    if (tool->kind() == ToolKind::Mcp) {
        group.push_back(std::move(tool));
        return;
    }
    std::string name = tool->name();
    // Names are read before anything is erased, so a failing name() leaves the registry as it was.
    std::vector<bool> same;
    same.reserve(group.size());
    for (auto& existing : group) same.push_back(existing->name() == name);
    std::vector<std::shared_ptr<Tool>> kept;
    kept.reserve(group.size() + 1);
    for (std::size_t i = 0; i < group.size(); ++i)
        if (!same[i]) kept.push_back(std::move(group[i]));
    kept.push_back(std::move(tool));
    group = std::move(kept);
}

std::shared_ptr<Tool> ToolRegistry::find(const std::string& name) const {
    static constexpr ToolKind order[] = {ToolKind::SubAgent, ToolKind::Builtin, ToolKind::Contrib, ToolKind::Mcp,
                                         ToolKind::Function};
    for (ToolKind kind : order) {
        const auto& group = groups_[index(kind)];
        if (group.empty()) continue;
        // A copy: a contrib name() may register tools meanwhile.
        for (const auto& tool : std::vector<std::shared_ptr<Tool>>(group))
            if (tool->name() == name) return tool;
    }
    return nullptr;
}

}  // namespace quorvel
