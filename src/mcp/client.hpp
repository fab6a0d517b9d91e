#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/json.hpp"
#include "engine/records.hpp"
#include "sys/limits.hpp"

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

// One tool of an MCP server; a failed call is an error result "Error (MCP): ...".
struct McpTool final : Tool {
    std::string server_name;
    std::string tool_name;
    std::string description;
    std::shared_ptr<McpClient> client;
    json input_schema;

    ToolKind kind() const override { return ToolKind::Mcp; }
    std::string name() override { return tool_name; }
    json schema() override;
    std::optional<ToolOutcome> invoke(const ToolCall& call) override;
};

// Handshake and tool listing; the returned tools share one client.
std::vector<std::shared_ptr<McpTool>> connect_mcp_server(const std::string& server_name,
                                                         std::unique_ptr<McpTransport> transport);

// One tools/call; throws on failure.
std::string call_mcp_tool(const McpTool& tool, const json& input);

// ---- What both transports share when reading a server's messages ----

// Messages nested deeper than this are refused before parsing: converting them to
// Python, copying them and dump() all recurse once per level.
inline constexpr int kMaxMessageDepth = 1000;
// The largest single message a transport accepts from a server.
inline constexpr std::size_t kMaxMessageBytes = sys::kStreamCeilingBytes;

// Parses one message from a server. Throws std::runtime_error with the JSON
// library's text, or with the nesting limit, when the text is not acceptable.
json parse_server_message(std::string_view text);

// A message that arrives while the client waits for the response to request `id`.
enum class Incoming {
    Response,       // the response to `id` (or an error the server could not tie to any id)
    ServerRequest,  // a request from the server, which wants an answer
    Other,          // a notification, a late response to an earlier id, anything else
};
Incoming classify_incoming(const json& message, int id);

// The client's answer to a server's request: an empty result for ping,
// "Method not found" for everything else.
json answer_server_request(const json& request);

// Seconds as a short decimal text ("30", "0.5").
std::string seconds_text(double seconds);

}  // namespace quorvel
