#pragma once
#include "tools/confined_tool.hpp"

namespace quorvel {

class BashTool : public ConfinedTool {
public:
    std::string name() override { return "Bash"; }
    std::string description() override;
    json input_schema() override;
    // Under a cap the output streams through it: memory stays near the cap however
    // much the command prints.
    void call_capped(const json& input, CappedText& out, const Place& at) override;

private:
    std::string run(const json& input, const Place& at) override;
};

}  // namespace quorvel
