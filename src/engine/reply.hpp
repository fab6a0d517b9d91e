#pragma once
// The reply normaliser and the tool_use scan, shared by Engine::step and SubAgent::step.
#include <optional>
#include <string>
#include <vector>

#include "engine/json.hpp"

namespace quorvel {

// array -> unchanged; object -> [object]; string s -> [text block s]; else [text block ""].
json normalise_reply(json converted);

// One tool_use block of a reply, read once.
struct ToolUse {
    std::string id;
    std::string name;
    json input;  // the block's input, or {} when absent
};

// Objects of the reply whose "type" is "tool_use", in order; non-objects are skipped.
// A present non-string "type" raises type_error 302. With reject_duplicates, a repeated
// id raises UsageError "Duplicate tool_use id in single step: <id>" before any tool runs.
std::vector<json> collect_tool_use_blocks(const json& blocks, bool reject_duplicates);

// Reads id, name and input of a collected block. A missing id or name raises the same
// type_error 302 as a non-string one ("type must be string, but is null").
ToolUse read_tool_use(const json& block);

// Scans from the last block towards the first for a "text" block and returns its text;
// a non-object met on the way raises type_error 306.
std::optional<std::string> last_text(const json& blocks);

json text_block(std::string text);
json tool_result_block(const std::string& tool_use_id, std::string content, bool is_error);
json message(std::string role, json content);

}  // namespace quorvel
