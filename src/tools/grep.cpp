#include "tools/grep.hpp"

namespace quorvel {

std::string GrepTool::description() { return "Grep (not built yet)"; }

json GrepTool::input_schema() { return json{{"properties", json::object()}, {"required", json::array()}, {"type", "object"}}; }

std::string GrepTool::call(const json&) { return "Error: Grep is not built yet"; }

}  // namespace quorvel
