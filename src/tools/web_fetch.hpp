/*
 * Declares the tool that returns a web page as text; its sandboxed call checks for network before
 * doing the same work.
 */
#pragma once
#include "engine/tool_base.hpp"

namespace quorvel {

class WebFetchTool : public ToolBase {
public:
    std::string name() override { return "WebFetch"; }
    std::string description() override;
    json input_schema() override;
    std::string call(const json& input) override;
    std::string call_sandboxed(const json& input, const sys::Sandbox& sandbox) override;
};

}  // namespace quorvel
