#include "mcp/server.hpp"

#include <stdexcept>

#include "engine/errors.hpp"

namespace quorvel {
namespace {

json default_input_schema() {
    return json{{"properties", json::object()}, {"required", json::array()}, {"type", "object"}};
}

}  // namespace

json McpTool::schema() {
    return json{{"description", description_}, {"input_schema", input_schema_}, {"name", name_}};
}

std::optional<ToolOutcome> McpTool::invoke(const ToolCall& call) {
    try {
        return ToolOutcome{call_mcp_tool(*client_, listed_name_, call.input), false};
    } catch (const Interrupted&) {
        throw;
    } catch (const std::exception& e) {
        return ToolOutcome{std::string("Error (MCP): ") + e.what(), true};
    }
}

McpServer::McpServer(std::string name, std::string prefix, std::unique_ptr<McpTransport> transport)
    : name_(std::move(name)), prefix_(std::move(prefix)), client_(std::make_shared<McpClient>(std::move(transport))) {
    client_->transport->start();
    client_->initialize();
    refresh();
}

void McpServer::refresh() {
    std::vector<std::shared_ptr<Tool>> tools;
    for (const json& listed : client_->list_tools()) {
        // A listed tool that is not an object fails here with the JSON library's text.
        std::string listed_name = listed.value("name", std::string());
        std::string description = listed.value("description", std::string());
        auto schema = listed.find("inputSchema");
        tools.push_back(std::make_shared<McpTool>(client_, prefix_ + listed_name, listed_name, std::move(description),
                                                  schema != listed.end() ? *schema : default_input_schema()));
    }
    tools_ = std::move(tools);
}

std::vector<std::shared_ptr<Tool>> McpServer::tools() {
    client_->transport->poll();
    if (client_->transport->tools_changed) {
        try {
            refresh();
        } catch (const std::exception&) {
            // The earlier list stays; a call of a tool that went away fails on its own.
        }
    }
    return tools_;
}

}  // namespace quorvel
