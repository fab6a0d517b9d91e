#pragma once
#include <string>

#include "engine/json.hpp"

namespace quorvel {

// The text a tools/call result shows the model. Text blocks are joined as they come;
// image and audio blocks become one line each ("[image: image/png, 1,398 bytes]"); an
// embedded resource gives its URI and its text; a resource link its name and URI; a
// block of a kind not known here its JSON. structuredContent stands in, as compact
// JSON, when there is no text and no block of another kind. A result with none of
// these is shown whole as JSON. Blocks whose annotations name the user alone as their
// audience are left out ("[content for the user only]" when nothing else is left).
std::string mcp_result_text(const json& result);

// The text of a resources/read result: each of its contents as an embedded resource
// of a tool result is shown.
std::string mcp_resource_text(const json& result);

}  // namespace quorvel
