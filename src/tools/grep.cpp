#include "tools/grep.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "engine/args.hpp"
#include "engine/errors.hpp"
#include "tools/glob_pattern.hpp"
#include "tools/literal.hpp"
#include "tools/regex.hpp"
#include "tools/walk.hpp"

namespace quorvel {
namespace {

// Language names for the `type` argument; built when the module loads.
const std::map<std::string, std::vector<std::string>> kFileTypes = {
    {"py", {"*.py", "*.pyi"}},
    {"js", {"*.js", "*.mjs", "*.cjs"}},
    {"ts", {"*.ts", "*.tsx"}},
    {"rs", {"*.rs"}},
    {"cpp", {"*.cpp", "*.cxx", "*.cc", "*.C"}},
    {"c", {"*.c", "*.h"}},
    {"go", {"*.go"}},
    {"java", {"*.java"}},
    {"rb", {"*.rb"}},
    {"cs", {"*.cs"}},
    {"swift", {"*.swift"}},
    {"kt", {"*.kt", "*.kts"}},
    {"html", {"*.html", "*.htm"}},
    {"css", {"*.css", "*.scss", "*.sass"}},
    {"json", {"*.json"}},
    {"yaml", {"*.yaml", "*.yml"}},
    {"toml", {"*.toml"}},
    {"md", {"*.md", "*.markdown"}},
    {"sh", {"*.sh", "*.bash", "*.zsh"}},
    {"sql", {"*.sql"}},
    {"cmake", {"CMakeLists.txt", "*.cmake"}},
    {"hpp", {"*.hpp", "*.hxx", "*.h"}},
    {"txt", {"*.txt"}},
};

constexpr std::size_t kBinaryProbe = 512;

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

// A growable byte buffer that is never cleared: reading a file overwrites it.
struct FileBuffer {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
    std::size_t size = 0;

    void reserve(std::size_t n) {
        if (n <= capacity) return;
        std::size_t grown = std::max(n, capacity * 2);
        std::unique_ptr<char[]> next(new char[grown]);
        if (size) std::memcpy(next.get(), data.get(), size);
        data = std::move(next);
        capacity = grown;
    }
};

// Reads a whole regular file into buf (relative to dir_fd when that is open); false
// when it cannot be opened. A read error part way keeps what was read.
bool read_file(int dir_fd, const char* name, const std::string& path, FileBuffer& buf) {
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = dir_fd >= 0 ? ::openat(dir_fd, name, flags) : ::open(path.c_str(), flags);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    buf.size = 0;
    buf.reserve(static_cast<std::size_t>(st.st_size) + 1);  // +1 sees the end (or growth) at once
    for (;;) {
        if (buf.size == buf.capacity) buf.reserve(buf.capacity * 2);
        ssize_t got = ::read(fd, buf.data.get() + buf.size, buf.capacity - buf.size);
        if (got > 0) {
            buf.size += static_cast<std::size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(fd);
    return true;
}

constexpr std::size_t kNoCap = std::numeric_limits<std::size_t>::max();

// The report under construction: items are counted as the report would list them,
// but only those inside the page are written.
struct Report {
    std::size_t offset = 0;
    std::size_t cap = kNoCap;  // offset + limit
    std::size_t items = 0;
    std::string out;

    bool full() const { return items >= cap; }
    // Begins an item; true when it falls inside the page (then append its text).
    bool begin_item() {
        return items++ >= offset;
    }
};

void append_number(std::string& out, std::size_t n) { out += std::to_string(n); }

}  // namespace

std::string GrepTool::description() {
    return "A powerful search tool built on ripgrep\n"
           "\n"
           "  Usage:\n"
           "  - ALWAYS use Grep for search tasks. NEVER invoke `grep` or `rg` as a Bash command. The Grep tool has "
           "been optimized for correct permissions and access.\n"
           "  - Supports full regex syntax (e.g., \"log.*Error\", \"function\\s+\\w+\")\n"
           "  - Filter files with glob parameter (e.g., \"*.js\", \"**/*.tsx\") or type parameter (e.g., \"js\", "
           "\"py\", \"rust\")\n"
           "  - Output modes: \"content\" shows matching lines, \"files_with_matches\" shows only file paths "
           "(default), \"count\" shows match counts\n"
           "  - Use Agent tool for open-ended searches requiring multiple rounds\n"
           "  - Pattern syntax: Uses ripgrep (not grep) - literal braces need escaping (use `interface\\{\\}` to "
           "find `interface{}` in Go code)\n"
           "  - Multiline matching: By default patterns match within single lines only. For cross-line patterns "
           "like `struct \\{[\\s\\S]*?field`, use `multiline: true`\n";
}

json GrepTool::input_schema() {
    auto prop = [](const char* type, const char* description) {
        return json{{"type", type}, {"description", description}};
    };
    json props = json::object();
    props["pattern"] = prop("string", "Regular expression to search for");
    props["path"] = prop("string", "Directory or file to search (default: \".\")");
    props["glob"] = prop("string", "File filter glob pattern (e.g., \"*.rs\", \"**/*.py\")");
    props["type"] = prop("string",
                         "Language type filter (e.g., \"py\", \"cpp\", \"js\"). Takes precedence over the glob "
                         "parameter.");
    props["output_mode"] = prop("string", "Output format (default: \"files_with_matches\")");
    props["output_mode"]["enum"] = json::array({"content", "files_with_matches", "count"});
    props["output_mode"]["default"] = "files_with_matches";
    props["-i"] = prop("boolean", "Case-insensitive matching (default: false)");
    props["-i"]["default"] = false;
    props["-A"] = prop("integer", "Number of context lines after each match (content mode)");
    props["-A"]["default"] = 0;
    props["-B"] = prop("integer", "Number of context lines before each match (content mode)");
    props["-B"]["default"] = 0;
    props["-C"] = prop("integer", "Shorthand to set both -A and -B simultaneously (content mode)");
    props["-C"]["default"] = 0;
    props["context"] = prop("integer", "Alias for -C");
    props["context"]["default"] = 0;
    props["head_limit"] = prop("integer", "Maximum number of items to return (default 250, 0=unlimited)");
    props["head_limit"]["default"] = 250;
    props["offset"] = prop("integer", "Number of items to skip (default: 0)");
    props["offset"]["default"] = 0;
    props["multiline"] = prop("boolean", "Multiline mode \u2014 not currently supported (ignored)");
    props["multiline"]["default"] = false;
    return json{{"type", "object"}, {"properties", props}, {"required", json::array({"pattern"})}};
}

std::string GrepTool::call(const json& input) {
    const std::string pattern = args::required_string(input, "pattern");
    const std::string path = args::optional_string(input, "path", ".");
    const std::string glob = args::optional_string(input, "glob", "");
    const std::string type = args::optional_string(input, "type", "");
    const std::string mode = args::optional_string(input, "output_mode", "files_with_matches");
    const bool caseless = args::optional_bool(input, "-i", false);
    const int head_limit = args::optional_int(input, "head_limit", 250);
    const int offset_arg = args::optional_int(input, "offset", 0);
    int after = 0, before = 0;
    const int c = std::max(args::optional_int(input, "-C", 0), args::optional_int(input, "context", 0));
    if (c >= 1) {
        after = before = c;
    } else {
        after = args::optional_int(input, "-A", 0);
        before = args::optional_int(input, "-B", 0);
    }
    // Negative widths count as none.
    after = std::max(after, 0);
    before = std::max(before, 0);
    const bool content = mode == "content";
    const bool count_mode = mode == "count";
    const bool with_context = content && (after > 0 || before > 0);

    LineSearcher searcher;
    std::string error;
    if (!searcher.compile(pattern, caseless, &error)) return "Error: Invalid regex pattern: " + error;

    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return "Error: Path does not exist: " + path;

    std::vector<GlobMatcher> filters;
    auto add_filter = [&](const std::string& g) {
        if (g.empty()) return;  // an empty glob lets every file through
        GlobMatcher m;
        if (m.compile(g)) filters.push_back(std::move(m));
    };
    if (!type.empty()) {
        auto row = kFileTypes.find(type);
        if (row != kFileTypes.end()) {
            for (const std::string& g : row->second) add_filter(g);
        }
    } else {
        add_filter(glob);
    }
    const bool filter_all = filters.empty();

    Report report;
    report.offset = offset_arg > 0 ? static_cast<std::size_t>(offset_arg) : 0;
    if (head_limit > 0) report.cap = report.offset + static_cast<std::size_t>(head_limit);
    FileBuffer buf;
    std::vector<std::size_t> match_lines;  // context mode: indexes of matching lines
    std::vector<std::size_t> line_starts;
    std::size_t files_seen = 0;

    // Context blocks: each match widened by the context widths, touching or
    // overlapping ranges merged, "--" between ranges, ":" after matching lines and
    // "-" after the others.
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    auto emit_context = [&](const std::string& file, const char* data, std::size_t n) {
        line_starts.clear();
        line_starts.push_back(0);
        for (const char* p = data; (p = static_cast<const char*>(std::memchr(p, '\n', data + n - p)));) {
            if (++p < data + n) line_starts.push_back(static_cast<std::size_t>(p - data));
        }
        const std::size_t last = line_starts.size() - 1;
        ranges.clear();
        for (std::size_t m : match_lines) {
            std::size_t lo = m > static_cast<std::size_t>(before) ? m - static_cast<std::size_t>(before) : 0;
            std::size_t hi = std::min(last, m + static_cast<std::size_t>(after));
            if (ranges.empty() || lo > ranges.back().second + 1) {
                ranges.emplace_back(lo, hi);
            } else {
                ranges.back().second = std::max(ranges.back().second, hi);
            }
        }
        std::size_t next_match = 0;
        for (std::size_t r = 0; r < ranges.size(); ++r) {
            if (r > 0) {
                if (report.full()) return;
                if (report.begin_item()) report.out += "--\n";
            }
            for (std::size_t i = ranges[r].first; i <= ranges[r].second; ++i) {
                if (report.full()) return;
                while (next_match < match_lines.size() && match_lines[next_match] < i) ++next_match;
                if (!report.begin_item()) continue;
                const bool is_match = next_match < match_lines.size() && match_lines[next_match] == i;
                std::size_t b = line_starts[i];
                std::size_t e = i < last ? line_starts[i + 1] - 1 : n;
                if (i == last && e > b && data[e - 1] == '\n') --e;
                if (e > b && data[e - 1] == '\r') --e;
                const char sep = is_match ? ':' : '-';
                report.out += file;
                report.out += sep;
                append_number(report.out, i + 1);
                report.out += sep;
                report.out.append(data + b, e - b);
                report.out += '\n';
            }
        }
    };

    // Tests one file. Returns false once nothing more can reach the report.
    auto search_file = [&](int dir_fd, const char* name, const std::string& file) -> bool {
        if (++files_seen % 256 == 0) check_interrupt();
        if (!read_file(dir_fd, name, file, buf)) return true;
        const char* data = buf.data.get();
        const std::size_t n = buf.size;
        if (std::memchr(data, '\0', std::min(n, kBinaryProbe))) return true;

        std::size_t matches = 0;
        // Line numbers are counted lazily, up to the line last reported.
        std::size_t counted_to = 0, line_no = 1;
        auto number_of = [&](std::size_t lb) {
            line_no += count_newlines(data + counted_to, lb - counted_to);
            counted_to = lb;
            return line_no;
        };
        try {
            if (with_context) {
                match_lines.clear();
                searcher.scan(data, n, [&](std::size_t lb, std::size_t) {
                    match_lines.push_back(number_of(lb) - 1);
                    return true;
                });
            } else {
                searcher.scan(data, n, [&](std::size_t lb, std::size_t ce) {
                    ++matches;
                    if (content) {
                        if (report.full()) return false;
                        if (report.begin_item()) {
                            report.out += file;
                            report.out += ':';
                            append_number(report.out, number_of(lb));
                            report.out += ':';
                            report.out.append(data + lb, ce - lb);
                            report.out += '\n';
                        }
                        return true;
                    }
                    return count_mode;  // one match is all files_with_matches needs
                });
            }
        } catch (const LineGaveUp& e) {
            throw GaveUp{file, number_of(e.line_begin), e.reason};
        }

        if (with_context && !match_lines.empty()) {
            matches = match_lines.size();
            emit_context(file, data, n);
        }

        if (matches > 0) {
            if (!content) {
                if (report.full()) return false;
                if (report.begin_item()) {
                    report.out += file;
                    if (count_mode) {
                        report.out += ':';
                        append_number(report.out, matches);
                    }
                    report.out += '\n';
                }
            }
        }
        return !report.full();
    };

    try {
        if (S_ISREG(st.st_mode)) {
            search_file(-1, path.c_str(), path);
        } else {
            struct Stop {};
            try {
                walk_files(path, true, [&](const WalkFile& f) {
                    if (!filter_all) {
                        bool pass = false;
                        for (GlobMatcher& m : filters) {
                            if (m.matches(f.relative, f.name)) {
                                pass = true;
                                break;
                            }
                        }
                        if (!pass) return;
                    }
                    if (!search_file(f.dir_fd, f.name.data(), f.path)) throw Stop{};
                });
            } catch (const Stop&) {
            }
        }
    } catch (const GaveUp& e) {
        return "Error: Regex search gave up at " + e.file + ":" + std::to_string(e.line) + ": " + e.reason +
               " (the pattern backtracks too much; make it more specific)";
    }

    if (report.items == 0) return "(no matches)";
    return report.out;
}

}  // namespace quorvel
