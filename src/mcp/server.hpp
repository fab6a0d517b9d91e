#pragma once
#include <memory>
#include <string>
#include <vector>

#include "engine/json.hpp"
#include "engine/tool.hpp"
#include "mcp/client.hpp"

namespace quorvel {

// A tool an MCP server's connection provides; what mcp_tool_info shows of it.
class McpToolBase : public Tool {
public:
    ToolKind kind() const override { return ToolKind::Mcp; }
    // The server's name for the tool, its title, annotations and outputSchema (null when not given).
    virtual json info() const = 0;
};

// One tool of an MCP server; a failed call is an error result "Error (MCP): ...".
class McpTool final : public McpToolBase {
public:
    // `listed` is the tool's entry in tools/list: its title, annotations and outputSchema are kept.
    McpTool(std::shared_ptr<McpClient> client, std::string name, std::string listed_name, std::string description,
            json input_schema, const json& listed);

    std::string name() override { return name_; }
    json schema() override;
    std::optional<ToolOutcome> invoke(const ToolCall& call) override;
    bool read_only() override;
    json info() const override;

private:
    std::shared_ptr<McpClient> client_;  // shared by the server's tools; a running call keeps it
    std::string name_;                   // the prefix, then the listed name
    std::string listed_name_;            // the server's name for it
    std::string description_;
    json input_schema_;
    json title_, annotations_, output_schema_;  // as listed; null when absent
};

// read_resource(uri): one resources/read of a server that offers resources. It
// changes nothing, so read_only permission lets it run.
class McpResourceTool final : public McpToolBase {
public:
    McpResourceTool(std::shared_ptr<McpClient> client, std::string name, std::string server)
        : client_(std::move(client)), name_(std::move(name)), server_(std::move(server)) {}

    std::string name() override { return name_; }
    json schema() override;
    std::optional<ToolOutcome> invoke(const ToolCall& call) override;
    bool read_only() override { return true; }
    json info() const override;

private:
    std::shared_ptr<McpClient> client_;
    std::string name_;
    std::string server_;
};

// What add_mcp_server asks of a server beyond its connection.
struct McpServerOptions {
    double max_timeout = 0;      // how far progress may stretch a call's time-out
    bool ask_progress = false;   // every call asks for progress
    bool read_resource = false;  // a server that offers resources gets a read_resource tool
    bool instructions_in_prompt = false;
};

// One MCP server as a source of tools: its connection and the tools it lists now,
// with read_resource when it offers resources and that was asked for.
// The connection closes (a spawned server is ended) when the server and every one
// of its tools are gone.
class McpServer final : public ToolSource {
public:
    // Connects, agrees on the protocol and lists the tools; throws when any of it fails.
    McpServer(std::string name, std::string prefix, std::unique_ptr<McpTransport> transport,
              McpServerOptions options = {});

    ToolKind kind() const override { return ToolKind::Mcp; }
    const std::string& name() const override { return name_; }
    // The tools as listed now: first the list is taken again if the server said it
    // changed (when that fails, the earlier list stays).
    std::vector<std::shared_ptr<Tool>> tools() override;
    // Lists the tools again. On failure the earlier list stays and the error is thrown.
    void refresh();

    // The server's instructions from the handshake (empty when none).
    const std::string& instructions() const { return client_->instructions; }
    // Whether the server offers resources.
    bool has_resources() const;
    // Every resource the server lists, page after page.
    std::vector<json> resources() { return client_->list_resources(); }

    // The engine's system prompt carries the server's instructions.
    bool instructions_in_prompt() const { return options_.instructions_in_prompt; }

private:
    McpServerOptions options_;
    std::string name_;
    std::string prefix_;
    std::shared_ptr<McpClient> client_;
    std::vector<std::shared_ptr<Tool>> tools_;
};

}  // namespace quorvel
