#pragma once
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/tool_base.hpp"

namespace quorvel {

// How the built-in tools describe themselves to the model. Both styles give the same
// tools with the same input schemas and behaviour; concise descriptions are a few
// lines each, for a smaller prompt.
enum class ToolStyle { full, concise };

// "full" or "concise"; nothing for any other name.
std::optional<ToolStyle> tool_style(std::string_view name);
inline constexpr const char* kToolStyles = "'full', 'concise'";

// The eight built-in tools, in catalogue order: Read, Write, Edit, Bash, Grep, Glob,
// WebFetch, WebSearch. Each engine gets its own instances.
std::vector<std::unique_ptr<ToolBase>> make_builtin_tools(ToolStyle style = ToolStyle::full);

}  // namespace quorvel
