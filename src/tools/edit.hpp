/*
 * Declares the tool that replaces exact strings in a file; ConfinedTool's call(), call_sandboxed()
 * and call_at() all lead to the private run().
 */
#pragma once
#include "tools/confined_tool.hpp"

namespace quorvel {

class EditTool : public ConfinedTool {
public:
    std::string name() override { return "Edit"; }
    std::string description() override;
    json input_schema() override;
    std::optional<std::string> written_file(const json& input) const override { return file_path_of(input); }

private:
    std::string run(const json& input, const Place& at) override;
};

}  // namespace quorvel
