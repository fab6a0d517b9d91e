/*
 * Builds the blocks and messages of a conversation and reads a reply back. A reply becomes an
 * array in normalise_reply(); the two scans walk such an array, and read_tool_use() takes apart a
 * block that collect_tool_use_blocks() picked.
 */
#include "engine/reply.hpp"

#include <unordered_set>

#include "engine/errors.hpp"

namespace quorvel {

json text_block(std::string text) {
    return json{{"text", std::move(text)}, {"type", "text"}};
}

json tool_result_block(const std::string& tool_use_id, std::string content, bool is_error) {
    json block = json{{"content", std::move(content)}, {"tool_use_id", tool_use_id}, {"type", "tool_result"}};
    // The key is written for a failure alone; a successful result has no is_error member.
    if (is_error) block["is_error"] = true;
    return block;
}

json message(std::string role, json content) {
    json m = json::object();
    m["content"] = std::move(content);
    m["role"] = std::move(role);
    return m;
}

json normalise_reply(json converted) {
    if (converted.is_array()) return converted;
    json out = json::array();
    if (converted.is_object()) {
        out.push_back(std::move(converted));
    } else if (converted.is_string()) {
        out.push_back(text_block(converted.get<std::string>()));
    } else {
        out.push_back(text_block(""));
    }
    return out;
}

std::vector<json> collect_tool_use_blocks(const json& blocks, bool reject_duplicates) {
    std::vector<json> found;
    std::unordered_set<std::string> seen;
    for (const json& block : blocks) {
        if (!block.is_object()) continue;
        if (block.value("type", std::string()) != "tool_use") continue;
        if (reject_duplicates) {
            // A missing or non-string id raises here already; without reject_duplicates such a
            // block is collected and fails in read_tool_use().
            std::string id = member_or_null(block, "id").get<std::string>();
            if (!seen.insert(id).second) throw UsageError("Duplicate tool_use id in single step: " + id);
        }
        found.push_back(block);
    }
    return found;
}

ToolUse read_tool_use(const json& block) {
    ToolUse use;
    use.id = member_or_null(block, "id").get<std::string>();
    use.name = member_or_null(block, "name").get<std::string>();
    auto it = block.find("input");
    // A null input that is present stays null.
    use.input = it == block.end() ? json::object() : *it;
    return use;
}

// For text "a", tool_use, text "b" this gives "b"; without a text block, nothing.
std::optional<std::string> last_text(const json& blocks) {
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        if (it->value("type", std::string()) == "text") return member_or_null(*it, "text").get<std::string>();
    }
    return std::nullopt;
}

}  // namespace quorvel
