#include "mcp/http_transport.hpp"

#include <cctype>
#include <stdexcept>

#include "engine/errors.hpp"
#include "engine/host.hpp"
#include "engine/utf8.hpp"
#include "mcp/http_wire.hpp"
#include "sys/clock.hpp"

namespace quorvel {

namespace {

bool is_event_stream(std::string content_type) {
    for (char& c : content_type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t start = content_type.find_first_not_of(" \t");
    return start != std::string::npos && content_type.compare(start, 17, "text/event-stream") == 0;
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

HttpTransport::HttpTransport(std::string url, double timeout) : url_(std::move(url)), timeout_(timeout) {}

HttpTransport::~HttpTransport() = default;

std::unique_ptr<HttpReply> HttpTransport::send(const std::string& body, const HeaderList& headers) {
    if (!wire_ && !client_) {
        UrlRoute route = current_host().route_url(url_);
        if (connection_for(route) == Connection::Native)
            wire_ = std::make_unique<WireClient>(route.host, route.selector, route.user_agent, timeout_);
        else
            client_ = current_host().http_client(url_, std::move(route), timeout_);
    }
    if (wire_) return wire_->post(body, headers);
    return client_->post(body, headers);
}

json HttpTransport::request(const std::string& method, const json& params, int id) {
    json message = jsonrpc_message(method, params, &id);
    json response;
    try {
        response = post(message, &id);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("MCP HTTP error: ") + e.what());
    }
    if (method == "initialize") initialized_ = true;
    return response;
}

void HttpTransport::notify(const std::string& method, const json& params) {
    answer(jsonrpc_message(method, params, nullptr));
}

void HttpTransport::answer(const json& message) {
    // Nothing is read back, and a failure is ignored; only Ctrl-C gets through.
    try {
        post(message, nullptr);
    } catch (const std::exception&) {
    }
}

json HttpTransport::post(const json& message, const int* id) {
    double deadline = sys::monotonic_now() + timeout_;
    HeaderList headers = {{"Content-Type", "application/json"},
                                 {"Accept", "application/json, text/event-stream"}};
    if (!session_id_.empty()) headers.emplace_back("Mcp-Session-Id", session_id_);
    if (initialized_) headers.emplace_back("MCP-Protocol-Version", "2024-11-05");

    std::unique_ptr<HttpReply> reply = send(message.dump(), headers);
    HttpReply& response = *reply;
    std::string session = response.header("Mcp-Session-Id");
    if (!session.empty()) session_id_ = session;

    bool stream = is_event_stream(response.header("Content-Type"));
    if (!id) {
        // Nothing to wait for. A short body is read so that the connection can be kept.
        if (!stream) response.read_some();
        return json::object();
    }
    if (!stream) {
        std::string body;
        for (std::string chunk; !(chunk = response.read_some()).empty();) {
            body += chunk;
            if (body.size() > kMaxMessageBytes)
                throw std::runtime_error("response body longer than " + std::to_string(kMaxMessageBytes) + " bytes");
        }
        std::string bad = utf8_error_text(body);
        if (!bad.empty()) throw std::runtime_error("UnicodeDecodeError: " + bad);
        if (body.empty()) return json::object();
        return parse_server_message(body);
    }

    // An event stream: the server may send its own notifications and requests before
    // the response; take the message that answers this request.
    EventStreamParser parser;
    std::vector<std::string> events;
    std::size_t total = 0;
    for (bool end = false; !end;) {
        std::string chunk = response.read_some();
        end = chunk.empty();
        total += chunk.size();
        if (total > kMaxMessageBytes)
            throw std::runtime_error("event stream longer than " + std::to_string(kMaxMessageBytes) + " bytes");
        if (end)
            parser.finish(events);
        else
            parser.feed(chunk, events);
        for (const std::string& data : events) {
            if (blank(data)) continue;  // priming and keep-alive events carry no message
            json incoming = parse_server_message(data);
            switch (classify_incoming(incoming, *id)) {
                case Incoming::Response: return incoming;
                case Incoming::ServerRequest: answer(answer_server_request(incoming)); break;
                case Incoming::Other: break;
            }
        }
        events.clear();
        if (!end && sys::monotonic_now() > deadline)
            throw std::runtime_error("timed out after " + seconds_text(timeout_) + " seconds waiting for a response");
    }
    throw std::runtime_error("the event stream ended without a response to request " + std::to_string(*id));
}

}  // namespace quorvel
