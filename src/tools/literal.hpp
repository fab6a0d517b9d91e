#pragma once
// Literal text that every match of a regular expression must contain, and a fast
// finder for it. Lines without it cannot match, so the search skips them unread
// by the regex engine.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

struct RequiredLiteral {
    std::string text;   // empty when none could be proven
    bool whole = false;  // the pattern is exactly this text: a hit is a match
};

// Conservative: gives up (empty text) on top-level alternation, inline options,
// verbs, \Q..\E, escapes with arguments and anything else it does not understand.
RequiredLiteral required_literal(std::string_view pattern);

// Finds a literal with SIMD on its two rarest bytes, then compares the whole text;
// caseless compares fold ASCII letters only.
class LiteralFinder {
public:
    LiteralFinder(std::string text, bool caseless);
    // The first occurrence starting in [begin, end) that lies wholly before end.
    const char* find(const char* begin, const char* end) const;
    std::size_t size() const { return text_.size(); }

private:
    bool equal_at(const char* p) const;
    const char* find_wide(const char* p, const char* end, const char* last, const char** found) const;

    std::string text_;
    bool caseless_;
    std::size_t i1_ = 0, i2_ = 0;
    unsigned char a1_ = 0, b1_ = 0, a2_ = 0, b2_ = 0;  // each rare byte in both cases
};

// Line feeds in [p, p + n).
std::size_t count_newlines(const char* p, std::size_t n);

}  // namespace quorvel
