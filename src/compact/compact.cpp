/*
 * Turns a long conversation into a summarisation prompt and the model's reply back into a
 * conversation. Byte counts per message feed a rough token estimate, and each message is rendered
 * as plain text for the prompt body. The summary is then cut out of the reply and wrapped as one
 * message. The functions keep no state between calls, but the footer's wording and the reply
 * parser depend on the same tag.
 */
#include "compact/compact.hpp"

#include <limits>

#include "engine/reply.hpp"
#include "engine/utf8.hpp"

namespace quorvel {

const std::string_view kCompactPromptHeader =
    "The following is a conversation history of an AI assistant. Please summarize the conversation concisely while "
    "retaining key information, completed tasks, and important decisions.\n\n<conversation>\n";
// Closes the conversation tag the header opens. The result tag named here is the one
// parse_response searches for; if they differ, the whole reply becomes the summary.
const std::string_view kCompactPromptFooter =
    "</conversation>\n\nPlease summarize the above conversation and write it inside the <result> tag. The summary "
    "will be used as future conversation context.";

namespace {

const json* member(const json& block, const char* key) {
    auto it = block.find(key);
    return it == block.end() ? nullptr : &*it;
}

}  // namespace

// Tool_use blocks count as zero: text "abc", a tool_use and a tool result "hello" give 8.
std::uint64_t content_bytes(json& message) {
    const json& content = message["content"];
    if (content.is_string()) return content.get_ref<const std::string&>().size();
    if (!content.is_array()) return 0;
    std::uint64_t bytes = 0;
    for (const json& block : content) {
        std::string type = block.value("type", std::string());
        if (type == "text") {
            // A text member that is present but not a string raises a type error, whereas
            // non-string tool result content is skipped.
            bytes += block.value("text", std::string()).size();
        } else if (type == "tool_result") {
            const json* text = member(block, "content");
            if (text && text->is_string()) bytes += text->get_ref<const std::string&>().size();
        }
    }
    return bytes;
}

int tokens_from_bytes(std::uint64_t bytes) {
    std::uint64_t tokens = bytes / 3;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    // Clamped before the cast: 6442450944 bytes give 2147483648, one past the int range, and
    // return 2147483647.
    return static_cast<int>(tokens > max ? max : tokens);
}

void append_prompt_message(std::string& out, json& message) {
    std::string role = message.value("role", std::string("unknown"));
    out += '[';
    out += role;
    out += "]\n";
    const json& content = message["content"];
    if (content.is_string()) {
        out += content.get_ref<const std::string&>();
        out += "\n\n";
        return;
    }
    if (!content.is_array()) return;
    for (const json& block : content) {
        std::string type = block.value("type", std::string());
        if (type == "text") {
            // A text block without text writes an empty line.
            if (const json* text = member(block, "text")) out += text->get<std::string>();
            out += '\n';
        } else if (type == "tool_use") {
            out += "[Tool call: ";
            out += block.value("name", std::string("?"));
            out += "]\n";
        } else if (type == "tool_result") {
            const json* text = member(block, "content");
            if (text && text->is_string()) {
                out += "[Tool result: ";
                // The dots follow even a result that fits, so "ok" is written as [Tool result:
                // ok...].
                out += utf8_head(text->get_ref<const std::string&>(), kToolResultQuoteBytes);
                out += "...]\n";
            }
        }
    }
    // Ends the message with a blank line, so a single text block reads the same as plain string
    // content.
    out += '\n';
}

std::string parse_response(const std::string& response) {
    // The leftmost <result> and the first </result> after it: the first section, lazily.
    static constexpr std::string_view open = "<result>", close = "</result>";
    std::size_t start = response.find(open);
    if (start == std::string::npos) return response;
    start += open.size();
    std::size_t end = response.find(close, start);
    if (end == std::string::npos) return response;
    static constexpr const char* blank = " \t\n\r";
    std::size_t first = response.find_first_not_of(blank, start);
    // The search can run past the section, so reaching the closing tag means only blanks lay
    // between the tags.
    if (first == std::string::npos || first >= end) return response;
    // Cannot stop before first, which is a non-blank inside the section. For "<result> ok
    // </result>", start is 8, end 12, first 9 and last 10, giving "ok".
    std::size_t last = response.find_last_not_of(blank, end - 1);
    return response.substr(first, last + 1 - first);
}

json summary_message(std::string summary) { return message("user", std::move(summary)); }

}  // namespace quorvel
