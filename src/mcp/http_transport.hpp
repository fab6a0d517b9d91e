#pragma once
#include <sys/types.h>

#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/host.hpp"
#include "mcp/client.hpp"
#include "mcp/event_stream.hpp"
#include "mcp/http_wire.hpp"

namespace quorvel {

// Where an HTTP server's bearer token comes from (add_mcp_server's auth=). The bindings
// implement it over Python; it is called on the thread of the request that needs it.
class McpAuth {
public:
    virtual ~McpAuth() = default;
    // status 0 before the first request; 401, or 403 for a wider scope, after a refusal,
    // with the WWW-Authenticate header (empty when there was none). Nothing: no token to
    // offer (the refusal stands).
    virtual std::optional<std::string> token(const std::string& resource, int status, const std::string& challenge) = 0;
};

// The server refused the request for want of authorization (HTTP 401).
struct McpAuthRequired : std::runtime_error {
    McpAuthRequired(const std::string& text, std::optional<std::string> challenge)
        : std::runtime_error(text), challenge(std::move(challenge)) {}
    std::optional<std::string> challenge;
    // The resource_metadata URL of the challenge, when it names one.
    std::optional<std::string> resource_metadata() const;
};

// The source of tokens failed; `original` is its own exception, which the bindings raise
// as it is.
struct McpAuthFailed : std::runtime_error {
    McpAuthFailed(const std::string& text, std::exception_ptr original)
        : std::runtime_error(text), original(std::move(original)) {}
    std::exception_ptr original;
};

// An MCP server reached by HTTP (Streamable HTTP): every message is one POST; the
// answer is a JSON body or an event stream holding it. Plain http goes over the
// hand-written client, https and proxies over libcurl. Redirects on the same origin are
// followed; the
// session is ended with DELETE when the transport goes; a lost session (404, or a 400
// that says so) is started again. An event stream that ends before its response is
// resumed with GET and Last-Event-ID. After the handshake a GET stream, when the server
// offers one, carries the server's own requests and notifications to a thread of its
// own. A server that refuses the first POST is tried with the older HTTP+SSE transport:
// one long GET whose first event names the URL that messages are posted to, and whose
// further events carry the server's messages.
class HttpTransport : public McpTransport {
public:
    // `headers` go with every request after the transport's own.
    HttpTransport(std::string name, std::string url, double timeout, HeaderList headers = {},
                  std::shared_ptr<McpAuth> auth = nullptr);
    ~HttpTransport() override;

    void start() override {}
    json request(const std::string& method, const json& params, int id) override;
    void notify(const std::string& method, const json& params) override;
    void set_protocol_version(const std::string& version) override;

    // Headers a caller may not set (the transport's own), and header names and values
    // that do not fit in a request: a UsageError naming the header, never its value.
    static void check_headers(const HeaderList& headers);
    // Ends the GET streams of every transport (at interpreter exit).
    static void stop_all_streams();

    static constexpr int kMaxResumes = 5;

private:
    // Posts one message; for a request (id set) returns its response, for anything
    // else the empty object. Throws runtime errors without the transport's prefix.
    json post(const json& message, const int* id);
    // The response to `id` from an event stream, resumed when it ends before it.
    json read_stream(std::unique_ptr<HttpReply> reply, int id, double deadline);
    // Posts a notification or an answer to the server's request, ignoring failures.
    void answer(const json& message);
    HeaderList post_headers();
    // The caller's headers and the token's.
    HeaderList own_headers();
    // Sends one request: the link is made at the first. Redirects (307, 308) to the same
    // origin are followed, and later requests go where they led; a redirect elsewhere is
    // not, so that neither the session nor a token leaves the server it was meant for.
    std::unique_ptr<HttpReply> send(const char* method, const std::string& body, const HeaderList& headers,
                                    double timeout);
    std::unique_ptr<HttpLink> make_link();
    // The token, asked for again after a refusal; false when the refusal stands.
    bool renew_token(int status, const std::string& challenge);
    // The path and query a URL from the server names on this server, or nothing for
    // another origin. Relative URLs are taken against the current path.
    std::optional<std::string> same_origin(const std::string& url) const;

    // ---- the GET stream ----
    void start_listening();
    void stop_listening();
    void listen();
    // Takes one message from the server that no request waits for; `post` sends an answer.
    void take_unasked(const json& message, HttpLink& link);

    // ---- the older HTTP+SSE transport ----
    void open_event_stream();
    std::string next_event(double deadline);
    json legacy_request(const json& message, int id);
    void legacy_post(const json& message);

    std::string name_;
    std::string url_;
    double timeout_;
    HeaderList headers_;
    std::shared_ptr<McpAuth> auth_;
    UrlRoute route_;
    std::unique_ptr<HttpLink> link_;
    pid_t owner_;  // the process whose session this is

    // Shared with the GET stream's thread.
    std::mutex state_;
    std::string selector_;          // path and query where messages go
    std::string session_id_;        // from the server's Mcp-Session-Id header
    std::string protocol_version_;  // agreed in the handshake; sent with every later message
    std::optional<std::string> token_;
    bool token_asked_ = false;

    std::thread listener_;
    std::atomic<bool> stop_{false};

    std::unique_ptr<HttpLink> stream_link_;  // the older transport's GET stream, on its own connection
    std::unique_ptr<HttpReply> stream_;
    EventStreamParser stream_parser_;
    std::deque<std::string> stream_events_;  // received, not yet taken
    std::string endpoint_;                   // where messages go; empty for Streamable HTTP
};

}  // namespace quorvel
