// Function tools and sub-agents.
#include "module/bindings.hpp"
#include "module/convert.hpp"

namespace quorvel {

void bind_function_tools(EngineClass&, SubAgentClass&) {}

void bind_subagent(SubAgentClass&, EngineClass&) {}

}  // namespace quorvel
