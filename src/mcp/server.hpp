#pragma once
#include <memory>
#include <string>
#include <vector>

#include "engine/json.hpp"
#include "engine/tool.hpp"
#include "mcp/client.hpp"

namespace quorvel {

// One tool of an MCP server; a failed call is an error result "Error (MCP): ...".
class McpTool final : public Tool {
public:
    McpTool(std::shared_ptr<McpClient> client, std::string name, std::string listed_name, std::string description,
            json input_schema)
        : client_(std::move(client)),
          name_(std::move(name)),
          listed_name_(std::move(listed_name)),
          description_(std::move(description)),
          input_schema_(std::move(input_schema)) {}

    ToolKind kind() const override { return ToolKind::Mcp; }
    std::string name() override { return name_; }
    json schema() override;
    std::optional<ToolOutcome> invoke(const ToolCall& call) override;

private:
    std::shared_ptr<McpClient> client_;  // shared by the server's tools; a running call keeps it
    std::string name_;                   // the prefix, then the listed name
    std::string listed_name_;            // the server's name for it
    std::string description_;
    json input_schema_;
};

// One MCP server as a source of tools: its connection and the tools it lists now.
// The connection closes (a spawned server is ended) when the server and every one
// of its tools are gone.
class McpServer final : public ToolSource {
public:
    // Connects, agrees on the protocol and lists the tools; throws when any of it fails.
    McpServer(std::string name, std::string prefix, std::unique_ptr<McpTransport> transport);

    ToolKind kind() const override { return ToolKind::Mcp; }
    const std::string& name() const override { return name_; }
    // The tools as listed now: first the list is taken again if the server said it
    // changed (when that fails, the earlier list stays).
    std::vector<std::shared_ptr<Tool>> tools() override;
    // Lists the tools again. On failure the earlier list stays and the error is thrown.
    void refresh();

private:
    std::string name_;
    std::string prefix_;
    std::shared_ptr<McpClient> client_;
    std::vector<std::shared_ptr<Tool>> tools_;
};

}  // namespace quorvel
