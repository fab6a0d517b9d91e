#pragma once
#include <memory>
#include <string>

#include "engine/json.hpp"
#include "engine/records.hpp"

namespace quorvel {

// One connection to an MCP server. Failures are thrown as std::runtime_error
// carrying the transport's message.
class McpTransport {
public:
    virtual ~McpTransport() = default;
    virtual void start() = 0;
    // Sends one request and returns the whole parsed response message.
    virtual json request(const std::string& method, const json& params, int id) = 0;
    virtual void notify(const std::string& method, const json& params) = 0;
};

class McpClient {
public:
    explicit McpClient(std::unique_ptr<McpTransport> transport) : transport(std::move(transport)) {}
    json request(const std::string& method, const json& params) { return transport->request(method, params, next_id++); }

    std::unique_ptr<McpTransport> transport;
    int next_id = 1;
};

// The JSON-RPC message both transports send: params only when non-empty.
json jsonrpc_message(const std::string& method, const json& params, const int* id);

// Handshake and tool listing; the returned entries share one client.
std::vector<McpTool> connect_mcp_server(const std::string& server_name, std::unique_ptr<McpTransport> transport);

// One tools/call; throws on failure (the step loop wraps it as "Error (MCP): ...").
std::string call_mcp_tool(const McpTool& tool, const json& input);

}  // namespace quorvel
