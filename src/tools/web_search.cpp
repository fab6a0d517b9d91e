#include "tools/web_search.hpp"

namespace quorvel {

std::string WebSearchTool::description() { return "WebSearch (not built yet)"; }

json WebSearchTool::input_schema() { return json{{"properties", json::object()}, {"required", json::array()}, {"type", "object"}}; }

std::string WebSearchTool::call(const json&) { return "Error: WebSearch is not built yet"; }

}  // namespace quorvel
