/*
 * Carries JSON-RPC messages to an MCP server over HTTP and returns the response that matches a
 * request's id. A request goes through post(), which handles tokens and refusals, then either
 * parses a plain body or follows an event stream in read_stream(). If the first "initialize" is
 * refused, the transport may switch to the older scheme, and from then on a non-empty endpoint_
 * selects the legacy methods. After "notifications/initialized" a listener thread with its own
 * link takes messages the server sends unasked. state_ guards the session id, protocol version,
 * selector and token, which both threads use.
 */
#include "mcp/http_transport.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <set>
#include <stdexcept>

#include "engine/errors.hpp"
#include "engine/host.hpp"
#include "engine/utf8.hpp"
#include "mcp/http_curl.hpp"
#include "mcp/http_wire.hpp"
#include "sys/clock.hpp"

namespace quorvel {

namespace {

bool is_event_stream(std::string content_type) {
    content_type = http_lower(std::move(content_type));
    std::size_t start = content_type.find_first_not_of(" \t");
    // Compares just the first 17 characters, the length of the literal, so "text/event-stream;
    // charset=utf-8" matches too.
    return start != std::string::npos && content_type.compare(start, 17, "text/event-stream") == 0;
}

// Also true for empty text, which open_event_stream relies on to enter its loop.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Counts redirects, not sends: with 5, one call of send() makes at most six exchanges.
constexpr int kMaxRedirects = 5;

// The status of a failed exchange, 0 when it failed otherwise.
int http_status(const std::exception& e) {
    auto* status = dynamic_cast<const HttpStatusError*>(&e);
    return status ? status->status : 0;
}

// Failures that mean the answer did not come in time, as the transport's layers word them.
bool is_time_out(std::string_view text) {
    return text.rfind("TimeoutError:", 0) == 0 || text == "URLError: <urlopen error timed out>" ||
           text.rfind("timed out after ", 0) == 0;
}

// A 400 whose body says that the session is what is wrong (a server restarted since).
bool names_the_session(const std::exception& e) {
    auto* status = dynamic_cast<const HttpStatusError*>(&e);
    return status && status->status == 400 && http_lower(status->body).find("session") != std::string::npos;
}

// A parameter of a WWW-Authenticate challenge (`name="value"` or `name=value`).
std::optional<std::string> challenge_param(const std::string& challenge, std::string_view name) {
    // The search runs on a lower-cased copy, so name must be given in lower case; the value is cut
    // from the original text to keep its case.
    std::string text = http_lower(challenge);
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        // A match counts only at the start of a word and with '=' after it. Searching "error" in
        // `Bearer error_description="x", error="y"` skips the first hit, because '_' follows it,
        // and returns "y".
        bool starts = at == 0 || std::string_view(" ,\t").find(text[at - 1]) != std::string_view::npos;
        std::size_t eq = text.find_first_not_of(" \t", at + name.size());
        if (!starts || eq == std::string::npos || text[eq] != '=') continue;
        std::size_t value = challenge.find_first_not_of(" \t", eq + 1);
        if (value == std::string::npos) return std::string();
        if (challenge[value] != '"') return challenge.substr(value, challenge.find_first_of(", \t", value) - value);
        // A quoted value runs to the next unescaped quote, and a backslash is dropped in favour of
        // the character after it, so `"a\"b"` gives a"b. Without a closing quote the rest of the
        // text is taken.
        std::string out;
        for (std::size_t i = value + 1; i < challenge.size() && challenge[i] != '"'; ++i) {
            if (challenge[i] == '\\' && i + 1 < challenge.size()) ++i;
            out += challenge[i];
        }
        return out;
    }
    return std::nullopt;
}

// Every live transport, for stop_all_streams.
std::mutex g_live_mutex;
// Hold g_live_mutex for as long as the returned reference is in use.
std::set<HttpTransport*>& live() {
    static std::set<HttpTransport*> transports;
    return transports;
}

}  // namespace

// Empty both when the refusal had no challenge and when the challenge lacks the parameter.
std::optional<std::string> McpAuthRequired::resource_metadata() const {
    if (!challenge) return std::nullopt;
    return challenge_param(*challenge, "resource_metadata");
}

// Nothing is sent here: the route and link_ are made by the first send(). The process id is kept
// so that a forked copy can tell that the listener thread and the session are not its own.
HttpTransport::HttpTransport(std::string name, std::string url, double timeout, HeaderList headers,
                             std::shared_ptr<McpAuth> auth)
    : name_(std::move(name)),
      url_(std::move(url)),
      timeout_(timeout),
      headers_(std::move(headers)),
      auth_(std::move(auth)),
      owner_(getpid()) {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    live().insert(this);
}

// Leaves the live set before anything else, so stop_all_streams cannot reach an object that is
// half destroyed. The listener is joined next, as it uses the members that are about to go.
HttpTransport::~HttpTransport() {
    {
        std::lock_guard<std::mutex> lock(g_live_mutex);
        live().erase(this);
    }
    stop_listening();
    // The server may drop the session now. A forked copy of the host leaves it alone.
    if (session_id_.empty() || !link_ || !endpoint_.empty() || getpid() != owner_) return;
    try {
        HeaderList headers = post_headers();
        // Relies on post_headers() putting Content-Type and Accept first; the session id and
        // authorization after them must stay.
        headers.erase(headers.begin(), headers.begin() + 2);  // no body, no answer wanted
        // Goes straight to the link, so redirects are not followed, and waits at most 2 seconds
        // even when timeout_ is 30.
        link_->send("DELETE", selector_, "", headers, std::min(timeout_, 2.0));
    } catch (...) {
        // Gone already, or it does not allow ending sessions: either way there is nothing to do.
    }
}

// Joins the listeners while holding g_live_mutex, so code on a listener thread must not take that
// mutex or the two would wait for each other. The transports stay registered and can still send
// requests.
void HttpTransport::stop_all_streams() {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    for (HttpTransport* transport : live()) transport->stop_listening();
}

// Throws UsageError for a name that is not a valid HTTP token, for one the transport sets itself,
// and for a value that would break the header line. "Authorization" is not among the reserved
// names, so a caller may supply it.
void HttpTransport::check_headers(const HeaderList& headers) {
    static constexpr std::string_view own[] = {"accept", "content-type", "content-length", "host", "mcp-session-id",
                                               "mcp-protocol-version", "transfer-encoding", "last-event-id"};
    for (const auto& [name, value] : headers) {
        bool token = !name.empty();
        for (unsigned char c : name)
            if (c <= 32 || c >= 127 || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos)
                token = false;
        if (!token) throw UsageError("invalid header name '" + name + "'");
        // Header names ignore case, so "Host" and "HOST" are both caught by the lower-case list.
        std::string low = http_lower(name);
        for (std::string_view reserved : own)
            if (low == reserved) throw UsageError("header '" + name + "' is set by the transport");
        for (unsigned char c : value)
            if (c == '\r' || c == '\n' || c == '\0') throw UsageError("invalid value for header '" + name + "'");
    }
}

void HttpTransport::set_protocol_version(const std::string& version) {
    std::lock_guard<std::mutex> lock(state_);
    protocol_version_ = version;
}

// Needs route_, which the first send() fills in. The listener and the older transport's stream
// call this again for links of their own, since their exchanges stay open while link_ carries
// others.
std::unique_ptr<HttpLink> HttpTransport::make_link() {
    if (connection_for(route_) == Connection::Native)
        return std::make_unique<WireClient>(route_.host, route_.selector, route_.user_agent, timeout_);
    if (route_.scheme != "http" && route_.scheme != "https")
        throw std::runtime_error("URLError: <urlopen error unknown url type: " + route_.scheme + ">");
    return std::make_unique<CurlClient>(route_.scheme + "://" + route_.host, route_.user_agent);
}

std::unique_ptr<HttpReply> HttpTransport::send(const char* method, const std::string& body, const HeaderList& headers,
                                               double timeout) {
    // link_ is assigned last, so if the route or the link cannot be made the next call tries again
    // from the start.
    if (!link_) {
        route_ = current_host().route_url(url_);
        {
            std::lock_guard<std::mutex> lock(state_);
            selector_ = route_.selector;
        }
        link_ = make_link();
    }
    std::string selector = selector_;
    for (int hops = 0;; ++hops) {
        try {
            return link_->send(method, selector, body, headers, timeout);
        } catch (const HttpStatusError& e) {
            // Only 307 and 308 are followed, because they keep the method and body, which are sent
            // again unchanged. Any other 3xx goes to the caller as an error.
            if ((e.status != 307 && e.status != 308) || hops == kMaxRedirects) throw;
            std::optional<std::string> target = same_origin(e.location);
            // A target on another origin is not followed, so the headers, which may hold a token,
            // stay with the configured server. A redirect to the same selector would just loop.
            if (!target || *target == selector) throw;
            selector = *target;
            std::lock_guard<std::mutex> lock(state_);
            // The new selector is kept, so later requests, the listener and relative URLs start
            // from it rather than being redirected again.
            selector_ = selector;
        }
    }
}

// Asks auth_ for a token; status 0 with an empty challenge means that nothing has been refused
// yet. False means there is none to offer, and the old token stays. Callers must have checked that
// auth_ is set.
bool HttpTransport::renew_token(int status, const std::string& challenge) {
    std::optional<std::string> token = auth_->token(url_, status, challenge);
    if (!token) return false;
    for (unsigned char c : *token)
        if (c == '\r' || c == '\n' || c == '\0')
            throw std::runtime_error("the token from auth is not a valid header value");
    // Locked only after auth_ has answered, so a slow answer does not hold up the listener in
    // post_headers().
    std::lock_guard<std::mutex> lock(state_);
    token_ = std::move(token);
    return true;
}

json HttpTransport::request(const std::string& method, const json& params, int id) {
    json message = jsonrpc_message(method, params, &id);
    bool had_session;
    {
        std::lock_guard<std::mutex> lock(state_);
        // Read before sending, because post() may store a session id from the reply; a 404 means a
        // lost session only if there was one beforehand.
        had_session = !session_id_.empty();
    }
    try {
        if (!endpoint_.empty()) return legacy_request(message, id);
        try {
            return post(message, &id);
        } catch (const std::exception& e) {
            // A server that refuses the first message may speak the older transport.
            int status = http_status(e);
            // link_ is null when no connection could be prepared, and then there is no server to
            // try the older transport on.
            bool first = method == "initialize" && !had_session && link_;
            if (!first || (status != 400 && status != 404 && status != 405)) throw;
            std::exception_ptr refusal = std::current_exception();
            try {
                // On success this sets endpoint_, so the same message is sent again the older way
                // below and later requests go there directly.
                open_event_stream();
            } catch (const std::exception&) {
                std::rethrow_exception(refusal);  // not that either: the first refusal says most
            }
        }
        // Reached only after open_event_stream succeeded; its failure rethrows the first refusal
        // to the handlers below.
        return legacy_request(message, id);
    } catch (const McpAuthRequired&) {
        throw;
    } catch (const McpAuthFailed&) {
        throw;
    } catch (const std::exception& e) {
        // The prefix goes into the new text only. The checks below use e itself, since is_time_out
        // matches the start of the unprefixed message.
        std::string text = std::string("MCP HTTP error: ") + e.what();
        if (had_session && endpoint_.empty() && (http_status(e) == 404 || names_the_session(e))) {
            // The server no longer knows the session: the client starts a new one.
            std::lock_guard<std::mutex> lock(state_);
            // With both values gone, the next "initialize" carries no stale headers and counts as
            // a first message again.
            session_id_.clear();
            protocol_version_.clear();
            throw McpSessionLost(text);
        }
        if (is_time_out(e.what())) throw McpTimeout(text);
        throw std::runtime_error(text);
    }
}

// The listener starts only after "notifications/initialized" has been sent, when the link exists
// and any session id is stored. The older transport already has its event stream open and needs no
// listener.
void HttpTransport::notify(const std::string& method, const json& params) {
    answer(jsonrpc_message(method, params, nullptr));
    if (method == "notifications/initialized" && endpoint_.empty()) start_listening();
}

void HttpTransport::answer(const json& message) {
    // Nothing is read back, and a failure is ignored; only Ctrl-C gets through.
    try {
        // Also runs in the middle of read_stream and legacy_request to reply to the server's
        // requests. Neither branch waits for a matching message, so it cannot consume events that
        // the outer request is waiting for.
        if (endpoint_.empty())
            post(message, nullptr);
        else
            legacy_post(message);
    } catch (const std::exception&) {
    }
}

// Call with state_ held, as token_ is read here. It must not lock by itself: post_headers()
// already holds the mutex, which is not recursive.
HeaderList HttpTransport::own_headers() {
    HeaderList headers = headers_;
    if (token_) headers.emplace_back("Authorization", "Bearer " + *token_);
    return headers;
}

HeaderList HttpTransport::post_headers() {
    std::lock_guard<std::mutex> lock(state_);
    // Keep these two first and in this number: the destructor, read_stream and listen erase the
    // first two entries for exchanges without a body.
    HeaderList headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
    if (!session_id_.empty()) headers.emplace_back("Mcp-Session-Id", session_id_);
    if (!protocol_version_.empty()) headers.emplace_back("MCP-Protocol-Version", protocol_version_);
    HeaderList own = own_headers();
    headers.insert(headers.end(), own.begin(), own.end());
    return headers;
}

json HttpTransport::post(const json& message, const int* id) {
    // Started before the token is asked for, so that time counts against the deadline of the event
    // stream. Each send still gets the whole of timeout_.
    double deadline = sys::monotonic_now() + timeout_;
    if (auth_ && !token_asked_) {
        // Set before the call, so auth_ is asked up front once even if it throws or has no token;
        // a later 401 can still ask.
        token_asked_ = true;
        renew_token(0, "");
    }
    std::unique_ptr<HttpReply> reply;
    // At most three sends result: one refused with 401, one with 403 for lack of scope, and a last
    // one whose refusal goes to the caller.
    bool renewed = false, widened = false;  // one new token per kind of refusal
    for (;;) {
        try {
            // The headers are built anew on each pass, which is how a renewed token gets into the
            // next try.
            reply = send("POST", message.dump(), post_headers(), timeout_);
            break;
        } catch (const HttpStatusError& e) {
            if (e.status == 401) {
                if (auth_ && !renewed && renew_token(401, e.challenge)) {
                    renewed = true;
                    continue;
                }
                std::optional<std::string> challenge;
                if (!e.challenge.empty()) challenge = e.challenge;
                throw McpAuthRequired("MCP server " + name_ + " requires authorization (HTTP 401)", challenge);
            }
            // An ordinary 403 is passed on; only one whose challenge has
            // error="insufficient_scope" is worth asking for a wider token.
            bool scope = e.status == 403 && challenge_param(e.challenge, "error") == "insufficient_scope";
            if (scope && auth_ && !widened && renew_token(403, e.challenge)) {
                widened = true;
                continue;
            }
            throw;
        }
    }
    HttpReply& response = *reply;
    std::string session = response.header("Mcp-Session-Id");
    if (!session.empty()) {
        std::lock_guard<std::mutex> lock(state_);
        // Stored before the body is read, so that replies sent while the stream is still running
        // already carry the session id.
        session_id_ = session;
    }
    bool stream = is_event_stream(response.header("Content-Type"));
    if (!id) {
        // Nothing to wait for. A short body is read so that the connection can be kept.
        if (!stream) response.read_some();
        return json::object();
    }
    if (!stream) {
        std::string body;
        // An empty chunk marks the end of the body. The size is checked after each chunk, so a
        // body is given up soon after it passes the limit.
        for (std::string chunk; !(chunk = response.read_some()).empty();) {
            body += chunk;
            if (body.size() > kMaxMessageBytes)
                throw std::runtime_error("response body longer than " + std::to_string(kMaxMessageBytes) + " bytes");
        }
        std::string bad = utf8_error_text(body);
        if (!bad.empty()) throw std::runtime_error("UnicodeDecodeError: " + bad);
        // An accepted request with no body yields an empty object rather than a parse error.
        if (body.empty()) return json::object();
        return parse_server_message(body);
    }
    return read_stream(std::move(reply), *id, deadline);
}

json HttpTransport::read_stream(std::unique_ptr<HttpReply> reply, int id, double deadline) {
    // The server may send its own notifications and requests before the response;
    // take the message that answers this request.
    EventStreamParser parser;
    std::vector<std::string> events;
    const double start = deadline - timeout_;  // each progress report moves the deadline on
    for (int resumes = 0;; ++resumes) {
        // The size limit applies to each connection, so a resumed stream starts again from zero.
        std::size_t total = 0;
        std::exception_ptr dropped;
        for (bool end = false; !end;) {
            std::string chunk;
            try {
                chunk = reply->read_some();
            } catch (const std::runtime_error& e) {
                // A time-out ends the request, whereas another break is kept in dropped: chunk
                // stays empty, the loop ends as if the stream had closed, and the events already
                // received are still handled first.
                if (is_time_out(e.what())) throw;
                dropped = std::current_exception();
            }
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
                switch (classify_incoming(incoming, id)) {
                    case Incoming::Response: reply->finish_if_ready(); return incoming;
                    case Incoming::ServerRequest: answer(answer_server_request(incoming)); break;
                    case Incoming::Other: note(incoming); break;
                }
            }
            events.clear();
            double moved = response_deadline(start, timeout_);
            // The deadline only ever moves later, and the reply must be told or its own reads
            // would still stop at the old time.
            if (moved > deadline) {
                deadline = moved;
                reply->extend_deadline(deadline);
            }
            // Checked after the events are handled, so a response in the last chunk is returned
            // even if it came late. is_time_out recognises the "timed out after " wording, which
            // makes this an McpTimeout.
            if (!end && sys::monotonic_now() > deadline)
                throw std::runtime_error("timed out after " + timeout_text(start, timeout_));
        }

        // The stream ended or broke before the response: a stream whose events have ids
        // is taken up again where it stopped, after the delay the server asked for.
        std::string last = parser.last_event_id();
        long retry = parser.retry_ms();
        // A retry of 500 ms waits 0.5 s; a negative value means none was given, and 1 s is used.
        double resume_at = sys::monotonic_now() + (retry >= 0 ? static_cast<double>(retry) / 1000.0 : 1.0);
        // Without an event id the server cannot tell where to continue, and a wait that reaches
        // the deadline leaves no time for an answer. The original break is reported if there was
        // one.
        if (last.empty() || resumes == kMaxResumes || resume_at >= deadline) {
            if (dropped) std::rethrow_exception(dropped);
            throw std::runtime_error("the event stream ended without a response to request " + std::to_string(id));
        }
        reply.reset();
        sys::wait_any(nullptr, 0, resume_at, host_wait_hooks(true));
        HeaderList headers = post_headers();
        headers.erase(headers.begin(), headers.begin() + 2);
        headers.insert(headers.begin(), {{"Accept", "text/event-stream"}, {"Last-Event-ID", last}});
        // The new exchange gets only the time left: with 30 s allowed and 12 s gone, 18 s.
        reply = send("GET", "", headers, deadline - sys::monotonic_now());
        if (!is_event_stream(reply->header("Content-Type")))
            throw std::runtime_error("the server's answer to resuming its event stream is not an event stream");
        parser = EventStreamParser();
        // A fresh parser drops any half-read event, but the id and delay are carried over so that
        // another break before a new id can still be resumed.
        parser.resume_from(last, retry);
    }
}

// ---- the GET stream ----

void HttpTransport::start_listening() {
    // Does nothing if a listener is running. Requiring link_ ensures that route_ is filled in for
    // the thread's make_link().
    if (listener_.joinable() || !link_ || getpid() != owner_) return;
    stop_ = false;
    listener_ = std::thread([this] { listen(); });
}

void HttpTransport::stop_listening() {
    // Set before joining: listen() leaves its loop and its waits when it sees this flag, so the
    // join can end.
    stop_ = true;
    if (!listener_.joinable()) return;
    if (getpid() != owner_) {
        // A forked copy has no such thread.
        try {
            // A std::thread still joinable when destroyed ends the process, and joining would wait
            // for a thread that does not exist here.
            listener_.detach();
        } catch (...) {
        }
        return;
    }
    listener_.join();
}

void HttpTransport::take_unasked(const json& message, HttpLink& link) {
    switch (classify_incoming(message, -1)) {
        case Incoming::ServerRequest: {
            std::string selector;
            {
                std::lock_guard<std::mutex> lock(state_);
                selector = selector_;
            }
            // Uses the listener's own link, leaving link_ to the requesting thread. Redirects are
            // not followed on this path.
            std::unique_ptr<HttpReply> reply =
                link.send("POST", selector, answer_server_request(message).dump(), post_headers(), timeout_);
            while (!reply->read_some().empty()) {
            }
            break;
        }
        case Incoming::Other:
            // Only the list change: progress and log lines are the running call's, heard on
            // its own thread, and their listener may call into the interpreter.
            if (message.is_object() && message.value("method", json()) == "notifications/tools/list_changed")
                tools_changed = true;
            break;
        case Incoming::Response: break;  // an error the server could not tie to a request
    }
}

void HttpTransport::listen() {
    // Never touches the interpreter. Stopping it reads as Ctrl-C to its waits.
    WorkerThread worker(stop_, 1);
    try {
        std::unique_ptr<HttpLink> link = make_link();
        // The last id and delay live outside the loop, so a new connection takes up where the
        // previous one stopped.
        std::string last;
        long retry = -1;
        int failures = 0;
        while (!stop_) {
            try {
                // Built on each attempt, so a token or session id that the requesting thread has
                // renewed is picked up here.
                HeaderList headers = post_headers();
                headers.erase(headers.begin(), headers.begin() + 2);
                headers.insert(headers.begin(), HeaderList::value_type("Accept", "text/event-stream"));
                if (!last.empty()) headers.insert(headers.begin() + 1, HeaderList::value_type("Last-Event-ID", last));
                std::string selector;
                {
                    std::lock_guard<std::mutex> lock(state_);
                    selector = selector_;
                }
                std::unique_ptr<HttpReply> reply = link->send("GET", selector, "", headers, timeout_);
                if (!is_event_stream(reply->header("Content-Type"))) return;  // no stream offered here
                failures = 0;
                // timeout_ covers opening the stream; after that it may stay silent for any length
                // of time.
                reply->extend_deadline(sys::kNoDeadline);
                EventStreamParser parser;
                parser.resume_from(last, retry);
                std::vector<std::string> events;
                for (bool end = false; !end;) {
                    std::string chunk = reply->read_some();
                    end = chunk.empty();
                    if (end)
                        parser.finish(events);
                    else
                        parser.feed(chunk, events);
                    // Saved after each chunk, before its events are handled, because the next read
                    // may throw and take the parser with it.
                    last = parser.last_event_id();
                    retry = parser.retry_ms();
                    for (const std::string& data : events) {
                        if (blank(data)) continue;
                        try {
                            take_unasked(parse_server_message(data), *link);
                        } catch (const std::runtime_error&) {
                            // A message not understood, or an answer that did not go: passed over.
                        }
                    }
                    events.clear();
                }
            } catch (const HttpStatusError& e) {
                // Not offered (405), or not to this client: a refusal other than a lost session
                // (404, kept until the session is renewed) or a busy server is final.
                if (e.status >= 400 && e.status < 500 && e.status != 404 && e.status != 408 && e.status != 429) return;
                ++failures;
            } catch (const std::runtime_error&) {
                ++failures;
            }
            // Dropped: open it again after the server's delay, longer after each failure in a row.
            double wait = retry >= 0 ? static_cast<double>(retry) / 1000.0 : 1.0;
            // Failures 1 to 5 in a row wait at least 1, 2, 4, 8 and 16 s, and from the sixth on 30
            // s. A longer delay from the server wins, and a stream that opens sets the count back
            // to 0.
            if (failures > 0) wait = std::max(wait, std::min(30.0, 0.5 * (1 << std::min(failures, 6))));
            sys::wait_any(nullptr, 0, sys::monotonic_now() + wait, host_wait_hooks(false));
        }
    } catch (const Interrupted&) {
    } catch (...) {
        // Nothing may leave the thread; the requests' own streams still carry what they need.
    }
}

// ---- the older HTTP+SSE transport ----

std::optional<std::string> HttpTransport::same_origin(const std::string& url) const {
    // "name:80" is "name" for http, as "name:443" is for https.
    auto host_key = [&](const std::string& scheme, std::string host) {
        host = http_lower(std::move(host));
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
        std::string scheme = http_lower(path.substr(0, scheme_end));
        std::string rest = path.substr(scheme_end + 3);
        std::size_t slash = rest.find_first_of("/?");
        std::string host = rest.substr(0, slash);
        if (scheme != route_.scheme || host_key(scheme, host) != host_key(route_.scheme, route_.host)) return std::nullopt;
        path = slash == std::string::npos ? "/" : rest.substr(slash);
        if (path.front() == '?') path.insert(0, "/");
        return path;
    }
    if (path.empty() || path.front() == '/') return path.empty() ? selector_ : path;
    // A relative path replaces what follows the last slash, with the query left out: "messages"
    // against "/mcp/sse?a=1" gives "/mcp/messages".
    std::string base = selector_;
    base = base.substr(0, base.find('?'));
    return base.substr(0, base.rfind('/') + 1) + path;
}

// Opens the older transport's lasting stream and learns where to post. endpoint_ is set last, so
// after a failure at any step it stays empty and the transport does not switch over.
void HttpTransport::open_event_stream() {
    double deadline = sys::monotonic_now() + timeout_;
    // A link of its own, because this exchange stays open while link_ posts the messages.
    stream_link_ = make_link();
    HeaderList headers = {{"Accept", "text/event-stream"}};
    {
        std::lock_guard<std::mutex> lock(state_);
        HeaderList own = own_headers();
        headers.insert(headers.end(), own.begin(), own.end());
    }
    stream_ = stream_link_->send("GET", selector_, "", headers, timeout_);
    if (!is_event_stream(stream_->header("Content-Type")))
        throw std::runtime_error("the server's GET answer is not an event stream");
    // The first event names where messages go.
    std::string endpoint;
    while (blank(endpoint)) endpoint = next_event(deadline);
    // The loop above ended on text that is not blank, so both searches find a character and the
    // trimmed range is valid.
    std::size_t start = endpoint.find_first_not_of(" \t\r\n");
    std::optional<std::string> target = same_origin(endpoint.substr(start, endpoint.find_last_not_of(" \t\r\n") + 1 - start));
    if (!target) throw std::runtime_error("the server's message endpoint is on another origin");
    endpoint_ = *target;
}

// Returns the oldest event not yet taken. A chunk may hold several events or part of one, so the
// queue and the parser are members and keep the remainder for the next call.
std::string HttpTransport::next_event(double deadline) {
    std::vector<std::string> events;
    while (stream_events_.empty()) {
        if (sys::monotonic_now() > deadline)
            throw std::runtime_error("timed out after " + seconds_text(timeout_) + " seconds waiting for a response");
        // The stream outlives single requests, so each caller's deadline has to replace the one
        // left by the call before.
        stream_->extend_deadline(deadline);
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

// Any failure, including a status outside 2xx, is thrown to the caller; answer() drops it, while
// legacy_request passes it on.
void HttpTransport::legacy_post(const json& message) {
    HeaderList headers = {{"Content-Type", "application/json"}};
    {
        std::lock_guard<std::mutex> lock(state_);
        HeaderList own = own_headers();
        headers.insert(headers.end(), own.begin(), own.end());
    }
    std::unique_ptr<HttpReply> reply = link_->send("POST", endpoint_, message.dump(), headers, timeout_);
    while (!reply->read_some().empty()) {
    }  // "Accepted": the answer comes on the event stream
}

json HttpTransport::legacy_request(const json& message, int id) {
    // Covers both the post and the wait for the answer. It is fixed here: progress reports do not
    // move it as they do in read_stream.
    double deadline = sys::monotonic_now() + timeout_;
    legacy_post(message);
    for (;;) {
        std::string data = next_event(deadline);
        if (blank(data)) continue;
        json incoming = parse_server_message(data);
        switch (classify_incoming(incoming, id)) {
            case Incoming::Response: return incoming;
            // The reply is only posted and reads nothing from the event stream, so the response
            // awaited here stays in the queue.
            case Incoming::ServerRequest: answer(answer_server_request(incoming)); break;
            case Incoming::Other: note(incoming); break;
        }
    }
}

}  // namespace quorvel
