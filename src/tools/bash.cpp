#include "tools/bash.hpp"

namespace quorvel {

std::string BashTool::description() { return "Bash (not built yet)"; }

json BashTool::input_schema() { return json{{"properties", json::object()}, {"required", json::array()}, {"type", "object"}}; }

std::string BashTool::call(const json&) { return "Error: Bash is not built yet"; }

}  // namespace quorvel
