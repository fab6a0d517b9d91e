#include "tools/edit.hpp"

namespace quorvel {

std::string EditTool::description() { return "Edit (not built yet)"; }

json EditTool::input_schema() { return json{{"properties", json::object()}, {"required", json::array()}, {"type", "object"}}; }

std::string EditTool::call(const json&) { return "Error: Edit is not built yet"; }

}  // namespace quorvel
