#pragma once
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/json.hpp"
#include "sys/limits.hpp"

namespace quorvel {

// A request that got no answer in time.
struct McpTimeout : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The server no longer knows the session a request carried; the client starts a new
// one and sends the request once more.
struct McpSessionLost : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What a server reports about a call while it runs: a progress notification for the
// call's token (progress set, total when known), or a log message (neither set).
struct McpProgress {
    std::optional<double> progress, total;
    std::string message;
};
using McpProgressListener = std::function<void(const McpProgress&)>;

// One connection to an MCP server. Failures are thrown as std::runtime_error
// carrying the transport's message.
class McpTransport {
public:
    virtual ~McpTransport() = default;
    virtual void start() = 0;
    // Sends one request and returns the whole parsed response message.
    virtual json request(const std::string& method, const json& params, int id) = 0;
    virtual void notify(const std::string& method, const json& params) = 0;
    // Takes in what the server sent unasked since the last exchange, without waiting.
    virtual void poll() {}
    // The protocol revision agreed in the handshake.
    virtual void set_protocol_version(const std::string&) {}

    // The server said its tool list changed; the client clears it when it lists again.
    // Set from the thread of an HTTP server's GET stream too.
    std::atomic<bool> tools_changed{false};

    // The request being waited for asked for progress under `token`: each progress
    // notification for it restarts its time-out (never past `max_timeout` seconds from
    // its start) and goes to `listener`, as do log messages meanwhile. The client sets
    // this around the request; `unwatch` ends it.
    void watch(json token, double max_timeout, McpProgressListener listener);
    void unwatch() noexcept;

protected:
    // A message from the server that answers nothing: notifications, late answers.
    void note(const json& message);
    // The deadline of a wait for a response that began at `start` with `timeout`
    // seconds: restarted by the watched request's progress, within its max_timeout.
    double response_deadline(double start, double timeout) const;
    // The text after "timed out after " for a wait that reached response_deadline.
    std::string timeout_text(double start, double timeout) const;

private:
    json token_;  // null: no request is watched
    double max_timeout_ = 0;
    McpProgressListener listener_;
    double progress_at_ = 0;  // the monotonic time of the watched request's last progress; 0: none yet
};

class McpClient {
public:
    explicit McpClient(std::unique_ptr<McpTransport> transport) : transport(std::move(transport)) {}
    // One request. After a time-out or Ctrl-C the server is told to stop working on it.
    // With `progress`, the request carries a progress token (in params._meta) and what
    // the server reports about it goes there (see McpTransport::watch).
    json request(const std::string& method, const json& params, const McpProgressListener* progress = nullptr);
    // The handshake; throws for an error answer or a revision this client does not speak.
    void initialize();
    // Every page of tools/list, in order.
    std::vector<json> list_tools();
    // Every page of resources/list, in order (at most 100 pages).
    std::vector<json> list_resources();

    std::unique_ptr<McpTransport> transport;
    int next_id = 1;
    std::string protocol_version;
    // From the handshake: the server's capabilities (an object, empty when it gave none
    // that could be read) and its instructions (empty when none; cut to kMaxInstructionsBytes).
    json capabilities = json::object();
    std::string instructions;
    // How far progress may stretch a call's time-out, in seconds from its start.
    double max_timeout = 0;
    // Every tools/call asks for progress; otherwise only those with a listener do.
    bool ask_progress = false;

private:
    json send(const std::string& method, const json& params, const McpProgressListener* progress);
    // Every page of a list method, its `key` entries in order.
    std::vector<json> list_pages(const std::string& method, const char* key, int max_pages);
    void cancel(int id, const std::string& reason) noexcept;
    // One exchange at a time on the connection: the calls of parallel steps and of
    // engines in other threads that reach the same server take turns.
    std::mutex mutex_;
};

// The revision offered, and those accepted in the server's answer.
inline constexpr const char* kMcpProtocolVersion = "2025-11-25";
bool mcp_version_supported(std::string_view version);

// The JSON-RPC message both transports send: params only when non-empty.
json jsonrpc_message(const std::string& method, const json& params, const int* id);

// The longest instructions kept from a server.
inline constexpr std::size_t kMaxInstructionsBytes = 64 * 1024;

// One tools/call of the tool the server lists as `name`; returns the result text.
// Throws on failure, a result flagged isError included (the step loop wraps the
// message as "Error (MCP): ..."). With `progress`, the call asks for progress (see
// McpClient::request); without it, only when the client's max_timeout is set.
std::string call_mcp_tool(McpClient& client, const std::string& name, const json& input,
                          const McpProgressListener* progress = nullptr);

// One resources/read of `uri`; returns the contents as text, binary contents as the
// placeholders tool results use. Throws on failure.
std::string read_mcp_resource(McpClient& client, const std::string& uri);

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
