/*
 * Declares the tool that creates or overwrites a file, and marks it as native, which the web
 * tools' classes do not.
 */
#pragma once
#include "engine/tool_base.hpp"

namespace quorvel {

class WriteTool : public ToolBase {
public:
    std::string name() override { return "Write"; }
    std::string description() override;
    json input_schema() override;
    std::string call(const json& input) override;
    bool native() const override { return true; }
};

}  // namespace quorvel
