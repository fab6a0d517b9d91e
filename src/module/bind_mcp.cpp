// MCP servers: Engine.add_mcp_server and Engine.refresh_mcp.
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/errors.hpp"
#include "mcp/http_transport.hpp"
#include "mcp/server.hpp"
#include "mcp/stdio_transport.hpp"
#include "module/bindings.hpp"
#include "module/convert.hpp"

namespace quorvel {
namespace {

// The names the new server's tools would take from tools already in the engine.
std::vector<std::string> clashing_names(Engine& e, McpServer& server) {
    std::multiset<std::string> known;
    for (auto& name : e.tool_names()) known.insert(std::move(name));
    if (auto replaced = e.tools().source(server.name()))
        for (const auto& tool : replaced->tools()) known.erase(known.find(tool->name()));
    std::vector<std::string> clashes;
    for (const auto& tool : server.tools())
        if (known.count(tool->name())) clashes.push_back(tool->name());
    return clashes;
}

// A dict of str to str as name-value pairs, in its order.
std::vector<std::pair<std::string, std::string>> string_pairs(const py::handle& mapping, const char* what) {
    std::vector<std::pair<std::string, std::string>> out;
    if (mapping.is_none()) return out;
    if (!PyDict_Check(mapping.ptr())) throw py::type_error(std::string(what) + " must be a dict of str to str");
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(mapping)) {
        if (!PyUnicode_Check(key.ptr()) || !PyUnicode_Check(value.ptr()))
            throw py::type_error(std::string(what) + " must be a dict of str to str");
        out.emplace_back(py::cast<std::string>(key), py::cast<std::string>(value));
    }
    return out;
}

StdioOptions stdio_options(const py::object& env, const py::object& cwd) {
    StdioOptions options;
    options.env = string_pairs(env, "env");
    for (const auto& [name, value] : options.env) {
        if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
            throw UsageError("embedded null byte");
        if (name.empty() || name.find('=') != std::string::npos)
            throw UsageError("illegal environment variable name '" + name + "'");
    }
    if (!cwd.is_none()) {
        options.cwd = py::cast<std::string>(py::module_::import("os").attr("fsdecode")(cwd));
        if (options.cwd.find('\0') != std::string::npos) throw UsageError("embedded null byte");
    }
    return options;
}

}  // namespace

void bind_mcp(EngineClass& engine) {
    engine.def(
        "add_mcp_server",
        [](Engine& e, const std::string& name, py::object command_or_url, double timeout, const std::string& prefix,
           py::object env, py::object cwd, py::object headers, bool sandbox) {
            if (!(timeout > 0) || !std::isfinite(timeout))
                throw UsageError("timeout must be a positive number of seconds");
            std::unique_ptr<McpTransport> transport;
            if (PyList_Check(command_or_url.ptr())) {
                if (!headers.is_none()) throw UsageError("headers apply to HTTP servers only");
                std::vector<std::string> args;
                for (py::handle item : py::reinterpret_borrow<py::list>(command_or_url))
                    args.push_back(py::cast<std::string>(item));
                StdioOptions options = stdio_options(env, cwd);
                if (sandbox) options.sandbox = e.sandbox();
                transport = std::make_unique<StdioTransport>(std::move(args), timeout, std::move(options));
            } else {
                if (!env.is_none() || !cwd.is_none()) throw UsageError("env and cwd apply to stdio servers only");
                HeaderList extra = string_pairs(headers, "headers");
                HttpTransport::check_headers(extra);
                transport = std::make_unique<HttpTransport>(py::cast<std::string>(command_or_url), timeout,
                                                            std::move(extra));
            }
            auto server = std::make_shared<McpServer>(name, prefix, std::move(transport));
            std::vector<std::string> clashes = clashing_names(e, *server);
            // A server that lists no tools is not kept (nor is the one it replaces).
            if (server->tools().empty())
                e.remove_tool_source(name);
            else
                e.add_tool_source(std::move(server));
            if (!clashes.empty()) {
                std::string list;
                for (const auto& clash : clashes) list += (list.empty() ? "" : ", ") + clash;
                std::string text = "MCP server '" + name + "' lists tools whose names are taken already: " + list +
                                   " (a prefix tells them apart)";
                if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0) throw py::error_already_set();
            }
        },
        py::arg("name"), py::arg("command_or_url"), py::kw_only(), py::arg("timeout") = 30.0, py::arg("prefix") = "",
        py::arg("env") = py::none(), py::arg("cwd") = py::none(), py::arg("headers") = py::none(),
        py::arg("sandbox") = true,
        "Connect to an MCP server.\n"
        "command_or_url: list[str] -> stdio (spawn process),\n"
        "                str -> HTTP (JSON-RPC POST to URL)\n"
        "sandbox: a stdio server started while engine.sandbox is set runs under it unless this is False");
    engine.def(
        "refresh_mcp",
        [](Engine& e, py::object name) {
            std::vector<std::shared_ptr<ToolSource>> sources;
            if (name.is_none()) {
                sources = e.tools().sources();
            } else {
                std::string wanted = py::cast<std::string>(name);
                auto source = e.tools().source(wanted);
                if (!std::dynamic_pointer_cast<McpServer>(source)) throw UsageError("Unknown MCP server: " + wanted);
                sources.push_back(source);
            }
            for (const auto& source : sources)
                if (auto server = std::dynamic_pointer_cast<McpServer>(source)) server->refresh();
        },
        py::arg("name") = py::none(), "List the tools of an MCP server again (of every server when name is None).");
}

}  // namespace quorvel
