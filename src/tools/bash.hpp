#pragma once
#include "engine/tool_base.hpp"

namespace quorvel {

class BashTool : public ToolBase {
public:
    std::string name() override { return "Bash"; }
    std::string description() override;
    json input_schema() override;
    std::string call(const json& input) override;
    std::string call_sandboxed(const json& input, const sys::Sandbox& sandbox) override;
    bool native() const override { return true; }
    // Under a cap the output streams through it: memory stays near the cap however
    // much the command prints.
    void call_capped(const json& input, CappedText& out, const sys::Sandbox* sandbox) override;
};

}  // namespace quorvel
