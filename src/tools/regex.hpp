#pragma once
// The one wrapper around PCRE2 that the search tools use: 8-bit code units, no UTF,
// JIT-compiled once per call, with a match limit and a JIT stack so that a pattern
// that backtracks without end fails promptly instead of hanging or overflowing the
// native stack.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;
struct pcre2_real_match_context_8;
struct pcre2_real_jit_stack_8;

namespace quorvel {

class Regex {
public:
    struct Options {
        bool caseless = false;   // ASCII letters only: no UTF, no Unicode properties
        bool multiline = false;  // ^ and $ also at line feeds / CR LF inside the subject
        bool ecma_escapes = false;  // \uhhhh, \u{h..}, \xhh as in ECMAScript
        bool deep = false;  // a large JIT stack, for long subjects (lines of a megabyte)
    };

    enum class Status { match, no_match, limit };

    Regex() = default;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
    Regex(Regex&& other) noexcept;
    Regex& operator=(Regex&& other) noexcept;
    ~Regex();

    // Compiles the pattern. On failure returns false and leaves the library's
    // description of the error in error().
    bool compile(std::string_view pattern, const Options& options);
    const std::string& error() const { return error_; }

    // Searches subject[start, len) (the bytes before start are seen by lookbehinds
    // and ^). On a match sets [*begin, *end). `limit` means the match limit, the
    // JIT stack or the backtracking heap ran out: the answer is unknown.
    Status search(const char* subject, std::size_t len, std::size_t start = 0, std::size_t* begin = nullptr,
                  std::size_t* end = nullptr);
    // The same, except that an empty match at start does not count: the next search
    // after an empty match, so that iterating over matches neither stalls nor skips one.
    Status search_after_empty(const char* subject, std::size_t len, std::size_t start, std::size_t* begin,
                              std::size_t* end);

    // The library's text for the last `limit` status.
    const std::string& limit_error() const { return limit_error_; }

private:
    void release();
    Status run(const char* subject, std::size_t len, std::size_t start, uint32_t flags, std::size_t* begin,
               std::size_t* end);

    pcre2_real_code_8* code_ = nullptr;
    pcre2_real_match_data_8* data_ = nullptr;
    pcre2_real_match_context_8* context_ = nullptr;
    pcre2_real_jit_stack_8* stack_ = nullptr;
    std::string error_;
    std::string limit_error_;
};

}  // namespace quorvel
