#pragma once
// UTF-8 checks and repair for text that arrives from outside (child processes, peers).
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

// The byte offset of the first ill-formed sequence, or text.size() when the text is valid.
std::size_t utf8_valid_prefix(std::string_view text);

// The text with every maximal ill-formed subsequence replaced by U+FFFD, the way
// Python's decode("utf-8", "replace") does it.
std::string repair_utf8(std::string_view text);

// The longest prefix of valid UTF-8 text that has at most max_bytes bytes and does
// not end inside a character.
std::string_view utf8_head(std::string_view text, std::size_t max_bytes);

// The longest suffix that has at most max_bytes bytes and does not begin inside a
// character.
std::string_view utf8_tail(std::string_view text, std::size_t max_bytes);

}  // namespace quorvel

namespace quorvel {

// For text that is not valid UTF-8: the message of the UnicodeDecodeError that
// Python's strict decode("utf-8") raises for it ("'utf-8' codec can't decode byte
// 0xff in position 3: invalid start byte"). Empty for valid text.
std::string utf8_error_text(std::string_view text);

}  // namespace quorvel
