/*
 * Builds the report text, appending to out_ only the items that fall inside the page. The search
 * loop passes matching lines to match and then calls finish for the file; names and counts are
 * written in finish, plain matching lines at once in match. With context, match only notes line
 * numbers and finish reads the file a second time. The item count runs on from file to file, and a
 * false return ends the search.
 */
#include "tools/search/sink.hpp"

#include <algorithm>
#include <cstring>

#include "tools/search/source.hpp"

namespace quorvel::search {

void Sink::set_page(std::size_t offset, std::size_t limit) {
    offset_ = offset;
    // Items count from 0: offset 10 and limit 5 give a cap of 15, so items 10 to 14 are written.
    cap_ = limit > 0 ? offset + limit : std::numeric_limits<std::size_t>::max();
}

void Sink::add_line(const std::string& file, char sep, std::size_t line, const char* text, std::size_t size) {
    out_ += file;
    out_ += sep;
    out_ += std::to_string(line);
    out_ += sep;
    out_.append(text, size);
    out_ += '\n';
}

bool Sink::add_file(const std::string& file, std::size_t matches, bool with_count) {
    if (matches > 0) {
        if (full()) return false;
        if (begin_item()) {
            out_ += file;
            if (with_count) {
                out_ += ':';
                out_ += std::to_string(matches);
            }
            out_ += '\n';
        }
    }
    return !full();
}

bool FilesSink::finish(const std::string& file, std::size_t matches, FileSource&) {
    return add_file(file, matches, false);
}

bool CountSink::finish(const std::string& file, std::size_t matches, FileSource&) {
    return add_file(file, matches, true);
}

bool ContentSink::match(const std::string& file, std::size_t line, const char* text, std::size_t size) {
    if (with_context()) {
        // Lines before the match have already gone by, so the text waits for the second reading.
        match_lines_.push_back(line);
        return true;
    }
    if (full()) return false;
    if (begin_item()) add_line(file, ':', line, text, size);
    return true;
}

bool ContentSink::finish(const std::string& file, std::size_t, FileSource& source) {
    if (!match_lines_.empty()) {
        emit_context(file, source);
        // The sink serves many files; leftover numbers would mark lines of the next one.
        match_lines_.clear();
    }
    return !full();
}

// Widens each match by the context, merges ranges that touch or overlap, then reads
// the file again and writes the lines of the ranges.
void ContentSink::emit_context(const std::string& file, FileSource& source) {
    ranges_.clear();
    for (std::size_t m : match_lines_) {
        // Unsigned subtraction would wrap near the top: match 2 with 3 lines before starts at 1.
        std::size_t lo = m > before_ ? m - before_ : 1;
        std::size_t hi = m + std::min(after_, std::numeric_limits<std::size_t>::max() - m);
        // With 2 lines each side, matches 5 and 10 give 3-7 and 8-12, joined as 3-12.
        if (ranges_.empty() || lo > ranges_.back().second + 1)
            ranges_.emplace_back(lo, hi);
        else
            ranges_.back().second = std::max(ranges_.back().second, hi);
    }
    source.rewind();
    std::size_t r = 0, next_match = 0;
    Block block;
    while (r < ranges_.size() && source.next(block)) {
        const char* data = block.data;
        const char* end = data + block.size;
        std::size_t line = block.first_line;
        for (const char* p = data; p < end && r < ranges_.size(); ++line) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            const char* e = nl ? nl : end;
            const char* b = p;
            p = nl ? nl + 1 : end;
            if (line < ranges_[r].first) continue;
            if (line == ranges_[r].first && r > 0) {
                if (full()) return;
                // The separator is an item too and uses up a place in the page.
                if (begin_item()) out_ += "--\n";
            }
            // Tested again because the separator may have taken the last place.
            if (full()) return;
            while (next_match < match_lines_.size() && match_lines_[next_match] < line) ++next_match;
            if (begin_item()) {
                const bool is_match = next_match < match_lines_.size() && match_lines_[next_match] == line;
                if (e > b && e[-1] == '\r') --e;
                add_line(file, is_match ? ':' : '-', line, b, static_cast<std::size_t>(e - b));
            }
            if (line == ranges_[r].second) ++r;
        }
    }
}

}  // namespace quorvel::search
