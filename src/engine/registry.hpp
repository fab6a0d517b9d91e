#pragma once
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "engine/tool.hpp"

namespace quorvel {

// Every tool an engine offers, grouped by kind in catalogue order.
class ToolRegistry {
public:
    // Appends the tool to its kind. Within a kind names are unique: a tool of a known
    // name replaces the old one and moves to the end. MCP tools are kept as listed.
    void add(std::shared_ptr<Tool> tool);

    // Removes every tool of that name, whatever its kind; false when there was none.
    // Names are read before anything is erased, so a name() that raises changes nothing.
    bool remove(const std::string& name);

    // The tool a tool_use names. When kinds share a name, the first kind in this order
    // wins: sub-agents, built-ins, contrib, MCP, functions. A name() that raises
    // propagates.
    std::shared_ptr<Tool> find(const std::string& name) const;

    // The tools of one kind, copied: a Python tool may change the registry meanwhile.
    std::vector<std::shared_ptr<Tool>> of(ToolKind kind) const { return groups_[index(kind)]; }

    // Visits every tool in catalogue order.
    template <class F>
    void for_each(F&& visit) const {
        for (const auto& group : groups_)
            for (const auto& tool : std::vector<std::shared_ptr<Tool>>(group)) visit(*tool);
    }

private:
    static std::size_t index(ToolKind kind) { return static_cast<std::size_t>(kind); }
    std::array<std::vector<std::shared_ptr<Tool>>, kToolKinds> groups_;
};

}  // namespace quorvel
