#pragma once
#include <memory>
#include <string>
#include <vector>

#include "engine/json.hpp"
#include "mcp/client.hpp"

namespace quorvel {

// One tool as a server lists it.
struct McpToolEntry {
    std::string name;         // the engine's name for it: the prefix, then the listed name
    std::string listed_name;  // the server's name for it
    std::string description;
    json input_schema;

    json schema() const;
};

// One MCP server the engine offers tools of: its connection and the tools it lists
// now. Destroying it closes the connection (a spawned server is ended).
class McpServer {
public:
    // Connects, agrees on the protocol and lists the tools; throws when any of it fails.
    McpServer(std::string name, std::string prefix, std::unique_ptr<McpTransport> transport);

    const std::string& name() const { return name_; }
    const std::vector<McpToolEntry>& tools() const { return tools_; }
    const McpToolEntry* find(const std::string& name) const;

    // Lists the tools again. On failure the earlier list stays and the error is thrown.
    void refresh();
    // Lists the tools again if the server said they changed since the last listing;
    // when that fails, the earlier list stays.
    void sync();
    // One call of a tool of this server; throws on failure.
    std::string call(const McpToolEntry& tool, const json& input);

private:
    std::string name_;
    std::string prefix_;
    McpClient client_;
    std::vector<McpToolEntry> tools_;
};

}  // namespace quorvel
