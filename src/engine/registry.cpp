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
        // A copy: a contrib name() may register tools meanwhile.
        for (const auto& tool : of(kind))
            if (tool->name() == name) return tool;
    }
    return nullptr;
}

std::vector<std::shared_ptr<Tool>> ToolRegistry::of(ToolKind kind) const {
    std::vector<std::shared_ptr<Tool>> out = groups_[index(kind)];
    for (const auto& source : std::vector<std::shared_ptr<ToolSource>>(sources_)) {
        if (source->kind() != kind) continue;
        for (auto& tool : source->tools()) out.push_back(std::move(tool));
    }
    return out;
}

void ToolRegistry::add_source(std::shared_ptr<ToolSource> source) {
    remove_source(source->name());
    sources_.push_back(std::move(source));
}

void ToolRegistry::remove_source(const std::string& name) {
    std::erase_if(sources_, [&](const auto& known) { return known->name() == name; });
}

std::shared_ptr<ToolSource> ToolRegistry::source(const std::string& name) const {
    for (const auto& known : sources_)
        if (known->name() == name) return known;
    return nullptr;
}

}  // namespace quorvel
