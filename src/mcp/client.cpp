#include "mcp/client.hpp"

#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "engine/errors.hpp"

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

namespace {

bool has_error(const json& response) { return response.is_object() && response.contains("error"); }

json default_input_schema() {
    return json{{"properties", json::object()}, {"required", json::array()}, {"type", "object"}};
}

std::shared_ptr<McpTool> make_tool(const std::string& server_name, const std::shared_ptr<McpClient>& client,
                                   const json& listed) {
    auto tool = std::make_shared<McpTool>();
    tool->server_name = server_name;
    tool->tool_name = listed.value("name", std::string());
    tool->description = listed.value("description", std::string());
    auto schema = listed.find("inputSchema");
    tool->input_schema = schema != listed.end() ? *schema : default_input_schema();
    tool->client = client;
    return tool;
}

}  // namespace

std::vector<std::shared_ptr<McpTool>> connect_mcp_server(const std::string& server_name,
                                                         std::unique_ptr<McpTransport> transport) {
    // Any failure below releases the client, which closes the transport.
    auto client = std::make_shared<McpClient>(std::move(transport));
    client->transport->start();

    json init_params = {{"protocolVersion", "2024-11-05"},
                        {"capabilities", json::object()},
                        {"clientInfo", {{"name", "quorvel"}, {"version", "0.1.0"}}}};
    json init = client->request("initialize", init_params);
    if (has_error(init)) throw std::runtime_error("MCP initialize error: " + init["error"].dump());

    client->transport->notify("notifications/initialized", json::object());

    json listed = client->request("tools/list", json::object());
    if (has_error(listed)) throw std::runtime_error("MCP tools/list error: " + listed["error"].dump());

    std::vector<std::shared_ptr<McpTool>> tools;
    if (!listed.is_object()) return tools;
    auto result = listed.find("result");
    if (result == listed.end() || !result->is_object()) return tools;
    auto found = result->find("tools");
    if (found == result->end() || found->is_null()) return tools;
    if (found->is_array() || found->is_object()) {
        for (const json& entry : *found) tools.push_back(make_tool(server_name, client, entry));
    } else {
        tools.push_back(make_tool(server_name, client, *found));
    }
    return tools;
}

std::string call_mcp_tool(const McpTool& tool, const json& input) {
    json params = {{"arguments", input}, {"name", tool.tool_name}};
    json response = tool.client->request("tools/call", params);
    if (has_error(response)) throw std::runtime_error("MCP tools/call error: " + response["error"].dump());

    json result = json::object();
    if (response.is_object()) {
        auto found = response.find("result");
        if (found != response.end()) result = *found;
    }
    if (result.is_object()) {
        auto content = result.find("content");
        if (content != result.end() && content->is_array()) {
            std::string text;
            for (const json& block : *content) {
                if (block.value("type", std::string()) == "text") text += block.value("text", std::string());
            }
            if (!text.empty()) return text;
        }
    }
    return result.dump();
}

json McpTool::schema() {
    return json{{"description", description}, {"input_schema", input_schema}, {"name", tool_name}};
}

std::optional<ToolOutcome> McpTool::invoke(const ToolCall& call) {
    try {
        return ToolOutcome{call_mcp_tool(*this, call.input), false};
    } catch (const Interrupted&) {
        throw;
    } catch (const std::exception& e) {
        return ToolOutcome{std::string("Error (MCP): ") + e.what(), true};
    }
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
