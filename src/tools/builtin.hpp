#pragma once
#include <memory>
#include <vector>

#include "engine/tool_base.hpp"

namespace quorvel {

// The eight built-in tools, in catalogue order: Read, Write, Edit, Bash, Grep, Glob,
// WebFetch, WebSearch. Each engine gets its own instances.
std::vector<std::unique_ptr<ToolBase>> make_builtin_tools();

}  // namespace quorvel
