#include "mcp/client.hpp"

#include <cstdint>
#include <cstdio>
#include <set>
#include <stdexcept>

#include "engine/errors.hpp"
#include "engine/utf8.hpp"
#include "mcp/content.hpp"

namespace quorvel {

json jsonrpc_message(const std::string& method, const json& params, const int* id) {
    json msg = json::object();
    msg["jsonrpc"] = "2.0";
    if (id) msg["id"] = *id;
    msg["method"] = method;
    bool empty = params.is_null() || ((params.is_object() || params.is_array()) && params.empty());
    if (!empty) msg["params"] = params;
    return msg;
}

void McpTransport::note(const json& message) {
    if (!message.is_object()) return;
    auto method = message.find("method");
    if (method != message.end() && *method == "notifications/tools/list_changed") tools_changed = true;
}

bool mcp_version_supported(std::string_view version) {
    for (const char* known : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"})
        if (version == known) return true;
    return false;
}

namespace {

bool has_error(const json& response) { return response.is_object() && response.contains("error"); }

// The response's result member when it has one.
const json* result_of(const json& response) {
    if (!response.is_object()) return nullptr;
    auto found = response.find("result");
    return found == response.end() ? nullptr : &*found;
}

constexpr int kMaxListPages = 1000;

}  // namespace

json McpClient::request(const std::string& method, const json& params) {
    try {
        return send(method, params);
    } catch (const McpSessionLost&) {
        if (method == "initialize") throw;
        initialize();
        return send(method, params);  // lost again: the error stands
    }
}

json McpClient::send(const std::string& method, const json& params) {
    int id = next_id++;
    try {
        return transport->request(method, params, id);
    } catch (const McpTimeout&) {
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
        version = answered.is_string() ? answered.get<std::string>() : answered.dump();
        if (!answered.is_string() || !mcp_version_supported(version))
            throw std::runtime_error("MCP initialize error: unsupported protocol version \"" + version +
                                     "\" in the server's answer to this client's \"" + kMcpProtocolVersion + "\"");
    }
    protocol_version = version;
    transport->set_protocol_version(version);
    transport->notify("notifications/initialized", json::object());
}

std::vector<json> McpClient::list_tools() {
    transport->tools_changed = false;  // a change announced from now on needs another listing
    std::vector<json> tools;
    json cursor;
    std::set<std::string> seen;
    for (int page = 0;; ++page) {
        if (page == kMaxListPages)
            throw std::runtime_error("MCP tools/list error: more than " + std::to_string(kMaxListPages) + " pages");
        json params = json::object();
        if (!cursor.is_null()) params["cursor"] = cursor;
        json listed = request("tools/list", params);
        if (has_error(listed)) throw std::runtime_error("MCP tools/list error: " + listed["error"].dump());

        const json* result = result_of(listed);
        if (!result || !result->is_object()) return tools;
        auto found = result->find("tools");
        if (found != result->end() && !found->is_null()) {
            if (found->is_array() || found->is_object()) {
                for (const json& entry : *found) tools.push_back(entry);
            } else {
                tools.push_back(*found);
            }
        }
        auto next = result->find("nextCursor");
        if (next == result->end() || next->is_null() || (next->is_string() && next->get_ref<const std::string&>().empty()))
            return tools;
        std::string key = next->dump();
        if (!seen.insert(key).second)
            throw std::runtime_error("MCP tools/list error: the server repeated the cursor " +
                                     std::string(utf8_head(key, 200)));
        cursor = *next;
    }
}

std::string call_mcp_tool(McpClient& client, const std::string& name, const json& input) {
    json params = {{"arguments", input}, {"name", name}};
    json response = client.request("tools/call", params);
    if (has_error(response)) throw std::runtime_error("MCP tools/call error: " + response["error"].dump());

    const json* found = result_of(response);
    json result = found ? *found : json::object();
    std::string text = mcp_result_text(result);
    if (result.is_object()) {
        auto flag = result.find("isError");
        if (flag != result.end() && flag->is_boolean() && flag->get<bool>()) throw std::runtime_error(text);
    }
    return text;
}

json parse_server_message(std::string_view text) {
    // Depth scan first: the parser itself copes, but everything after it recurses.
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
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
            --depth;
        }
    }
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        throw std::runtime_error(e.what());
    }
}

namespace {

bool id_equals(const json& value, int id) {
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
    if (method != message.end()) return has_id ? Incoming::ServerRequest : Incoming::Other;
    if (has_id) return id_equals(*found_id, id) ? Incoming::Response : Incoming::Other;
    // An error without an id: the server could not read the request it answers.
    return message.contains("error") ? Incoming::Response : Incoming::Other;
}

json answer_server_request(const json& request) {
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
    std::snprintf(buf, sizeof buf, "%g", seconds);
    return buf;
}

}  // namespace quorvel
