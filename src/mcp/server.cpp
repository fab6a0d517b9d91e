#include "mcp/server.hpp"

#include <stdexcept>

namespace quorvel {
namespace {

json default_input_schema() {
    return json{{"properties", json::object()}, {"required", json::array()}, {"type", "object"}};
}

}  // namespace

json McpToolEntry::schema() const {
    return json{{"description", description}, {"input_schema", input_schema}, {"name", name}};
}

McpServer::McpServer(std::string name, std::string prefix, std::unique_ptr<McpTransport> transport)
    : name_(std::move(name)), prefix_(std::move(prefix)), client_(std::move(transport)) {
    client_.transport->start();
    client_.initialize();
    refresh();
}

const McpToolEntry* McpServer::find(const std::string& name) const {
    for (const auto& tool : tools_)
        if (tool.name == name) return &tool;
    return nullptr;
}

void McpServer::refresh() {
    std::vector<McpToolEntry> tools;
    for (const json& listed : client_.list_tools()) {
        McpToolEntry tool;
        // A listed tool that is not an object fails here with the JSON library's text.
        tool.listed_name = listed.value("name", std::string());
        tool.name = prefix_ + tool.listed_name;
        tool.description = listed.value("description", std::string());
        auto schema = listed.find("inputSchema");
        tool.input_schema = schema != listed.end() ? *schema : default_input_schema();
        tools.push_back(std::move(tool));
    }
    tools_ = std::move(tools);
}

void McpServer::sync() {
    client_.transport->poll();
    if (!client_.transport->tools_changed) return;
    try {
        refresh();
    } catch (const std::exception&) {
        // The earlier list stays; a call of a tool that went away fails on its own.
    }
}

std::string McpServer::call(const McpToolEntry& tool, const json& input) {
    return call_mcp_tool(client_, tool.listed_name, input);
}

}  // namespace quorvel
