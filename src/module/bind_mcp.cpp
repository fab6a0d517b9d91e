// MCP servers: Engine.add_mcp_server.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/errors.hpp"
#include "mcp/client.hpp"
#include "mcp/http_transport.hpp"
#include "mcp/stdio_transport.hpp"
#include "module/bindings.hpp"
#include "module/convert.hpp"

namespace quorvel {

void bind_mcp(EngineClass& engine) {
    engine.def(
        "add_mcp_server",
        [](Engine& e, const std::string& name, py::object command_or_url, double timeout, bool sandbox) {
            if (!(timeout > 0) || !std::isfinite(timeout))
                throw UsageError("timeout must be a positive number of seconds");
            std::unique_ptr<McpTransport> transport;
            if (PyList_Check(command_or_url.ptr())) {
                std::vector<std::string> args;
                for (py::handle item : py::reinterpret_borrow<py::list>(command_or_url))
                    args.push_back(py::cast<std::string>(item));
                transport = std::make_unique<StdioTransport>(std::move(args), timeout,
                                                             sandbox ? e.sandbox() : nullptr);
            } else {
                transport = std::make_unique<HttpTransport>(py::cast<std::string>(command_or_url), timeout);
            }
            for (auto& tool : connect_mcp_server(name, std::move(transport))) e.add_tool(std::move(tool));
        },
        py::arg("name"), py::arg("command_or_url"), py::kw_only(), py::arg("timeout") = 30.0,
        py::arg("sandbox") = true,
        "Connect to an MCP server.\n"
        "command_or_url: list[str] -> stdio (spawn process),\n"
        "                str -> HTTP (JSON-RPC POST to URL)\n"
        "sandbox: a stdio server started while engine.sandbox is set runs under it unless this is False");
}

}  // namespace quorvel
