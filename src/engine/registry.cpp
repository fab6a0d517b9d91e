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

bool ToolRegistry::remove(const std::string& name) {
    std::array<std::vector<bool>, kToolKinds> matches;
    bool any = false;
    for (std::size_t k = 0; k < groups_.size(); ++k)
        for (const auto& tool : std::vector<std::shared_ptr<Tool>>(groups_[k])) {
            bool same = tool->name() == name;
            matches[k].push_back(same);
            any = any || same;
        }
    if (!any) return false;
    for (std::size_t k = 0; k < groups_.size(); ++k) {
        // A name() may have changed the group meanwhile: then it is left alone.
        if (matches[k].size() != groups_[k].size()) continue;
        std::vector<std::shared_ptr<Tool>> kept;
        for (std::size_t i = 0; i < groups_[k].size(); ++i)
            if (!matches[k][i]) kept.push_back(std::move(groups_[k][i]));
        groups_[k] = std::move(kept);
    }
    return true;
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
