// MCP servers: Engine.add_mcp_server.
#include "module/bindings.hpp"
#include "module/convert.hpp"

namespace quorvel {

void bind_mcp(EngineClass&) {}

}  // namespace quorvel
