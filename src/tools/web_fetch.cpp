#include "tools/web_fetch.hpp"

namespace quorvel {

std::string WebFetchTool::description() { return "WebFetch (not built yet)"; }

json WebFetchTool::input_schema() { return json{{"properties", json::object()}, {"required", json::array()}, {"type", "object"}}; }

std::string WebFetchTool::call(const json&) { return "Error: WebFetch is not built yet"; }

}  // namespace quorvel
