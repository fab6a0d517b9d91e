#include "mcp/client.hpp"

#include <stdexcept>

namespace quorvel {

json jsonrpc_message(const std::string& method, const json& params, const int* id) {
    json msg = json::object();
    msg["jsonrpc"] = "2.0";
    if (id) msg["id"] = *id;
    msg["method"] = method;
    bool empty = params.is_null() || ((params.is_object() || params.is_array()) && params.empty());
    if (!empty) msg["params"] = params;
    return msg;
}

std::vector<McpTool> connect_mcp_server(const std::string&, std::unique_ptr<McpTransport>) {
    throw std::runtime_error("MCP is not available yet");
}

std::string call_mcp_tool(const McpTool&, const json&) { throw std::runtime_error("MCP is not available yet"); }

}  // namespace quorvel
