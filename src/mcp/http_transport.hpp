#pragma once
#include <sys/types.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/host.hpp"
#include "mcp/client.hpp"
#include "mcp/event_stream.hpp"
#include "mcp/http_wire.hpp"

namespace quorvel {

class WireClient;

// An MCP server reached by HTTP POST (Streamable HTTP): every message is one POST;
// the answer is a JSON body or an event stream holding it. A redirect to the same
// origin is followed; the session is ended with DELETE when the transport goes. A
// server that refuses the first POST is tried with the older HTTP+SSE transport: one
// long GET whose first event names the URL that messages are posted to, and whose
// further events carry the server's messages.
class HttpTransport : public McpTransport {
public:
    // `headers` go with every request after the transport's own.
    HttpTransport(std::string url, double timeout, HeaderList headers = {});
    ~HttpTransport() override;

    void start() override {}
    json request(const std::string& method, const json& params, int id) override;
    void notify(const std::string& method, const json& params) override;
    void set_protocol_version(const std::string& version) override { protocol_version_ = version; }

    // Headers a caller may not set (the transport's own), and header names and values
    // that do not fit in a request: a UsageError naming the header, never its value.
    static void check_headers(const HeaderList& headers);

private:
    // Posts one message; for a request (id set) returns its response, for anything
    // else the empty object. Throws runtime errors without the transport's prefix.
    json post(const json& message, const int* id);
    // Posts a notification or an answer to the server's request, ignoring failures.
    void answer(const json& message);
    HeaderList post_headers() const;
    // Sends one POST, natively for plain http, through the interpreter otherwise
    // (https, proxies, other schemes); the choice is made at the first post. Natively,
    // redirects to the same origin are followed.
    std::unique_ptr<HttpReply> send(const std::string& body, const HeaderList& headers);
    // The path and query a URL from the server names on this server, or nothing for
    // another origin. Relative URLs are taken against the current path.
    std::optional<std::string> same_origin(const std::string& url) const;

    // ---- the older HTTP+SSE transport ----
    void open_event_stream();
    std::string next_event(double deadline);
    json legacy_request(const json& message, int id);
    void legacy_post(const json& message);

    std::string url_;
    double timeout_;
    HeaderList headers_;
    UrlRoute route_;
    std::unique_ptr<WireClient> wire_;
    std::unique_ptr<HttpPoster> client_;
    std::string session_id_;        // from the server's Mcp-Session-Id header
    std::string protocol_version_;  // agreed in the handshake; sent with every later message
    pid_t owner_;                   // the process whose session this is

    std::unique_ptr<WireClient> stream_client_;  // the GET stream's own connection
    std::unique_ptr<HttpReply> stream_;
    EventStreamParser stream_parser_;
    std::deque<std::string> stream_events_;      // received, not yet taken
    std::string endpoint_;                       // where messages go; empty for Streamable HTTP
};

}  // namespace quorvel
