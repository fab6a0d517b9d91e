#include "engine/registry.hpp"

#include <algorithm>

namespace quorvel {

namespace {

bool holds(const std::vector<const Tool*>& tools, const Tool* tool) {
    return std::find(tools.begin(), tools.end(), tool) != tools.end();
}

}  // namespace

void ToolRegistry::add(std::shared_ptr<Tool> tool) {
    auto& group = groups_[index(tool->kind())];
    if (tool->kind() == ToolKind::Mcp) {
        group.push_back(std::move(tool));
        return;
    }
    std::string name = tool->name();
    // Names are read from a copy before anything is erased: a failing name() leaves the
    // registry as it was, and one that adds or removes tools meanwhile leaves it whole
    // (the tools it added stay). The copy keeps the tools alive, so no address is reused.
    const std::vector<std::shared_ptr<Tool>> before = group;
    std::vector<const Tool*> same;
    for (const auto& existing : before)
        if (existing->name() == name) same.push_back(existing.get());
    std::erase_if(group, [&](const auto& known) { return holds(same, known.get()); });
    group.push_back(std::move(tool));
}

bool ToolRegistry::remove(const std::string& name) {
    // As in add: names are read from copies, and nothing changes until all are read.
    const auto before = groups_;
    std::vector<const Tool*> matches;
    for (const auto& group : before)
        for (const auto& tool : group)
            if (tool->name() == name) matches.push_back(tool.get());
    // A source lists its tools anew each time: its tool of that name stays hidden.
    bool listed = false;
    for (const auto& source : std::vector<std::shared_ptr<ToolSource>>(sources_))
        for (const auto& tool : source->tools()) listed = listed || tool->name() == name;
    if (matches.empty() && !listed) return false;
    if (listed && std::find(hidden_.begin(), hidden_.end(), name) == hidden_.end()) hidden_.push_back(name);
    for (auto& group : groups_) std::erase_if(group, [&](const auto& known) { return holds(matches, known.get()); });
    return true;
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
        for (auto& tool : source->tools()) {
            if (hidden_.empty()) {
                out.push_back(std::move(tool));
                continue;
            }
            const std::string name = tool->name();  // read before hidden_ is walked
            if (std::find(hidden_.begin(), hidden_.end(), name) == hidden_.end()) out.push_back(std::move(tool));
        }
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
