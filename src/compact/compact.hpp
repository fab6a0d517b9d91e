#pragma once
// Token estimate, summarisation prompt and summary extraction for long conversations.
// Plain functions on JSON messages, shared by Compact and Engine::maybe_compact.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/json.hpp"

namespace quorvel {

// Stateless: the Python class is a namespace for the functions below.
class Compact {};

inline constexpr int kDefaultCompactThreshold = 80000;
// A tool result is quoted in the prompt up to this many bytes.
inline constexpr std::size_t kToolResultQuoteBytes = 200;

extern const std::string_view kCompactPromptHeader;
extern const std::string_view kCompactPromptFooter;

// UTF-8 bytes of one message's text content: a string content, the text of "text"
// blocks and the string content of "tool_result" blocks. `message` is taken by
// reference because reading "content" adds it (as null) when missing; an element that
// is neither an object nor null raises the JSON library's type error.
std::uint64_t content_bytes(json& message);

// Bytes / 3, rounded down, as a non-negative int.
int tokens_from_bytes(std::uint64_t bytes);

// Appends one message of the prompt body: "[role]\n" and its content.
void append_prompt_message(std::string& out, json& message);

// The text inside the first <result>...</result>, trimmed of spaces, tabs, CR and LF;
// the whole response when there is no such section or it holds nothing else.
std::string parse_response(const std::string& response);

// The conversation that replaces the compacted one: a single user message.
json summary_message(std::string summary);

}  // namespace quorvel
