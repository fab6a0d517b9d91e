/*
 * Speaks the client side of MCP over a transport: the handshake, paged listings, tool calls and
 * resource reads, plus the sorting of what a server sends. Requests pass through
 * McpClient::request(), which repeats one after a lost session, to send(), which holds the
 * client's mutex for the exchange. When progress is wanted, send() has the transport watch a token
 * equal to the request id; note() matches notifications against it and records the time from which
 * response_deadline() extends the wait. The handshake has to succeed before its version,
 * capabilities and instructions are stored.
 */
#include "mcp/client.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <stdexcept>

#include "engine/errors.hpp"
#include "engine/utf8.hpp"
#include "mcp/content.hpp"
#include "sys/clock.hpp"

namespace quorvel {

// A null id pointer makes a notification. Params that are null, {} or [] are left out of the
// message.
json jsonrpc_message(const std::string& method, const json& params, const int* id) {
    json msg = json::object();
    msg["jsonrpc"] = "2.0";
    if (id) msg["id"] = *id;
    msg["method"] = method;
    bool empty = params.is_null() || ((params.is_object() || params.is_array()) && params.empty());
    if (!empty) msg["params"] = params;
    return msg;
}

namespace {

// The longest message of a progress report or log line passed on.
constexpr std::size_t kMaxReportBytes = 4096;

std::string report_text(const json& value) {
    // Values other than strings are passed on as compact JSON; bytes that are not UTF-8 are
    // replaced there, where a strict dump would throw.
    std::string text = value.is_string() ? value.get<std::string>()
                                         : value.dump(-1, ' ', false, json::error_handler_t::replace);
    return std::string(utf8_head(text, kMaxReportBytes));
}

}  // namespace

void McpTransport::note(const json& message) {
    if (!message.is_object()) return;
    auto method = message.find("method");
    if (method == message.end() || !method->is_string()) return;
    const std::string& name = method->get_ref<const std::string&>();
    // Handled before the token check below, so a changed list is noticed even while no request is
    // being watched.
    if (name == "notifications/tools/list_changed") {
        tools_changed = true;
        return;
    }
    auto params = message.find("params");
    if (token_.is_null() || params == message.end() || !params->is_object()) return;
    McpProgress report;
    if (name == "notifications/progress") {
        auto token = params->find("progressToken");
        auto progress = params->find("progress");
        // Another request's, an earlier one's, or one without a number: nothing to do.
        if (token == params->end() || *token != token_ || progress == params->end() || !progress->is_number()) return;
        // Pushes the deadline of the running request back. Log lines leave this time alone, so a
        // server that merely logs still times out.
        progress_at_ = sys::monotonic_now();
        report.progress = progress->get<double>();
        auto total = params->find("total");
        if (total != params->end() && total->is_number()) report.total = total->get<double>();
        auto text = params->find("message");
        if (text != params->end() && text->is_string()) report.message = report_text(*text);
    } else if (name == "notifications/message") {
        // Level "warning" with data "disk low" is reported as "warning: disk low"; without a
        // string level the text stands alone.
        auto data = params->find("data");
        auto level = params->find("level");
        std::string text = data == params->end() ? std::string() : report_text(*data);
        report.message = level != params->end() && level->is_string()
                             ? std::string(utf8_head(level->get_ref<const std::string&>(), 32)) + ": " + text
                             : text;
    } else {
        return;
    }
    // The listener may be empty: the progress time has been recorded above all the same.
    if (listener_) listener_(report);
}

void McpTransport::watch(json token, double max_timeout, McpProgressListener listener) {
    token_ = std::move(token);
    max_timeout_ = max_timeout;
    listener_ = std::move(listener);
    // Forgets progress of an earlier request, so the new one starts with its plain timeout.
    progress_at_ = 0;
}

void McpTransport::unwatch() noexcept {
    // With a null token note() drops progress and log lines until the next watch().
    token_ = nullptr;
    listener_ = nullptr;
    progress_at_ = 0;
}

// With start 100, timeout 30 and max_timeout 300, the deadline is 130 without progress, 150 after
// progress at 120, and 400 after progress at 390, where 420 would pass the limit. A max_timeout
// below the timeout does not shorten the wait.
double McpTransport::response_deadline(double start, double timeout) const {
    if (progress_at_ <= start) return start + timeout;
    return std::min(progress_at_ + timeout, start + std::max(timeout, max_timeout_));
}

// Follows the same cases as response_deadline() and must change with it. In the example there,
// progress at 120 gives "30 seconds without progress", progress at 390 names the max_timeout of
// 300.
std::string McpTransport::timeout_text(double start, double timeout) const {
    if (progress_at_ <= start) return seconds_text(timeout) + " seconds waiting for a response";
    if (progress_at_ + timeout >= start + std::max(timeout, max_timeout_))
        return "the max_timeout of " + seconds_text(std::max(timeout, max_timeout_)) +
               " seconds waiting for a response";
    return seconds_text(timeout) + " seconds without progress waiting for a response";
}

// Versions are compared whole, with no ordering by date: initialize() refuses an answer that is
// not listed here.
bool mcp_version_supported(std::string_view version) {
    for (const char* known : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"})
        if (version == known) return true;
    return false;
}

namespace {

bool has_error(const json& response) { return response.is_object() && response.contains("error"); }

// The response's result member when it has one.
const json* result_of(const json& response) {
    // The pointer leads into the response and is good only as long as that lives. A result that is
    // null still gives a pointer, so callers check the type as well.
    if (!response.is_object()) return nullptr;
    auto found = response.find("result");
    return found == response.end() ? nullptr : &*found;
}

// Bounds a server that keeps handing out fresh cursors, which the check for repeated ones in
// list_pages() cannot catch.
constexpr int kMaxListPages = 1000;
// Resources are listed for a person or an app, not to run anything: fewer pages will do.
constexpr int kMaxResourcePages = 100;

}  // namespace

json McpClient::request(const std::string& method, const json& params, const McpProgressListener* progress) {
    try {
        return send(method, params, progress);
    } catch (const McpSessionLost&) {
        // The handshake itself is not retried: initialize() comes back through here and would
        // recurse for as long as the session kept getting lost.
        if (method == "initialize") throw;
        // send() has unwound and released the mutex by now, so the handshake can take its own
        // turn.
        initialize();
        return send(method, params, progress);  // lost again: the error stands
    }
}

json McpClient::send(const std::string& method, const json& params, const McpProgressListener* progress) {
    std::unique_lock<std::mutex> turn(mutex_, std::try_to_lock);
    if (!turn.owns_lock()) {
        // Waiting for the turn without the interpreter lock: the holder may need it.
        BlockingWait unlocked;
        turn.lock();
    }
    // Taken while the turn is held, so two threads cannot draw the same id.
    int id = next_id++;
    json with_token;
    // Ends the watch on every way out. Declared after the lock, it is destroyed first, so the
    // watch is gone before another thread gets its turn.
    struct Unwatch {
        McpTransport* watched;
        ~Unwatch() {
            if (watched) watched->unwatch();
        }
    } unwatch{nullptr};
    if (progress) {
        with_token = params.is_object() ? params : json::object();
        // Replaces a _meta the params may already have; the caller's params stay untouched, as
        // this is a copy.
        with_token["_meta"] = {{"progressToken", id}};
        // The watch starts before the request goes out, so that even the first report finds its
        // token.
        transport->watch(id, max_timeout, *progress);
        unwatch.watched = transport.get();
    }
    try {
        return transport->request(method, progress ? with_token : params, id);
    } catch (const McpTimeout&) {
        // MCP does not let a client cancel its initialize request.
        if (method != "initialize") cancel(id, "the client timed out waiting for the response");
        throw;
    } catch (const Interrupted&) {
        if (method != "initialize") {
            InterruptAside aside;
            cancel(id, "the user interrupted the request");
        }
        throw;
    }
}

void McpClient::cancel(int id, const std::string& reason) noexcept {
    // Best effort: the request has failed already, whatever happens here.
    try {
        transport->notify("notifications/cancelled", {{"reason", reason}, {"requestId", id}});
    } catch (...) {
    }
}

void McpClient::initialize() {
    json params = {{"protocolVersion", kMcpProtocolVersion},
                   {"capabilities", json::object()},
                   {"clientInfo", {{"name", "quorvel"}, {"version", "0.1.0"}}}};
    json init = request("initialize", params);
    if (has_error(init)) throw std::runtime_error("MCP initialize error: " + init["error"].dump());

    // An answer without a version is taken as the oldest revision.
    std::string version = "2024-11-05";
    const json* result = result_of(init);
    if (result && result->is_object() && result->contains("protocolVersion")) {
        const json& answered = (*result)["protocolVersion"];
        // A version that is not a string is dumped just to be shown in the error: the number 3 is
        // refused as "3".
        version = answered.is_string() ? answered.get<std::string>() : answered.dump();
        if (!answered.is_string() || !mcp_version_supported(version))
            throw std::runtime_error("MCP initialize error: unsupported protocol version \"" + version +
                                     "\" in the server's answer to this client's \"" + kMcpProtocolVersion + "\"");
    }
    // Stored only after the checks above, so a refused handshake leaves the earlier values in
    // place.
    protocol_version = version;
    capabilities = json::object();
    instructions.clear();
    if (result && result->is_object()) {
        auto found = result->find("capabilities");
        if (found != result->end() && found->is_object()) capabilities = *found;
        found = result->find("instructions");
        if (found != result->end() && found->is_string())
            instructions = utf8_head(found->get_ref<const std::string&>(), kMaxInstructionsBytes);
    }
    // The transport learns the version before it sends the notification that completes the
    // handshake.
    transport->set_protocol_version(version);
    transport->notify("notifications/initialized", json::object());
}

std::vector<json> McpClient::list_tools() {
    transport->tools_changed = false;  // a change announced from now on needs another listing
    return list_pages("tools/list", "tools", kMaxListPages);
}

std::vector<json> McpClient::list_resources() {
    return list_pages("resources/list", "resources", kMaxResourcePages);
}

std::vector<json> McpClient::list_pages(const std::string& method, const char* key, int max_pages) {
    std::vector<json> entries;
    json cursor;
    std::set<std::string> seen;
    for (int page = 0;; ++page) {
        // With a limit of 100, pages 0 to 99 are read; a further cursor on the last of them
        // raises, and the entries gathered so far are lost.
        if (page == max_pages)
            throw std::runtime_error("MCP " + method + " error: more than " + std::to_string(max_pages) + " pages");
        json params = json::object();
        if (!cursor.is_null()) params["cursor"] = cursor;
        json listed = request(method, params);
        if (has_error(listed)) throw std::runtime_error("MCP " + method + " error: " + listed["error"].dump());

        const json* result = result_of(listed);
        // A response without a usable result ends the listing quietly with what earlier pages
        // gave.
        if (!result || !result->is_object()) return entries;
        auto found = result->find(key);
        if (found != result->end() && !found->is_null()) {
            // Iterating an object yields its values, so a keyed list gives the same entries as an
            // array; a lone scalar counts as one entry.
            if (found->is_array() || found->is_object()) {
                for (const json& entry : *found) entries.push_back(entry);
            } else {
                entries.push_back(*found);
            }
        }
        auto next = result->find("nextCursor");
        if (next == result->end() || next->is_null() || (next->is_string() && next->get_ref<const std::string&>().empty()))
            return entries;
        // The dumped form lets cursors of any JSON type be compared and keeps 1 apart from "1".
        std::string next_text = next->dump();
        if (!seen.insert(next_text).second)
            throw std::runtime_error("MCP " + method + " error: the server repeated the cursor " +
                                     std::string(utf8_head(next_text, 200)));
        cursor = *next;
    }
}

std::string call_mcp_tool(McpClient& client, const std::string& name, const json& input,
                          const McpProgressListener* progress) {
    json params = {{"arguments", input}, {"name", name}};
    static const McpProgressListener nobody;
    // Asks for progress although nobody listens, so that reports can still extend the deadline.
    // The empty listener is static because its address is passed on.
    if (!progress && client.ask_progress) progress = &nobody;
    json response = client.request("tools/call", params, progress);
    if (has_error(response)) throw std::runtime_error("MCP tools/call error: " + response["error"].dump());

    const json* found = result_of(response);
    json result = found ? *found : json::object();
    std::string text = mcp_result_text(result);
    if (result.is_object()) {
        auto flag = result.find("isError");
        // Only a boolean true marks a failure. The tool's own text is then thrown without the
        // prefix that protocol errors get above.
        if (flag != result.end() && flag->is_boolean() && flag->get<bool>()) throw std::runtime_error(text);
    }
    return text;
}

std::string read_mcp_resource(McpClient& client, const std::string& uri) {
    json response = client.request("resources/read", {{"uri", uri}});
    if (has_error(response)) throw std::runtime_error("MCP resources/read error: " + response["error"].dump());
    const json* found = result_of(response);
    // A missing result is read as an empty object.
    return mcp_resource_text(found ? *found : json::object());
}

json parse_server_message(std::string_view text) {
    // Depth scan first: the parser itself copes, but everything after it recurses.
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            // Exactly one character after a backslash is skipped, so an escaped quote does not end
            // the string, and brackets inside strings do not count.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxMessageDepth)
                throw std::runtime_error("message nested deeper than " + std::to_string(kMaxMessageDepth) + " levels");
        } else if (c == ']' || c == '}') {
            // Unmatched closers can take the depth below zero; the parser then rejects such text.
            --depth;
        }
    }
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        // Gives callers one exception type for text too deep and text malformed.
        throw std::runtime_error(e.what());
    }
}

namespace {

bool id_equals(const json& value, int id) {
    // Unsigned comes first because is_number_integer() holds for unsigned values too; the sign
    // check keeps a negative id from wrapping to a huge one. For id 7, both 7 and 7.0 match, the
    // string "7" does not.
    if (value.is_number_unsigned()) return id >= 0 && value.get<std::uint64_t>() == static_cast<std::uint64_t>(id);
    if (value.is_number_integer()) return value.get<std::int64_t>() == id;
    if (value.is_number_float()) return value.get<double>() == static_cast<double>(id);
    return false;
}

}  // namespace

Incoming classify_incoming(const json& message, int id) {
    if (!message.is_object()) return Incoming::Other;
    auto method = message.find("method");
    auto found_id = message.find("id");
    bool has_id = found_id != message.end() && !found_id->is_null();
    // A method decides before the id is compared: server requests have ids of their own, which may
    // equal ours.
    if (method != message.end()) return has_id ? Incoming::ServerRequest : Incoming::Other;
    // A late answer to a request given up earlier has another id and ends as Other.
    if (has_id) return id_equals(*found_id, id) ? Incoming::Response : Incoming::Other;
    // An error without an id: the server could not read the request it answers.
    return message.contains("error") ? Incoming::Response : Incoming::Other;
}

json answer_server_request(const json& request) {
    // The request must have both id and method, as classify_incoming() ensures for a
    // ServerRequest: reading an absent key of a const object is undefined.
    json answer = {{"id", request["id"]}, {"jsonrpc", "2.0"}};
    const json& method = request["method"];
    if (method.is_string() && method.get_ref<const std::string&>() == "ping")
        answer["result"] = json::object();
    else
        answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
    return answer;
}

std::string seconds_text(double seconds) {
    char buf[32];
    // Drops trailing zeros: 30.0 gives "30", 0.5 gives "0.5".
    std::snprintf(buf, sizeof buf, "%g", seconds);
    return buf;
}

}  // namespace quorvel
