#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/host.hpp"
#include "mcp/client.hpp"
#include "mcp/event_stream.hpp"

namespace quorvel {

class WireClient;

// An MCP server reached by HTTP POST (Streamable HTTP): every message is one POST;
// the answer is a JSON body or an event stream holding it.
class HttpTransport : public McpTransport {
public:
    HttpTransport(std::string url, double timeout);
    ~HttpTransport() override;

    void start() override {}
    json request(const std::string& method, const json& params, int id) override;
    void notify(const std::string& method, const json& params) override;

private:
    // Posts one message; for a request (id set) returns its response, for anything
    // else the empty object. Throws runtime errors without the transport's prefix.
    json post(const json& message, const int* id);
    // Posts a notification or an answer to the server's request, ignoring failures.
    void answer(const json& message);

    std::string url_;
    double timeout_;
    // Sends one POST by the client connection_for() picks at the first post.
    std::unique_ptr<HttpReply> send(const std::string& body, const HeaderList& headers);

    std::unique_ptr<WireClient> wire_;
    std::unique_ptr<HttpPoster> client_;
    std::string session_id_;   // from the server's Mcp-Session-Id header
    bool initialized_ = false; // initialize has been answered
};

}  // namespace quorvel
