#include "tools/glob.hpp"

namespace quorvel {

std::string GlobTool::description() { return "Glob (not built yet)"; }

json GlobTool::input_schema() { return json{{"properties", json::object()}, {"required", json::array()}, {"type", "object"}}; }

std::string GlobTool::call(const json&) { return "Error: Glob is not built yet"; }

}  // namespace quorvel
