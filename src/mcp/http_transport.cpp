#include "mcp/http_transport.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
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

HttpTransport::HttpTransport(std::string url, double timeout, HeaderList headers)
    : url_(std::move(url)), timeout_(timeout), headers_(std::move(headers)), owner_(getpid()) {}

HttpTransport::~HttpTransport() {
    // The server may drop the session now. A forked copy of the host leaves it alone.
    if (session_id_.empty() || !wire_ || !endpoint_.empty() || getpid() != owner_) return;
    try {
        HeaderList headers = post_headers();
        headers.erase(headers.begin(), headers.begin() + 2);  // no body, no answer wanted
        wire_->send("DELETE", wire_->selector(), "", headers, std::min(timeout_, 2.0));
    } catch (...) {
        // Gone already, or it does not allow ending sessions: either way there is nothing to do.
    }
}

void HttpTransport::check_headers(const HeaderList& headers) {
    static constexpr std::string_view own[] = {"accept", "content-type", "content-length", "host",
                                               "mcp-session-id", "mcp-protocol-version", "transfer-encoding"};
    for (const auto& [name, value] : headers) {
        bool token = !name.empty();
        for (unsigned char c : name)
            if (c <= 32 || c >= 127 || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos)
                token = false;
        if (!token) throw UsageError("invalid header name '" + name + "'");
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (std::string_view reserved : own)
            if (lower == reserved) throw UsageError("header '" + name + "' is set by the transport");
        for (unsigned char c : value)
            if (c == '\r' || c == '\n' || c == '\0') throw UsageError("invalid value for header '" + name + "'");
    }
}

namespace {

constexpr int kMaxRedirects = 5;

// The status of a failed exchange: from the native client's error, or from urllib's text.
int http_status(const std::exception& e) {
    if (auto* status = dynamic_cast<const HttpStatusError*>(&e)) return status->status;
    static constexpr std::string_view prefix = "HTTPError: HTTP Error ";
    std::string_view text = e.what();
    if (text.substr(0, prefix.size()) != prefix) return 0;
    return std::atoi(std::string(text.substr(prefix.size(), 3)).c_str());
}

// Failures that mean the answer did not come in time, as the transport's layers word them.
bool is_time_out(std::string_view text) {
    return text.rfind("TimeoutError:", 0) == 0 || text == "URLError: <urlopen error timed out>" ||
           text.rfind("timed out after ", 0) == 0;
}

}  // namespace

std::unique_ptr<HttpReply> HttpTransport::send(const std::string& body, const HeaderList& headers) {
    if (!wire_ && !client_) {
        route_ = current_host().route_url(url_);
        if (connection_for(route_) == Connection::Native)
            wire_ = std::make_unique<WireClient>(route_.host, route_.selector, route_.user_agent, timeout_);
        else
            client_ = current_host().http_client(url_, route_, timeout_);
    }
    if (!wire_) return client_->post(body, headers);
    for (int hops = 0;; ++hops) {
        try {
            return wire_->post(body, headers);
        } catch (const HttpStatusError& e) {
            if ((e.status != 307 && e.status != 308) || hops == kMaxRedirects) throw;
            std::optional<std::string> target = same_origin(e.location);
            if (!target || *target == wire_->selector()) throw;
            wire_->set_selector(*target);
        }
    }
}

json HttpTransport::request(const std::string& method, const json& params, int id) {
    json message = jsonrpc_message(method, params, &id);
    bool had_session = !session_id_.empty();
    try {
        if (!endpoint_.empty()) return legacy_request(message, id);
        try {
            return post(message, &id);
        } catch (const std::exception& e) {
            // A server that refuses the first message may speak the older transport.
            int status = http_status(e);
            bool first = method == "initialize" && !had_session && wire_;
            if (!first || (status != 400 && status != 404 && status != 405)) throw;
            std::exception_ptr refusal = std::current_exception();
            try {
                open_event_stream();
            } catch (const std::exception&) {
                std::rethrow_exception(refusal);  // not that either: the first refusal says most
            }
        }
        return legacy_request(message, id);
    } catch (const std::exception& e) {
        std::string text = std::string("MCP HTTP error: ") + e.what();
        if (had_session && endpoint_.empty() && http_status(e) == 404) {
            // The server no longer knows the session: the client starts a new one.
            session_id_.clear();
            protocol_version_.clear();
            throw McpSessionLost(text);
        }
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
        if (endpoint_.empty())
            post(message, nullptr);
        else
            legacy_post(message);
    } catch (const std::exception&) {
    }
}

HeaderList HttpTransport::post_headers() const {
    HeaderList headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
    if (!session_id_.empty()) headers.emplace_back("Mcp-Session-Id", session_id_);
    if (!protocol_version_.empty()) headers.emplace_back("MCP-Protocol-Version", protocol_version_);
    headers.insert(headers.end(), headers_.begin(), headers_.end());
    return headers;
}

json HttpTransport::post(const json& message, const int* id) {
    double deadline = sys::monotonic_now() + timeout_;
    std::unique_ptr<HttpReply> reply = send(message.dump(), post_headers());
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
        if (!end && sys::monotonic_now() > deadline)
            throw std::runtime_error("timed out after " + seconds_text(timeout_) + " seconds waiting for a response");
    }
    throw std::runtime_error("the event stream ended without a response to request " + std::to_string(*id));
}

// ---- the older HTTP+SSE transport ----

std::optional<std::string> HttpTransport::same_origin(const std::string& url) const {
    auto lower = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    // "name:80" is "name" for http, as "name:443" is for https.
    auto host_key = [&](const std::string& scheme, std::string host) {
        host = lower(std::move(host));
        std::string port = scheme == "https" ? ":443" : ":80";
        if (host.size() > port.size() && host.compare(host.size() - port.size(), port.size(), port) == 0)
            host.resize(host.size() - port.size());
        return host;
    };
    std::string path = url.substr(0, url.find('#'));
    std::size_t scheme_end = path.find("://");
    std::size_t first_special = path.find_first_of("/?");
    if (path.compare(0, 2, "//") == 0) {
        path = route_.scheme + ":" + path;
        scheme_end = route_.scheme.size();
    } else if (scheme_end != std::string::npos && first_special < scheme_end) {
        scheme_end = std::string::npos;  // a relative path with "://" further on
    }
    if (scheme_end != std::string::npos) {
        std::string scheme = lower(path.substr(0, scheme_end));
        std::string rest = path.substr(scheme_end + 3);
        std::size_t slash = rest.find_first_of("/?");
        std::string host = rest.substr(0, slash);
        if (scheme != route_.scheme || host_key(scheme, host) != host_key(route_.scheme, route_.host)) return std::nullopt;
        path = slash == std::string::npos ? "/" : rest.substr(slash);
        if (path.front() == '?') path.insert(0, "/");
        return path;
    }
    if (path.empty() || path.front() == '/') return path.empty() ? wire_->selector() : path;
    std::string base = wire_->selector();
    base = base.substr(0, base.find('?'));
    return base.substr(0, base.rfind('/') + 1) + path;
}

void HttpTransport::open_event_stream() {
    double deadline = sys::monotonic_now() + timeout_;
    stream_client_ = std::make_unique<WireClient>(route_.host, wire_->selector(), route_.user_agent, timeout_);
    HeaderList headers = {{"Accept", "text/event-stream"}};
    headers.insert(headers.end(), headers_.begin(), headers_.end());
    stream_ = stream_client_->send("GET", wire_->selector(), "", headers, timeout_);
    if (!is_event_stream(stream_->header("Content-Type")))
        throw std::runtime_error("the server's GET answer is not an event stream");
    // The first event names where messages go.
    std::string endpoint;
    while (blank(endpoint)) endpoint = next_event(deadline);
    std::size_t start = endpoint.find_first_not_of(" \t\r\n");
    std::optional<std::string> target = same_origin(endpoint.substr(start, endpoint.find_last_not_of(" \t\r\n") + 1 - start));
    if (!target) throw std::runtime_error("the server's message endpoint is on another origin");
    endpoint_ = *target;
}

std::string HttpTransport::next_event(double deadline) {
    std::vector<std::string> events;
    while (stream_events_.empty()) {
        if (sys::monotonic_now() > deadline)
            throw std::runtime_error("timed out after " + seconds_text(timeout_) + " seconds waiting for a response");
        std::string chunk = stream_->read_some();
        if (chunk.empty()) throw std::runtime_error("the server closed its event stream");
        stream_parser_.feed(chunk, events);
        for (auto& event : events) stream_events_.push_back(std::move(event));
        events.clear();
    }
    std::string event = std::move(stream_events_.front());
    stream_events_.pop_front();
    return event;
}

void HttpTransport::legacy_post(const json& message) {
    HeaderList headers = {{"Content-Type", "application/json"}};
    headers.insert(headers.end(), headers_.begin(), headers_.end());
    std::unique_ptr<HttpReply> reply = wire_->send("POST", endpoint_, message.dump(), headers, timeout_);
    while (!reply->read_some().empty()) {
    }  // "Accepted": the answer comes on the event stream
}

json HttpTransport::legacy_request(const json& message, int id) {
    double deadline = sys::monotonic_now() + timeout_;
    legacy_post(message);
    for (;;) {
        std::string data = next_event(deadline);
        if (blank(data)) continue;
        json incoming = parse_server_message(data);
        switch (classify_incoming(incoming, id)) {
            case Incoming::Response: return incoming;
            case Incoming::ServerRequest: answer(answer_server_request(incoming)); break;
            case Incoming::Other: note(incoming); break;
        }
    }
}

}  // namespace quorvel
