#include "engine/utf8.hpp"

#include <cstdio>

namespace quorvel {
namespace {

// Length of the well-formed sequence starting at text[i], or the length of its maximal
// ill-formed subpart (at least 1) negated.
long sequence_at(std::string_view text, std::size_t i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        need = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= text.size()) return -static_cast<long>(k);
        auto c = static_cast<unsigned char>(text[i + k]);
        bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) return -static_cast<long>(k);
    }
    return static_cast<long>(need);
}

}  // namespace

std::size_t utf8_valid_prefix(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        long n = sequence_at(text, i);
        if (n < 0) return i;
        i += static_cast<std::size_t>(n);
    }
    return i;
}

std::string repair_utf8(std::string_view text) {
    std::size_t i = utf8_valid_prefix(text);
    if (i == text.size()) return std::string(text);
    std::string out(text.substr(0, i));
    out.reserve(text.size() + 16);
    while (i < text.size()) {
        long n = sequence_at(text, i);
        if (n > 0) {
            out.append(text.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

std::string_view utf8_head(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    // Step back over continuation bytes (10xxxxxx) to the start of the character that was
    // cut; a character is at most four bytes, so three steps reach its start (in text that
    // is not UTF-8, a longer run of continuation bytes is not a character to protect).
    for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++i) --end;
    return text.substr(0, end);
}

std::string_view utf8_tail(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t start = text.size() - max_bytes;
    // Step forward over the continuation bytes of the character that was cut.
    for (int i = 0; i < 3 && start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++i)
        ++start;
    return text.substr(start);
}

std::string utf8_error_text(std::string_view text) {
    std::size_t at = utf8_valid_prefix(text);
    if (at == text.size()) return {};
    auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = static_cast<std::size_t>(-sequence_at(text, at));
    const char* reason;
    if (lead < 0xC2 || lead > 0xF4)
        reason = "invalid start byte";
    else if (at + length == text.size())
        reason = "unexpected end of data";
    else
        reason = "invalid continuation byte";
    char buf[160];
    if (length == 1)
        std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s", lead, at, reason);
    else
        std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode bytes in position %zu-%zu: %s", at, at + length - 1,
                      reason);
    return buf;
}

}  // namespace quorvel
