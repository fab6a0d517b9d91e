#pragma once
// The searcher: finds the matching lines of a file's blocks (with the matcher, a
// PCRE2 regex, and a required-literal prefilter) and hands them to a sink.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "tools/literal.hpp"
#include "tools/regex.hpp"
#include "tools/search/sink.hpp"
#include "tools/search/source.hpp"

namespace quorvel::search {

// A regex search gave up on one line (match limit, JIT stack, heap).
struct LineGaveUp {
    std::size_t line_begin;
    std::string reason;
};

// The same, with the file and the line number for the report.
struct GaveUp {
    std::string file;
    std::size_t line;
    std::string reason;
};

// The start of the line holding `at` (lines begin after a line feed, or at `from`).
inline std::size_t line_begin(const char* buf, std::size_t from, std::size_t at) {
    const void* nl = at > from ? memrchr(buf + from, '\n', at - from) : nullptr;
    return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - buf) + 1 : from;
}

// The end of the line holding `at`: its line feed, or n.
inline std::size_t line_end(const char* buf, std::size_t at, std::size_t n) {
    const void* nl = at < n ? std::memchr(buf + at, '\n', n - at) : nullptr;
    return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - buf) : n;
}

// The options of a Grep pattern: ECMAScript escapes, a deep JIT stack for long subjects.
inline Regex::Options pattern_options(bool caseless) {
    Regex::Options options;
    options.caseless = caseless;
    options.ecma_escapes = true;
    options.deep = true;
    return options;
}

// Compiles into `re`; false with the library's description of the error in *error.
inline bool compile_pattern(Regex& re, const std::string& pattern, const Regex::Options& options, std::string* error) {
    if (re.compile(pattern, options)) return true;
    *error = re.error();
    return false;
}

// True for patterns whose outcome at a position depends on text beyond the line:
// a search of the whole buffer could miss a match that the line alone has.
bool depends_on_context(std::string_view p);

// Finds the lines of a buffer that the pattern matches, each line tested alone
// (without its line feed and one trailing carriage return), so ^ and $ anchor at
// the line's ends and a match never spans lines. Candidate lines come from a
// required literal or from one search over the whole buffer, never from a cheaper
// approximation that could drop a line.
class LineSearcher {
public:
    bool compile(const std::string& pattern, bool caseless, std::string* error) {
        Regex::Options options = pattern_options(caseless);
        if (!compile_pattern(line_re_, pattern, options, error)) return false;
        RequiredLiteral lit = required_literal(pattern);
        if (!lit.text.empty()) {
            literal_.emplace(lit.text, caseless);
            whole_literal_ = lit.whole;
        } else if (!depends_on_context(pattern)) {
            options.multiline = true;
            buffer_mode_ = buffer_re_.compile(pattern, options);
        }
        return true;
    }

    // Calls on_match(begin, end) for each matching line in order (end: its line feed
    // or the end of the buffer), until it returns false. Throws LineGaveUp when the
    // regex gives up on a line.
    template <class F>
    void scan(const char* buf, std::size_t n, F&& on_match) {
        bool whole_buffer = buffer_mode_;
        int misses = 0;  // whole-buffer hits that the line alone did not confirm
        std::size_t pos = 0;
        while (pos < n) {
            std::size_t lb, le;
            if (literal_) {
                const char* hit = literal_->find(buf + pos, buf + n);
                if (!hit) return;
                std::size_t h = static_cast<std::size_t>(hit - buf);
                lb = line_begin(buf, pos, h);
                le = line_end(buf, h, n);
            } else if (whole_buffer) {
                std::size_t mb = 0;
                Regex::Status st = buffer_re_.search(buf, n, pos, &mb, nullptr);
                if (st == Regex::Status::no_match) return;
                if (st == Regex::Status::limit) {  // too much work for one call: go line by line
                    whole_buffer = false;
                    continue;
                }
                if (mb >= n && buf[n - 1] == '\n') return;  // past the last line
                lb = line_begin(buf, pos, mb);
                le = line_end(buf, mb, n);
            } else {
                lb = pos;
                le = line_end(buf, pos, n);
            }
            std::size_t ce = (le > lb && buf[le - 1] == '\r') ? le - 1 : le;
            bool match = whole_literal_ || test(buf, lb, ce);
            // A pattern that keeps matching across line ends (say [a-z][\s\S]*[0-9])
            // would rescan the rest of the file from every line: go line by line.
            if (!match && whole_buffer && ++misses > 16) whole_buffer = false;
            if (match && !on_match(lb, le)) return;
            pos = le + 1;
        }
    }

private:
    bool test(const char* buf, std::size_t lb, std::size_t ce) {
        switch (line_re_.search(buf + lb, ce - lb)) {
            case Regex::Status::match: return true;
            case Regex::Status::no_match: return false;
            default: throw LineGaveUp{lb, line_re_.limit_error()};
        }
    }

    Regex line_re_;
    Regex buffer_re_;
    bool buffer_mode_ = false;
    std::optional<LiteralFinder> literal_;
    bool whole_literal_ = false;
};

// Matches the pattern against a whole buffer with ^ and $ at line ends, so a match
// may span lines; `.` still stops at a line end unless the pattern says (?s).
class MultilineSearcher {
public:
    bool compile(const std::string& pattern, bool caseless, std::string* error) {
        Regex::Options options = pattern_options(caseless);
        options.multiline = true;
        if (!compile_pattern(re_, pattern, options, error)) return false;
        RequiredLiteral lit = required_literal(pattern);
        if (!lit.text.empty()) literal_.emplace(lit.text, caseless);
        return true;
    }

    // Calls on_match(begin, end) for each match in order with the lines it touches:
    // from the start of its first line to the end of its last (its line feed or the
    // end of the buffer), until it returns false. Throws LineGaveUp when the regex
    // gives up.
    template <class F>
    void scan(const char* buf, std::size_t n, F&& on_match) {
        if (literal_ && !literal_->find(buf, buf + n)) return;  // no match can lack it
        std::size_t pos = 0;
        bool after_empty = false;
        while (pos <= n) {
            std::size_t mb = 0, me = 0;
            Regex::Status st = after_empty ? re_.search_after_empty(buf, n, pos, &mb, &me)
                                           : re_.search(buf, n, pos, &mb, &me);
            if (st == Regex::Status::no_match) return;
            if (st == Regex::Status::limit) throw LineGaveUp{line_begin(buf, 0, std::min(pos, n)), re_.limit_error()};
            if (mb >= n && (n == 0 || buf[n - 1] == '\n')) return;  // past the last line
            // A match ending with a line feed touches the line that the feed ends.
            std::size_t last = me > mb ? me - 1 : mb;
            if (!on_match(line_begin(buf, 0, mb), line_end(buf, last, n))) return;
            after_empty = me == mb;
            pos = me;
        }
    }

private:
    Regex re_;
    std::optional<LiteralFinder> literal_;
};

// Searches one opened file (binary files are skipped) and hands its matches to the
// sink. False once the sink can take nothing more. Throws GaveUp.
bool search_file(LineSearcher& searcher, FileSource& source, const std::string& file, Sink& sink);
bool search_file(MultilineSearcher& searcher, FileSource& source, const std::string& file, Sink& sink);

}  // namespace quorvel::search
