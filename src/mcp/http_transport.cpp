#include "mcp/http_transport.hpp"

#include <time.h>

#include <cctype>
#include <stdexcept>

#include "engine/errors.hpp"
#include "engine/host.hpp"
#include "engine/utf8.hpp"
#include "mcp/http_wire.hpp"

namespace quorvel {

// ---- EventStreamParser ----

void EventStreamParser::feed(std::string_view bytes, std::vector<std::string>& events) {
    if (!started_) {
        // A byte-order mark may open the stream; it can arrive split over pieces.
        line_.append(bytes);
        static constexpr std::string_view bom = "\xEF\xBB\xBF";
        if (line_.size() < bom.size() && std::string_view(bom).substr(0, line_.size()) == line_) return;
        started_ = true;
        std::string pending;
        pending.swap(line_);
        std::string_view rest = pending;
        if (rest.substr(0, bom.size()) == bom) rest.remove_prefix(bom.size());
        feed(rest, events);
        return;
    }
    while (!bytes.empty()) {
        if (after_cr_ && bytes.front() == '\n') bytes.remove_prefix(1);
        after_cr_ = false;
        std::size_t end = bytes.find_first_of("\r\n");
        if (end == std::string_view::npos) {
            line_.append(bytes);
            return;
        }
        after_cr_ = bytes[end] == '\r';
        if (line_.empty()) {
            take_line(bytes.substr(0, end), events);
        } else {
            line_.append(bytes.substr(0, end));
            std::string line;
            line.swap(line_);
            take_line(line, events);
        }
        bytes.remove_prefix(end + 1);
    }
}

void EventStreamParser::finish(std::vector<std::string>& events) {
    if (!line_.empty()) {
        std::string line;
        line.swap(line_);
        take_line(line, events);
    }
    take_line({}, events);
}

void EventStreamParser::take_line(std::string_view line, std::vector<std::string>& events) {
    if (line.empty()) {
        // Dispatch: an event without data lines is no event.
        if (!data_.empty()) {
            data_.pop_back();
            events.push_back(std::move(data_));
            data_.clear();
        }
        return;
    }
    if (line.front() == ':') return;  // comment
    std::size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
        data_.append(value);
        data_ += '\n';
    }
}

// ---- HttpTransport ----

namespace {

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool is_event_stream(std::string content_type) {
    for (char& c : content_type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t start = content_type.find_first_not_of(" \t");
    return start != std::string::npos && content_type.compare(start, 17, "text/event-stream") == 0;
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

HttpTransport::HttpTransport(std::string url, double timeout) : url_(std::move(url)), timeout_(timeout) {}

HttpTransport::~HttpTransport() = default;

namespace {

// A response read through the interpreter.
class PythonReply : public HttpReply {
public:
    PythonReply(host::HttpClient& client, const std::string& body, const host::HeaderList& headers)
        : response_(client.post(body, headers)) {}
    std::string header(std::string_view name) override { return response_.header(std::string(name).c_str()); }
    std::string read_some() override { return response_.read_some(); }

private:
    host::HttpResponse response_;
};

}  // namespace

std::unique_ptr<HttpReply> HttpTransport::send(const std::string& body, const host::HeaderList& headers) {
    if (!routed_) {
        host::UrlRoute route = host::route_url(url_);
        if (route.scheme == "http" && !route.proxied)
            wire_ = std::make_unique<WireClient>(route.host, route.selector, route.user_agent, timeout_);
        else
            client_ = std::make_unique<host::HttpClient>(url_, std::move(route), timeout_);
        routed_ = true;
    }
    if (wire_) return wire_->post(body, headers);
    return std::make_unique<PythonReply>(*client_, body, headers);
}

namespace {

// Failures that mean the answer did not come in time, as the transport's layers word them.
bool is_time_out(std::string_view text) {
    return text.rfind("TimeoutError:", 0) == 0 || text == "URLError: <urlopen error timed out>" ||
           text.rfind("timed out after ", 0) == 0;
}

}  // namespace

json HttpTransport::request(const std::string& method, const json& params, int id) {
    json message = jsonrpc_message(method, params, &id);
    try {
        return post(message, &id);
    } catch (const std::exception& e) {
        std::string text = std::string("MCP HTTP error: ") + e.what();
        if (is_time_out(e.what())) throw McpTimeout(text);
        throw std::runtime_error(text);
    }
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
    double deadline = now() + timeout_;
    host::HeaderList headers = {{"Content-Type", "application/json"},
                                 {"Accept", "application/json, text/event-stream"}};
    if (!session_id_.empty()) headers.emplace_back("Mcp-Session-Id", session_id_);
    if (!protocol_version_.empty()) headers.emplace_back("MCP-Protocol-Version", protocol_version_);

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
                case Incoming::Response: response.finish_if_ready(); return incoming;
                case Incoming::ServerRequest: answer(answer_server_request(incoming)); break;
                case Incoming::Other: note(incoming); break;
            }
        }
        events.clear();
        if (!end && now() > deadline)
            throw std::runtime_error("timed out after " + seconds_text(timeout_) + " seconds waiting for a response");
    }
    throw std::runtime_error("the event stream ended without a response to request " + std::to_string(*id));
}

}  // namespace quorvel
