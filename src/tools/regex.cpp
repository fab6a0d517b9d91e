#include "tools/regex.hpp"

#include <pcre2.h>

#include <utility>

namespace quorvel {
namespace {

// Enough for ten million backtracking steps: far beyond any sane pattern on a sane
// line, and still well under a second of work before giving up.
constexpr uint32_t kMatchLimit = 10'000'000;
// Backtracking memory of the interpreter (when JIT is unavailable) and of the JIT.
// The JIT stack is reserved, not committed: pages are touched only as it grows.
// Without it the JIT uses 32 KiB of the machine stack, plenty for short subjects.
constexpr uint32_t kHeapLimitKiB = 256 * 1024;
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 256 * 1024 * 1024;

std::string message_for(int code) {
    PCRE2_UCHAR buffer[256];
    int n = pcre2_get_error_message(code, buffer, sizeof buffer);
    if (n < 0) return "error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

}  // namespace

Regex::Regex(Regex&& other) noexcept { *this = std::move(other); }

Regex& Regex::operator=(Regex&& other) noexcept {
    if (this != &other) {
        release();
        code_ = std::exchange(other.code_, nullptr);
        data_ = std::exchange(other.data_, nullptr);
        context_ = std::exchange(other.context_, nullptr);
        stack_ = std::exchange(other.stack_, nullptr);
        error_ = std::move(other.error_);
        limit_error_ = std::move(other.limit_error_);
    }
    return *this;
}

Regex::~Regex() { release(); }

void Regex::release() {
    if (stack_) pcre2_jit_stack_free(stack_);
    if (context_) pcre2_match_context_free(context_);
    if (data_) pcre2_match_data_free(data_);
    if (code_) pcre2_code_free(code_);
    stack_ = nullptr;
    context_ = nullptr;
    data_ = nullptr;
    code_ = nullptr;
}

bool Regex::compile(std::string_view pattern, const Options& options) {
    release();
    error_.clear();
    // Bytes are bytes: UTF mode and Unicode properties cannot be switched on from
    // inside the pattern either, so invalid UTF-8 is searched, never rejected.
    uint32_t flags = PCRE2_NEVER_UTF | PCRE2_NEVER_UCP;
    if (options.caseless) flags |= PCRE2_CASELESS;
    // Without multiline, $ is the end of the subject only (not before a final newline).
    flags |= options.multiline ? PCRE2_MULTILINE : PCRE2_DOLLAR_ENDONLY;
    if (options.ecma_escapes) flags |= PCRE2_ALT_BSUX;

    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    if (!cc) {
        error_ = "out of memory";
        return false;
    }
    // CR, LF and CR LF end a line: `.` matches any byte but those two.
    pcre2_set_newline(cc, PCRE2_NEWLINE_ANYCRLF);
    if (options.ecma_escapes) pcre2_set_compile_extra_options(cc, PCRE2_EXTRA_ALT_BSUX);
    int code = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &code, &offset, cc);
    pcre2_compile_context_free(cc);
    if (!code_) {
        error_ = message_for(code) + " at offset " + std::to_string(offset);
        return false;
    }
    // JIT is a speed-up only: when it is unavailable the interpreter runs instead.
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    data_ = pcre2_match_data_create(1, nullptr);
    context_ = pcre2_match_context_create(nullptr);
    if (options.deep) stack_ = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    if (!data_ || !context_) {
        release();
        error_ = "out of memory";
        return false;
    }
    pcre2_set_match_limit(context_, kMatchLimit);
    pcre2_set_heap_limit(context_, kHeapLimitKiB);
    if (stack_) pcre2_jit_stack_assign(context_, nullptr, stack_);
    return true;
}

Regex::Status Regex::search(const char* subject, std::size_t len, std::size_t start, std::size_t* begin,
                            std::size_t* end) {
    return run(subject, len, start, 0, begin, end);
}

Regex::Status Regex::search_after_empty(const char* subject, std::size_t len, std::size_t start, std::size_t* begin,
                                        std::size_t* end) {
    return run(subject, len, start, PCRE2_NOTEMPTY_ATSTART, begin, end);
}

Regex::Status Regex::run(const char* subject, std::size_t len, std::size_t start, uint32_t flags, std::size_t* begin,
                         std::size_t* end) {
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject), len, start, flags, data_, context_);
    if (rc >= 0) {  // 0: a match whose groups did not fit, still a match
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
        if (begin) *begin = ov[0];
        if (end) *end = ov[1];
        return Status::match;
    }
    if (rc == PCRE2_ERROR_NOMATCH) return Status::no_match;
    limit_error_ = message_for(rc);
    return Status::limit;
}

}  // namespace quorvel
