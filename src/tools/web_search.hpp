/*
 * Declares the tool that lists web search hits as text; its sandboxed call checks for network
 * before doing the same work.
 */
#pragma once
#include "engine/tool_base.hpp"

namespace quorvel {

class WebSearchTool : public ToolBase {
public:
    std::string name() override { return "WebSearch"; }
    std::string description() override;
    json input_schema() override;
    std::string call(const json& input) override;
    std::string call_sandboxed(const json& input, const sys::Sandbox& sandbox) override;
};

}  // namespace quorvel
