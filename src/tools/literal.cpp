/*
 * Extracts from a regular expression a piece of text that its matches must contain, and finds such
 * text quickly in a buffer. required_literal() scans the pattern once and prefers the run holding
 * the rarest byte, by a rough frequency table. LiteralFinder uses the same table to pick two
 * anchor bytes, tests many start positions at once for both, and compares the full text only where
 * both agree. Its scan narrows from 32 bytes to 16 to single bytes as the processor and the
 * remaining input allow. A separate vectorised counter tallies line ends.
 */
#include "tools/literal.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorvel {
namespace {

#if defined(__x86_64__)
// Asked once at load, so that each search tests a plain bool.
const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

// How common a byte is in source text and prose (higher is more common); the finder
// anchors on the rarest bytes of the literal.
int frequency(unsigned char c) {
    // The position in the string is the rank, three points apart: "e" scores 230, "t" 227 and "z"
    // 155. Capitals below run from 120 down to 95, so each of them counts as rarer than any small
    // letter.
    static const char* const kLower = "etaoinsrlcdhupmfgbywvkxqjz";  // most common first
    if (c >= 'a' && c <= 'z') return 230 - static_cast<int>(std::strchr(kLower, c) - kLower) * 3;
    if (c >= 'A' && c <= 'Z') return 120 - static_cast<int>(std::strchr("ETSRAINOCLDPMUFGHBWVYKXJQZ",
                                                                        c) - "ETSRAINOCLDPMUFGHBWVYKXJQZ");
    if (c >= '0' && c <= '9') return c <= '2' ? 150 : 130;
    switch (c) {
        case ' ': return 255;
        case '\t': case '\n': return 220;
        case '_': return 200;
        case '(': case ')': case ';': case ',': case '.': case '=': case '*': case '/': return 180;
        case '-': case '>': case '{': case '}': case '&': case '"': case '#': case '<': case '[': case ']':
        case ':': case '\'': case '+': case '!': case '|': case '\\': case '%': return 160;
        // ASCII bytes not named above, such as "@" or "$", score 90. Bytes from 0x80 up score 60,
        // the lowest value, and so are preferred as anchors.
        default: return c < 0x80 ? 90 : 60;
    }
}

// Folds ASCII letters only, independent of the locale; bytes of multi-byte characters stay as they
// are.
unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }
// A byte without another case is returned unchanged, so comparing with both forms still works for
// digits and punctuation.
unsigned char other_case(unsigned char c) {
    if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 32);
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 32);
    return c;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A counted repetition {n}, {n,} or {n,m} at p[i] ('{'); its length, or 0 when the
// braces are anything else. Sets *min_count.
std::size_t counted_quantifier(std::string_view p, std::size_t i, long* min_count) {
    // For "{2,5}" the index ends on the closing brace, four past the opening one, so the length is
    // 5 and the minimum 2. On failure the minimum is left untouched.
    std::size_t j = i + 1;
    long lo = 0;
    std::size_t digits = 0;
    while (j < p.size() && is_digit(p[j]) && digits < 9) lo = lo * 10 + (p[j++] - '0'), ++digits;
    // Rejects "{,5}", which has no lower bound, and any bound of nine digits or more, which also
    // keeps the sum far from overflow.
    if (digits == 0 || digits >= 9) return 0;
    if (j < p.size() && p[j] == ',') {
        ++j;
        // The upper bound is skipped without being read, because only the minimum tells whether
        // the repeated item must appear.
        std::size_t d2 = 0;
        while (j < p.size() && is_digit(p[j]) && d2 < 9) ++j, ++d2;
    }
    if (j >= p.size() || p[j] != '}') return 0;
    *min_count = lo;
    return j + 1 - i;
}

// The index just past the group or class that opens at p[i], or npos when unbalanced.
std::size_t skip_group(std::string_view p, std::size_t i) {
    // Counts round brackets only. Classes are stepped over whole, so a ")" inside "[)]" does not
    // close the group.
    int depth = 0;
    for (std::size_t j = i; j < p.size(); ++j) {
        char c = p[j];
        if (c == '\\') {
            if (j + 1 < p.size() && p[j + 1] == 'Q') return std::string_view::npos;
            ++j;
        } else if (c == '[') {
            // A class: "]" right after "[" or "[^" is a member; "[:alpha:]" is nested.
            std::size_t k = j + 1;
            if (k < p.size() && p[k] == '^') ++k;
            if (k < p.size() && p[k] == ']') ++k;
            for (; k < p.size() && p[k] != ']'; ++k) {
                if (p[k] == '\\') {
                    ++k;
                } else if (p[k] == '[' && k + 1 < p.size() && p[k + 1] == ':') {
                    // Jumps to the "]" that ends the named class; the loop then moves past it.
                    // Without this, "[[:alpha:]x]" would seem to end at the first "]".
                    std::size_t close = p.find(":]", k + 2);
                    if (close == std::string_view::npos) return std::string_view::npos;
                    k = close + 1;
                }
            }
            if (k >= p.size()) return std::string_view::npos;
            j = k;
            // At depth 0 the scan began on this class, so its end is the answer. Deeper down it is
            // merely part of a group, and the scan goes on.
            if (depth == 0) return j + 1;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (--depth == 0) return j + 1;
        }
    }
    return std::string_view::npos;
}

}  // namespace

// Returns empty text whenever the pattern holds something this scan does not follow, so callers
// must take an empty result as "nothing known", not as "no match". Literal bytes collect in cur,
// and each interruption closes the run and lets it compete with the best so far.
RequiredLiteral required_literal(std::string_view p) {
    RequiredLiteral none;
    // Quoting and comments change what the bytes after them mean.
    if (p.find("\\Q") != std::string_view::npos || p.find("(?#") != std::string_view::npos) return none;
    std::string best, cur;
    bool whole = true;  // nothing but literal bytes so far
    // The run whose rarest byte is rarer wins, then the longer one; a full tie keeps the earlier.
    // "Fox" beats "the", since "F" scores 106 while the lowest in "the" is "h" with 197.
    auto score_better = [](const std::string& a, const std::string& b) {
        if (b.empty()) return !a.empty();
        if (a.empty()) return false;
        int ra = 1000, rb = 1000;
        for (unsigned char c : a) ra = std::min(ra, frequency(c));
        for (unsigned char c : b) rb = std::min(rb, frequency(c));
        if (ra != rb) return ra < rb;
        return a.size() > b.size();
    };
    auto flush = [&] {
        if (score_better(cur, best)) best = cur;
        cur.clear();
    };
    // After a token that is not a literal byte: a quantifier on it changes nothing.
    auto skip_quantifier = [&](std::size_t i) -> std::size_t {
        if (i < p.size() && (p[i] == '*' || p[i] == '+' || p[i] == '?')) {
            ++i;
        } else if (i < p.size() && p[i] == '{') {
            long lo = 0;
            std::size_t len = counted_quantifier(p, i, &lo);
            // A brace that is not a count leaves the meaning of what follows open, so the caller
            // gives up.
            if (len == 0) return std::string_view::npos;
            i += len;
        } else {
            return i;
        }
        if (i < p.size() && (p[i] == '?' || p[i] == '+')) ++i;  // lazy or possessive
        return i;
    };

    std::size_t i = 0;
    while (i < p.size()) {
        const char c = p[i];
        int byte = -1;  // a literal byte at this position, if any
        std::size_t next = i + 1;
        // With alternatives at the top level a match may take either side, so no single run is
        // required. Alternatives inside a group do not get here, because groups are skipped whole.
        if (c == '|' || c == ')') {
            return none;
        } else if (c == '(') {
            if (i + 1 < p.size() && p[i + 1] == '*') return none;  // verbs and start options
            if (i + 1 < p.size() && p[i + 1] == '?') {
                char k = i + 2 < p.size() ? p[i + 2] : '\0';
                bool known = k == ':' || k == '=' || k == '!' || k == '>' || k == '|' ||
                             (k == '<' && i + 3 < p.size() &&
                              (p[i + 3] == '=' || p[i + 3] == '!' || std::isalpha(static_cast<unsigned char>(p[i + 3])))) ||
                             (k == 'P' && i + 3 < p.size() && p[i + 3] == '<');
                if (!known) return none;  // inline options, conditionals, recursion
            }
            next = skip_group(p, i);
            if (next == std::string_view::npos) return none;
            whole = false;
            // Nothing inside a group is collected, as it may be optional or a negative lookaround.
            // The run is closed because the bytes on either side need not be adjacent in a match.
            flush();
            next = skip_quantifier(next);
            if (next == std::string_view::npos) return none;
            i = next;
            continue;
        } else if (c == '[') {
            next = skip_group(p, i);
            if (next == std::string_view::npos) return none;
            whole = false;
            flush();
            next = skip_quantifier(next);
            if (next == std::string_view::npos) return none;
            i = next;
            continue;
        } else if (c == '\\') {
            if (i + 1 >= p.size()) return none;
            const unsigned char d = static_cast<unsigned char>(p[i + 1]);
            if (std::isalnum(d)) {
                // The listed escapes take no argument and are complete after two bytes. Others,
                // such as "\x41", "\n" or the back reference "\1", end the analysis.
                if (!std::strchr("wWdDsSbBhHvVNRAzZGK", static_cast<char>(d))) return none;
                whole = false;
                flush();
                next = skip_quantifier(i + 2);
                if (next == std::string_view::npos) return none;
                i = next;
                continue;
            }
            // An escaped byte that is neither letter nor digit stands for itself, so "\."
            // contributes a plain ".".
            byte = d;
            next = i + 2;
        } else if (c == '.' || c == '^' || c == '$') {
            whole = false;
            flush();
            next = skip_quantifier(i + 1);
            if (next == std::string_view::npos) return none;
            i = next;
            continue;
        } else if (c == '*' || c == '+' || c == '?' || c == '{') {
            // A quantifier with nothing to repeat, or a brace that is not one.
            return none;
        } else {
            byte = static_cast<unsigned char>(c);
        }

        // A literal byte; a quantifier after it decides whether it is required.
        if (byte == '\r' || byte == '\n') whole = false;
        if (next < p.size() && (p[next] == '*' || p[next] == '?' || p[next] == '+' || p[next] == '{')) {
            long lo = 1;
            std::size_t len = 1;
            if (p[next] == '{') {
                len = counted_quantifier(p, next, &lo);
                if (len == 0) return none;
            } else if (p[next] != '+') {
                lo = 0;
            }
            // One copy is kept however high the minimum is, and only if there must be at least
            // one. "abc+d" yields "abc" and then "d", because "abccd" also matches and does not
            // contain "abcd"; "ab?c" yields "a" and "c".
            if (lo >= 1) cur += static_cast<char>(byte);
            whole = false;
            flush();
            next += len;
            if (next < p.size() && (p[next] == '?' || p[next] == '+')) ++next;
            i = next;
            continue;
        }
        cur += static_cast<char>(byte);
        i = next;
    }
    flush();
    RequiredLiteral out;
    out.text = best;
    // While the flag holds, no run was closed early, so the text is the full pattern with escapes
    // resolved: "a\.b" gives "a.b". An empty pattern is not reported as whole.
    out.whole = whole && !best.empty();  // one run of plain bytes: the whole pattern
    return out;
}

// For "size" the scores are 212, 218, 155 and 230, so the anchors are "z" at offset 2 and "s" at
// offset 0.
LiteralFinder::LiteralFinder(std::string text, bool caseless) : text_(std::move(text)), caseless_(caseless) {
    // The two rarest bytes at different offsets (the same one twice for a single byte).
    auto freq = [&](std::size_t k) {
        unsigned char c = static_cast<unsigned char>(text_[k]);
        // Ignoring case, a capital in the text may appear as a small letter in the input, so it is
        // rated by its small form.
        return caseless_ ? frequency(fold(c)) : frequency(c);
    };
    std::size_t first = 0;
    for (std::size_t k = 1; k < text_.size(); ++k)
        if (freq(k) < freq(first)) first = k;
    // Being equal to first marks the second anchor as not chosen yet, so the next other offset is
    // taken whatever its score.
    std::size_t second = first;
    for (std::size_t k = 0; k < text_.size(); ++k)
        if (k != first && (second == first || freq(k) < freq(second))) second = k;
    i1_ = first;
    i2_ = second;
    a1_ = static_cast<unsigned char>(text_[i1_]);
    a2_ = static_cast<unsigned char>(text_[i2_]);
    // When case matters both forms are the same byte, which lets the scans test two forms without
    // a separate path.
    b1_ = caseless_ ? other_case(a1_) : a1_;
    b2_ = caseless_ ? other_case(a2_) : a2_;
}

// Reads as many bytes at p as the text is long, so callers first make sure that p is not past the
// last possible start.
bool LiteralFinder::equal_at(const char* p) const {
    if (!caseless_) return std::memcmp(p, text_.data(), text_.size()) == 0;
    for (std::size_t k = 0; k < text_.size(); ++k)
        if (fold(static_cast<unsigned char>(p[k])) != fold(static_cast<unsigned char>(text_[k]))) return false;
    return true;
}

// Returns the leftmost occurrence, begin itself for an empty text, or null when there is none.
const char* LiteralFinder::find(const char* begin, const char* end) const {
    const std::size_t n = text_.size();
    if (n == 0) return begin;
    // Must precede the next line: with a shorter input, the last start would lie before the
    // buffer.
    if (static_cast<std::size_t>(end - begin) < n) return nullptr;
    const char* last = end - n;  // the last possible start
    const char* p = begin;
#if defined(__x86_64__)
    if (kHasAvx2) {
        const char* found = nullptr;
        // Without a hit, the scan resumes where the wide one stopped; the starts before that point
        // are already ruled out.
        p = find_wide(p, end, last, &found);
        if (found) return found;
    }
#endif
#if defined(__SSE2__)
    // Both loads read 16 bytes from their anchor's offset, so this much input must remain. For
    // "size", with offsets 2 and 0, that is 18 bytes.
    const std::size_t reach = (i1_ > i2_ ? i1_ : i2_) + 16;
    const __m128i va1 = _mm_set1_epi8(static_cast<char>(a1_)), vb1 = _mm_set1_epi8(static_cast<char>(b1_));
    const __m128i va2 = _mm_set1_epi8(static_cast<char>(a2_)), vb2 = _mm_set1_epi8(static_cast<char>(b2_));
    while (static_cast<std::size_t>(end - p) >= reach) {
        __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i1_));
        __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i2_));
        __m128i m1 = _mm_or_si128(_mm_cmpeq_epi8(x1, va1), _mm_cmpeq_epi8(x1, vb1));
        __m128i m2 = _mm_or_si128(_mm_cmpeq_epi8(x2, va2), _mm_cmpeq_epi8(x2, vb2));
        // Bit k is set when both anchors fit a text starting at p + k.
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(m1, m2)));
        while (mask != 0) {
            const char* cand = p + __builtin_ctz(mask);
            // The anchors can fit while the rest runs past the end. For "size" with 18 bytes left,
            // a candidate at p + 15 has its "z" at 17, but its "e" would lie at 18, outside the
            // buffer.
            if (cand <= last && equal_at(cand)) return cand;
            // Clears the lowest set bit, so candidates are tried from left to right.
            mask &= mask - 1;
        }
        p += 16;
    }
#endif
    // Handles the starts too close to the end for a full load, or the entire input where no vector
    // scan is built in.
    for (; p <= last; ++p) {
        unsigned char c1 = static_cast<unsigned char>(p[i1_]);
        if ((c1 == a1_ || c1 == b1_) && equal_at(p)) return p;
    }
    return nullptr;
}

#if defined(__x86_64__)
// The same scan 32 bytes at a time; returns where it stopped (fewer than 32 + the
// rare bytes' offset left), or sets *found.
__attribute__((target("avx2"))) const char* LiteralFinder::find_wide(const char* p, const char* end,
                                                                    const char* last, const char** found) const {
    // The larger anchor offset plus a full 32-byte load, so neither load reads past the end.
    const std::size_t reach = (i1_ > i2_ ? i1_ : i2_) + 32;
    const __m256i va1 = _mm256_set1_epi8(static_cast<char>(a1_)), vb1 = _mm256_set1_epi8(static_cast<char>(b1_));
    const __m256i va2 = _mm256_set1_epi8(static_cast<char>(a2_)), vb2 = _mm256_set1_epi8(static_cast<char>(b2_));
    while (static_cast<std::size_t>(end - p) >= reach) {
        __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i1_));
        __m256i x2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i2_));
        __m256i m1 = _mm256_or_si256(_mm256_cmpeq_epi8(x1, va1), _mm256_cmpeq_epi8(x1, vb1));
        __m256i m2 = _mm256_or_si256(_mm256_cmpeq_epi8(x2, va2), _mm256_cmpeq_epi8(x2, vb2));
        unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(m1, m2)));
        while (mask != 0) {
            const char* cand = p + __builtin_ctz(mask);
            if (cand <= last && equal_at(cand)) {
                *found = cand;
                // The position matters only when nothing was found; here the caller uses *found
                // instead.
                return p;
            }
            mask &= mask - 1;
        }
        p += 32;
    }
    return p;
}
#endif

std::size_t count_newlines(const char* p, std::size_t n) {
    std::size_t count = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Per-byte counters (compare gives -1, subtracting adds 1), summed before they
    // can overflow.
    const __m128i nl = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    while (i + 16 <= n) {
        // Each block adds at most 1 to a byte counter, so 255 blocks are the most it can hold.
        std::size_t blocks = std::min<std::size_t>((n - i) / 16, 255);
        __m128i acc = zero;
        for (std::size_t b = 0; b < blocks; ++b, i += 16) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(x, nl));
        }
        // Adds up the eight counters of each half. A half reaches at most 8 * 255 = 2040, so the
        // 16-bit extract of the upper sum loses nothing.
        __m128i sums = _mm_sad_epu8(acc, zero);
        count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) + static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
    }
#endif
    // Counts the last bytes that do not fill a block: for 40 bytes, two blocks are done above and
    // 8 bytes remain.
    for (; i < n; ++i) count += p[i] == '\n';
    return count;
}

}  // namespace quorvel
