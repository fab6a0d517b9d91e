#include "tools/write.hpp"

namespace quorvel {

std::string WriteTool::description() { return "Write (not built yet)"; }

json WriteTool::input_schema() { return json{{"properties", json::object()}, {"required", json::array()}, {"type", "object"}}; }

std::string WriteTool::call(const json&) { return "Error: Write is not built yet"; }

}  // namespace quorvel
