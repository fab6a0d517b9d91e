/*
 * Returns a window of a file's lines, numbered from 1, as text.
 */
#pragma once
#include "tools/confined_tool.hpp"

namespace quorvel {

class ReadTool : public ConfinedTool {
public:
    std::string name() override { return "Read"; }
    std::string description() override;
    json input_schema() override;

private:
    // An offset past the last line yields only a truncation notice or "(empty file)".
    std::string run(const json& input, const Place& at) override;
};

}  // namespace quorvel
