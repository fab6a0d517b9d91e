#include "tools/search/searcher.hpp"

#include <cctype>

namespace quorvel::search {

// Constructs whose outcome at a position depends on text beyond the line: a search of
// the whole buffer could miss a match that the line alone has, so such patterns are
// tested line by line.
bool depends_on_context(std::string_view p) {
    for (std::size_t i = 0; i + 1 < p.size(); ++i) {
        if (p[i] == '\\') {
            if (std::strchr("AzZGKQ", p[i + 1]) && p[i + 1] != '\0') return true;
            ++i;
        } else if (p[i] == '(' && (p[i + 1] == '?' || p[i + 1] == '*')) {
            // Non-capturing groups and named groups are harmless; everything else
            // (lookaround, options, verbs, conditionals, recursion) is not.
            char k = i + 2 < p.size() ? p[i + 2] : '\0';
            if (p[i + 1] == '?' && (k == ':' || k == '|' || k == '>')) continue;
            if (p[i + 1] == '?' && k == '<' && i + 3 < p.size() && std::isalpha(static_cast<unsigned char>(p[i + 3])))
                continue;
            return true;
        }
    }
    return false;
}

namespace {

// The block loop shared by both searchers. Each match is counted once; each line it
// touches goes to the sink once, even when the next match begins on the same line.
template <class S>
bool search_blocks(S& searcher, FileSource& source, const std::string& file, Sink& sink) {
    if (source.binary()) return true;
    const bool numbers = sink.wants_line_numbers();
    const bool every = sink.wants_every_match();
    std::size_t matches = 0;
    bool more = true;
    Block block;
    while (more && source.next(block)) {
        const char* data = block.data;
        // Line numbers are counted lazily, up to the line last reported.
        std::size_t counted_to = 0, line_no = block.first_line;
        auto number_of = [&](std::size_t lb) {
            line_no += count_newlines(data + counted_to, lb - counted_to);
            counted_to = lb;
            return line_no;
        };
        std::size_t unreported = 0;  // start of the first line not yet handed to the sink
        try {
            searcher.scan(data, block.size, [&](std::size_t lb, std::size_t le) {
                ++matches;
                for (std::size_t p = std::max(lb, unreported); p <= le; p = unreported) {
                    std::size_t e = line_end(data, p, le);
                    std::size_t ce = (e > p && data[e - 1] == '\r') ? e - 1 : e;  // one CR goes with the LF
                    if (!sink.match(file, numbers ? number_of(p) : 0, data + p, ce - p)) return more = false;
                    unreported = e + 1;
                }
                return more = every;  // one match is all some sinks need
            });
        } catch (const LineGaveUp& e) {
            throw GaveUp{file, number_of(e.line_begin), e.reason};
        }
    }
    return sink.finish(file, matches, source);
}

}  // namespace

bool search_file(LineSearcher& searcher, FileSource& source, const std::string& file, Sink& sink) {
    return search_blocks(searcher, source, file, sink);
}

bool search_file(MultilineSearcher& searcher, FileSource& source, const std::string& file, Sink& sink) {
    return search_blocks(searcher, source, file, sink);
}

}  // namespace quorvel::search
