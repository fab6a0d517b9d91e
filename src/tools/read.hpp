#pragma once
#include "engine/tool_base.hpp"

namespace quorvel {

class ReadTool : public ToolBase {
public:
    std::string name() override { return "Read"; }
    std::string description() override;
    json input_schema() override;
    std::string call(const json& input) override { return run(input, nullptr); }
    bool native() const override { return true; }
    std::string call_sandboxed(const json& input, const sys::Sandbox& sandbox) override { return run(input, &sandbox); }

private:
    std::string run(const json& input, const sys::Sandbox* sandbox);
};

}  // namespace quorvel
