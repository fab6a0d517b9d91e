#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/client.hpp"

namespace quorvel {

namespace host {
class HttpClient;
}
class HttpReply;
class WireClient;

// The events of a text/event-stream body, fed in pieces as they arrive. Lines end in
// CR, LF or CRLF; comment lines and fields other than data are skipped; the data lines
// of one event are joined with LF.
class EventStreamParser {
public:
    // Appends the data of every event completed by these bytes to `events`.
    void feed(std::string_view bytes, std::vector<std::string>& events);
    // End of the body: an event still open counts as complete.
    void finish(std::vector<std::string>& events);

private:
    void take_line(std::string_view line, std::vector<std::string>& events);

    std::string line_;      // the unfinished line
    std::string data_;      // data lines of the open event, each followed by LF
    bool after_cr_ = false; // the last byte was a CR: an LF next belongs to it
    bool started_ = false;  // past a leading byte-order mark
};

// An MCP server reached by HTTP POST (Streamable HTTP): every message is one POST;
// the answer is a JSON body or an event stream holding it.
class HttpTransport : public McpTransport {
public:
    HttpTransport(std::string url, double timeout);
    ~HttpTransport() override;

    void start() override {}
    json request(const std::string& method, const json& params, int id) override;
    void notify(const std::string& method, const json& params) override;
    void set_protocol_version(const std::string& version) override { protocol_version_ = version; }

private:
    // Posts one message; for a request (id set) returns its response, for anything
    // else the empty object. Throws runtime errors without the transport's prefix.
    json post(const json& message, const int* id);
    // Posts a notification or an answer to the server's request, ignoring failures.
    void answer(const json& message);

    std::string url_;
    double timeout_;
    // Sends one POST, natively for plain http, through the interpreter otherwise
    // (https, proxies, other schemes); the choice is made at the first post.
    std::unique_ptr<HttpReply> send(const std::string& body, const std::vector<std::pair<std::string, std::string>>& headers);

    bool routed_ = false;
    std::unique_ptr<WireClient> wire_;
    std::unique_ptr<host::HttpClient> client_;
    std::string session_id_;   // from the server's Mcp-Session-Id header
    std::string protocol_version_;  // agreed in the handshake; sent with every later message
};

}  // namespace quorvel
