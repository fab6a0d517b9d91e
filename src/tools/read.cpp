#include "tools/read.hpp"

namespace quorvel {

std::string ReadTool::description() { return "Read (not built yet)"; }

json ReadTool::input_schema() { return json{{"properties", json::object()}, {"required", json::array()}, {"type", "object"}}; }

std::string ReadTool::call(const json&) { return "Error: Read is not built yet"; }

}  // namespace quorvel
