/*
 * Presents what an MCP server offers as tools the engine can call. McpServer starts the transport,
 * does the handshake and lists the server's tools, wrapping each in an McpTool, with an
 * McpResourceTool added when resources can be read. All of them share one McpClient, which their
 * calls go through. Failures of a call come back as error outcomes, while an interrupt passes
 * through; a list that changes is fetched again when the tools are next asked for.
 */
#include "mcp/server.hpp"

#include <stdexcept>

#include "engine/errors.hpp"

namespace quorvel {
namespace {

// Stands in for a tool listed without an inputSchema: an object with no declared properties.
json default_input_schema() {
    return json{{"properties", json::object()}, {"required", json::array()}, {"type", "object"}};
}

}  // namespace

// Keeps two names. With the prefix "a_" a tool listed as "find" is known here as "a_find", but
// calls to the server must use "find".
McpTool::McpTool(std::shared_ptr<McpClient> client, std::string name, std::string listed_name,
                 std::string description, json input_schema, const json& listed)
    : client_(std::move(client)),
      name_(std::move(name)),
      listed_name_(std::move(listed_name)),
      description_(std::move(description)),
      input_schema_(std::move(input_schema)),
      title_(member_or_null(listed, "title")),
      annotations_(member_or_null(listed, "annotations")),
      output_schema_(member_or_null(listed, "outputSchema")) {
    // Older servers put the title among the annotations.
    if (!title_.is_string() && annotations_.is_object()) {
        // Only a string is taken over, and only when the listing has no title that is a string.
        auto title = annotations_.find("title");
        if (title != annotations_.end() && title->is_string()) title_ = *title;
    }
}

json McpTool::schema() {
    return json{{"description", description_}, {"input_schema", input_schema_}, {"name", name_}};
}

// The second field of the outcome marks an error. A failed call is reported that way and not
// thrown, so the caller gets the text as the tool's result.
std::optional<ToolOutcome> McpTool::invoke(const ToolCall& call) {
    try {
        if (!call.progress) return ToolOutcome{call_mcp_tool(*client_, listed_name_, call.input), false};
        // The listener holds call by reference, so it must not be used after this call returns.
        // Progress is reported under the prefixed name, the one schema() gives.
        McpProgressListener listener = [&](const McpProgress& report) {
            call.progress->report(call.id, name_, report.progress, report.total, report.message);
        };
        return ToolOutcome{call_mcp_tool(*client_, listed_name_, call.input, &listener), false};
    } catch (const Interrupted&) {
        throw;
    } catch (const std::exception& e) {
        return ToolOutcome{std::string("Error (MCP): ") + e.what(), true};
    }
}

// False unless the server says otherwise: a missing hint, or one that is not the boolean true,
// such as the string "true", does not count.
bool McpTool::read_only() {
    if (!annotations_.is_object()) return false;
    auto hint = annotations_.find("readOnlyHint");
    return hint != annotations_.end() && *hint == true;
}

// Gives the server's own name for the tool, without the prefix that schema() shows.
json McpTool::info() const {
    return json{{"name", listed_name_}, {"title", title_}, {"annotations", annotations_},
                {"outputSchema", output_schema_}};
}

json McpResourceTool::schema() {
    return json{{"description", "Read a resource of the MCP server '" + server_ +
                                    "' by its URI (as a resource or resource_link line names it)."},
                {"input_schema",
                 {{"properties", {{"uri", {{"description", "The resource's URI"}, {"type", "string"}}}}},
                  {"required", {"uri"}},
                  {"type", "object"}}},
                {"name", name_}};
}

std::optional<ToolOutcome> McpResourceTool::invoke(const ToolCall& call) {
    try {
        auto uri = call.input.is_object() ? call.input.find("uri") : call.input.end();
        // Arguments that do not fit throw inside the try, so they end as an error outcome like a
        // failed read, and the server is not asked.
        if (!call.input.is_object() || uri == call.input.end() || !uri->is_string())
            throw std::runtime_error("read_resource takes a uri, a string");
        return ToolOutcome{read_mcp_resource(*client_, uri->get<std::string>()), false};
    } catch (const Interrupted&) {
        throw;
    } catch (const std::exception& e) {
        return ToolOutcome{std::string("Error (MCP): ") + e.what(), true};
    }
}

json McpResourceTool::info() const {
    return json{{"name", "read_resource"}, {"title", "Read a resource"}, {"annotations", {{"readOnlyHint", true}}},
                {"outputSchema", nullptr}};
}

// The order matters: the limits are set before the first exchange, the transport starts before the
// handshake, and the tools are listed after it. A failure in any of these steps leaves the
// constructor as an exception.
McpServer::McpServer(std::string name, std::string prefix, std::unique_ptr<McpTransport> transport,
                     McpServerOptions options)
    : options_(options),
      name_(std::move(name)),
      prefix_(std::move(prefix)),
      client_(std::make_shared<McpClient>(std::move(transport))) {
    client_->max_timeout = options.max_timeout;
    client_->ask_progress = options.ask_progress;
    client_->transport->start();
    client_->initialize();
    refresh();
}

// Counts only when the server's capabilities hold "resources" as an object, which may be empty.
bool McpServer::has_resources() const {
    auto found = client_->capabilities.find("resources");
    return found != client_->capabilities.end() && found->is_object();
}

void McpServer::refresh() {
    // Built on the side and moved into tools_ at the very end, so a failure halfway leaves the
    // earlier list whole.
    std::vector<std::shared_ptr<Tool>> tools;
    bool listed_read_resource = false;
    for (const json& listed : client_->list_tools()) {
        // A listed tool that is not an object fails here with the JSON library's text.
        std::string listed_name = listed.value("name", std::string());
        std::string description = listed.value("description", std::string());
        auto schema = listed.find("inputSchema");
        listed_read_resource = listed_read_resource || listed_name == "read_resource";
        tools.push_back(std::make_shared<McpTool>(client_, prefix_ + listed_name, listed_name, std::move(description),
                                                  schema != listed.end() ? *schema : default_input_schema(), listed));
    }
    // The server's own tool of that name wins.
    if (options_.read_resource && has_resources() && !listed_read_resource)
        tools.push_back(std::make_shared<McpResourceTool>(client_, prefix_ + "read_resource", name_));
    tools_ = std::move(tools);
}

std::vector<std::shared_ptr<Tool>> McpServer::tools() {
    // Comes before the flag is read, so that a change noticed while polling already counts for
    // this call.
    client_->transport->poll();
    if (client_->transport->tools_changed) {
        try {
            refresh();
        } catch (const std::exception&) {
            // The earlier list stays; a call of a tool that went away fails on its own.
        }
    }
    // The caller gets a copy of the list that shares the tools, so those it holds stay valid after
    // a later refresh.
    return tools_;
}

}  // namespace quorvel
