#pragma once
// The searcher: finds the matching lines of a file's blocks (with the matcher, a
// PCRE2 regex, and a required-literal prefilter) and hands them to a sink.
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
        Regex::Options options;
        options.caseless = caseless;
        options.ecma_escapes = true;
        options.deep = true;
        if (!line_re_.compile(pattern, options)) {
            *error = line_re_.error();
            return false;
        }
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

    // Calls on_line(begin, end) for each matching line in order, until it returns
    // false. Throws LineGaveUp when the regex gives up on a line.
    template <class F>
    void scan(const char* buf, std::size_t n, F&& on_line) {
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
            if (match && !on_line(lb, ce)) return;
            pos = le + 1;
        }
    }

private:
    static std::size_t line_begin(const char* buf, std::size_t from, std::size_t at) {
        const void* nl = at > from ? memrchr(buf + from, '\n', at - from) : nullptr;
        return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - buf) + 1 : from;
    }
    static std::size_t line_end(const char* buf, std::size_t at, std::size_t n) {
        const void* nl = at < n ? std::memchr(buf + at, '\n', n - at) : nullptr;
        return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - buf) : n;
    }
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

// Searches one opened file (binary files are skipped) and hands its matches to the
// sink. False once the sink can take nothing more. Throws GaveUp.
bool search_file(LineSearcher& searcher, FileSource& source, const std::string& file, Sink& sink);

}  // namespace quorvel::search
