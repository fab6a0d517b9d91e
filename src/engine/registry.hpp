#pragma once
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "engine/tool.hpp"

namespace quorvel {

// Every tool an engine offers, grouped by kind in catalogue order. A contrib tool's
// name() is Python and may add or remove tools: each walk works on a copy, and what
// the name() changed stays.
class ToolRegistry {
public:
    // Appends the tool to its kind. Within a kind names are unique: a tool of a known
    // name replaces the old one and moves to the end. MCP tools are kept as listed.
    void add(std::shared_ptr<Tool> tool);

    // Removes every tool of that name, whatever its kind (a source's tool is hidden from
    // then on); false when there was none.
    // Names are read before anything is erased, so a name() that raises changes nothing.
    bool remove(const std::string& name);

    // Sources are named: one of a known name replaces the old one and moves to the end.
    // Their tools follow the tools added one by one to the same kind.
    void add_source(std::shared_ptr<ToolSource> source);
    void remove_source(const std::string& name);
    std::shared_ptr<ToolSource> source(const std::string& name) const;
    std::vector<std::shared_ptr<ToolSource>> sources() const { return sources_; }

    // The tool a tool_use names. When kinds share a name, the first kind in this order
    // wins: sub-agents, built-ins, contrib, MCP, functions. A name() that raises
    // propagates.
    std::shared_ptr<Tool> find(const std::string& name) const;

    // The tools of one kind, copied: a Python tool may change the registry meanwhile.
    std::vector<std::shared_ptr<Tool>> of(ToolKind kind) const;

    // Visits every tool in catalogue order.
    template <class F>
    void for_each(F&& visit) const {
        for (int kind = 0; kind < kToolKinds; ++kind)
            for (const auto& tool : of(static_cast<ToolKind>(kind))) visit(*tool);
    }

private:
    static std::size_t index(ToolKind kind) { return static_cast<std::size_t>(kind); }
    std::array<std::vector<std::shared_ptr<Tool>>, kToolKinds> groups_;
    std::vector<std::shared_ptr<ToolSource>> sources_;
    std::vector<std::string> hidden_;  // tools removed from the sources' lists
};

}  // namespace quorvel
