/*
 * Searches one file or a directory tree for a PCRE2 pattern and returns the report as one string,
 * with the tool's description and argument schema beside it. A run reads its arguments, compiles
 * the pattern, resolves the path and builds the file filters, so that bad input comes back as
 * error text before any file is searched. Matches then flow from a searcher into a sink, whose
 * kind is set by the output mode and which holds the paging limits. A directory is walked either
 * on this thread or by feeding a parallel search, while a named file is always searched here.
 * Inside a sandbox, opening goes through the sandbox or through descriptors of the walk.
 */
#include "tools/grep.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "engine/args.hpp"
#include "engine/errors.hpp"
#include "sys/sandbox.hpp"
#include "sys/workdir.hpp"
#include "tools/glob_pattern.hpp"
#include "tools/search/parallel.hpp"
#include "tools/sandbox_text.hpp"
#include "tools/search/searcher.hpp"
#include "tools/search/sink.hpp"
#include "tools/search/source.hpp"
#include "tools/walk.hpp"

namespace quorvel {
namespace {

// Language names for the `type` argument; built when the module loads. Globs match
// ignoring case, so "Makefile" also finds makefile.
const std::map<std::string, std::vector<std::string>> kFileTypes = {
    {"py", {"*.py", "*.pyi"}},
    {"js", {"*.js", "*.mjs", "*.cjs"}},
    {"jsx", {"*.jsx"}},
    {"ts", {"*.ts", "*.tsx"}},
    {"tsx", {"*.tsx"}},
    {"rs", {"*.rs"}},
    {"rust", {"*.rs"}},
    {"cpp", {"*.cpp", "*.cxx", "*.cc", "*.C"}},
    {"c", {"*.c", "*.h"}},
    {"hpp", {"*.hpp", "*.hxx", "*.h"}},
    {"cs", {"*.cs", "*.csx"}},
    {"go", {"*.go"}},
    {"java", {"*.java"}},
    {"kt", {"*.kt", "*.kts"}},
    {"kotlin", {"*.kt", "*.kts"}},
    {"scala", {"*.scala", "*.sc", "*.sbt"}},
    {"swift", {"*.swift"}},
    {"rb", {"*.rb"}},
    {"php", {"*.php", "*.phtml"}},
    {"perl", {"*.pl", "*.pm", "*.t", "*.pod"}},
    {"lua", {"*.lua"}},
    {"r", {"*.R", "*.Rmd"}},
    {"sh", {"*.sh", "*.bash", "*.zsh"}},
    {"sql", {"*.sql"}},
    {"html", {"*.html", "*.htm"}},
    {"css", {"*.css", "*.scss", "*.sass"}},
    {"scss", {"*.scss"}},
    {"json", {"*.json"}},
    {"yaml", {"*.yaml", "*.yml"}},
    {"toml", {"*.toml"}},
    {"xml", {"*.xml", "*.xsd", "*.xsl", "*.xslt", "*.dtd", "*.xhtml"}},
    {"md", {"*.md", "*.markdown"}},
    {"txt", {"*.txt"}},
    {"make", {"Makefile", "GNUmakefile", "*.mk", "*.mak"}},
    {"cmake", {"CMakeLists.txt", "*.cmake"}},
    {"docker", {"Dockerfile", "Dockerfile.*", "*.dockerfile"}},
    {"proto", {"*.proto"}},
};

constexpr const char* kMultilineDescription =
    "Multiline mode (default: false): the pattern is matched against the whole file, so a match may span lines; "
    "\".\" does not match a line end unless the pattern says (?s), and ^ and $ match at the start and end of every "
    "line. Content mode shows every line a match touches; count counts matches. Files over 256 MiB are searched in "
    "pieces of whole lines, and a match cannot span two pieces.";

// The table is a sorted map, so the names come out in alphabetical order, joined by ", ". They are
// listed for the caller when a type is not found.
std::string known_types() {
    std::string names;
    for (const auto& row : kFileTypes) names += (names.empty() ? "" : ", ") + row.first;
    return names;
}

}  // namespace

std::string GrepTool::description() {
    return "A powerful search tool built on PCRE2\n"
           "\n"
           "  Usage:\n"
           "  - ALWAYS use Grep for search tasks. NEVER invoke `grep` or `rg` as a Bash command. The Grep tool has "
           "been optimized for correct permissions and access.\n"
           "  - Supports full regex syntax (e.g., \"log.*Error\", \"function\\s+\\w+\")\n"
           "  - Filter files with glob parameter (e.g., \"*.js\", \"**/*.tsx\") or type parameter (e.g., \"js\", "
           "\"py\", \"rust\")\n"
           "  - Output modes: \"content\" shows matching lines, \"files_with_matches\" shows only file paths "
           "(default), \"count\" shows match counts\n"
           "  - Pattern syntax: Uses PCRE2 (not grep) - literal braces need escaping (use `interface\\{\\}` to "
           "find `interface{}` in Go code)\n"
           "  - Multiline matching: By default patterns match within single lines only. For cross-line patterns "
           "like `struct \\{[\\s\\S]*?field`, use `multiline: true`\n";
}

// The defaults given here only inform the caller. run() applies its own when an argument is
// absent, so a changed default has to be changed in both places, such as the 250 of head_limit.
json GrepTool::input_schema() {
    auto prop = [](const char* type, const char* description) {
        return json{{"type", type}, {"description", description}};
    };
    json props = json::object();
    props["pattern"] = prop("string", "Regular expression to search for");
    props["path"] = prop("string", "Directory or file to search (default: \".\")");
    props["glob"] = prop("string", "File filter glob pattern (e.g., \"*.rs\", \"**/*.py\")");
    props["type"] = prop("string",
                         "Language type filter (e.g., \"py\", \"cpp\", \"js\"). Combined with the glob "
                         "parameter, a file must pass both.");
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
    props["multiline"] = prop("boolean", kMultilineDescription);
    props["multiline"]["default"] = false;
    return json{{"type", "object"}, {"properties", props}, {"required", json::array({"pattern"})}};
}

// Problems are reported as returned text in a fixed order: first the regular expression, then the
// path, then the file type. A call with both a broken pattern and a missing path therefore hears
// about the pattern only.
std::string GrepTool::run(const json& input, const Place& at) {
    const sys::Sandbox* sandbox = at.sandbox;
    const std::string pattern = args::required_string(input, "pattern");
    const std::string path = args::optional_string(input, "path", ".");
    const std::string glob = args::optional_string(input, "glob", "");
    const std::string type = args::optional_string(input, "type", "");
    const std::string mode = args::optional_string(input, "output_mode", "files_with_matches");
    const bool caseless = args::optional_bool(input, "-i", false);
    const bool multiline = args::optional_bool(input, "multiline", false);
    const int head_limit = args::optional_int(input, "head_limit", 250);
    const int offset_arg = args::optional_int(input, "offset", 0);
    int after = 0, before = 0;
    // The two spellings of the symmetric context compete and the larger wins. From 1 upwards it
    // also overrides the one-sided widths: -C 2 with -A 5 gives two lines before and two after,
    // while -C 0 with -A 5 leaves the five lines after.
    const int c = std::max(args::optional_int(input, "-C", 0), args::optional_int(input, "context", 0));
    if (c >= 1) {
        after = before = c;
    } else {
        after = args::optional_int(input, "-A", 0);
        before = args::optional_int(input, "-B", 0);
    }
    // Negative widths count as none.
    after = std::max(after, 0);
    // The clamp must come before the widths are cast to std::size_t for the content sink, where -1
    // would turn into an enormous count.
    before = std::max(before, 0);

    search::LineSearcher line_searcher;
    search::MultilineSearcher multiline_searcher;
    std::string error;
    // Only the searcher for the chosen mode is compiled; the other one stays unused for the rest
    // of the call.
    if (!(multiline ? multiline_searcher.compile(pattern, caseless, &error)
                    : line_searcher.compile(pattern, caseless, &error)))
        return "Error: Invalid regex pattern: " + error;

    // Filled by either branch below, and later decides between searching a single file and walking
    // a directory.
    struct stat st;
    // Inside a sandbox the path is opened beneath a readable tree, and the search
    // goes on from that descriptor only. Outside one, what is opened by its path
    // starts from the working directory (`base`; -1: the process's).
    sys::UniqueFd root_fd;
    const int base = at.cwd ? at.cwd->fd() : -1;
    if (sandbox) {
        // O_PATH yields a descriptor that marks the place but cannot be read from. That is enough
        // for the type check and as the root of a walk; a regular file has to be opened a second
        // time further down.
        root_fd.reset(sandbox->open(sys::at_cwd(at.cwd, path), false, O_PATH));
        if (!root_fd && errno == EXDEV) return outside_sandbox(path);
        // The type is taken from the descriptor and not from the path again, so it describes the
        // very object the walk will start from.
        if (!root_fd || ::fstat(root_fd.get(), &st) != 0) return "Error: Path does not exist: " + path;
    } else if (path.empty() || ::fstatat(sys::base_fd(at.cwd), path.c_str(), &st, 0) != 0) {
        return "Error: Path does not exist: " + path;
    }

    // A file passes when it matches one glob of the type (if any) and the glob (if any).
    std::vector<GlobMatcher> type_filters, glob_filters;
    // Compiles one glob and appends it to the given list. The two lists stay apart because a file
    // needs one hit in each list that has entries, not one hit overall.
    auto add_filter = [](std::vector<GlobMatcher>& to, const std::string& g) {
        if (g.empty()) return;  // an empty glob lets every file through
        GlobMatcher m;
        if (m.compile(g)) to.push_back(std::move(m));
    };
    if (!type.empty()) {
        auto row = kFileTypes.find(type);
        if (row == kFileTypes.end()) return "Error: Unknown file type: " + type + " (known: " + known_types() + ")";
        for (const std::string& g : row->second) add_filter(type_filters, g);
    }
    add_filter(glob_filters, glob);
    // An empty list lets everything through, which is how an absent type or glob drops out of the
    // test. The lists are taken by non-const reference because GlobMatcher::matches() is not a
    // const method.
    auto passes = [](std::vector<GlobMatcher>& filters, const WalkFile& f) {
        return filters.empty() || std::any_of(filters.begin(), filters.end(),
                                              [&](GlobMatcher& m) { return m.matches(f.relative, f.name); });
    };

    // A factory rather than a single object, since the parallel search is handed the same recipe
    // to make further sinks of the same kind. The context widths matter to the content sink alone.
    auto make_sink = [&]() -> std::unique_ptr<search::Sink> {
        if (mode == "content")
            return std::make_unique<search::ContentSink>(static_cast<std::size_t>(before),
                                                         static_cast<std::size_t>(after));
        if (mode == "count") return std::make_unique<search::CountSink>();
        // The default mode ends here, as does a mode string that is neither of the two tested
        // above.
        return std::make_unique<search::FilesSink>();
    };
    std::unique_ptr<search::Sink> sink = make_sink();
    // Negative numbers are turned into 0 before the casts: an offset of -3 skips nothing, and a
    // head_limit of -1 means the same as 0, which the schema describes as unlimited.
    sink->set_page(offset_arg > 0 ? static_cast<std::size_t>(offset_arg) : 0,
                   head_limit > 0 ? static_cast<std::size_t>(head_limit) : 0);

    const int threads = step_threads();
    // Stays empty unless the search really runs on several threads; the walk below picks its route
    // by testing it.
    std::optional<search::ParallelSearch> parallel;
    // Workers open files by path: inside a sandbox the search stays on the walk's
    // descriptors, on this thread.
    if (threads > 1 && !S_ISREG(st.st_mode) && !sandbox)
        parallel.emplace(
            threads, multiline,
            [&](search::LineSearcher& line, search::MultilineSearcher& whole) {
                // The result is not looked at because the same pattern with the same flags has
                // already compiled above. Each searcher handed in here needs its own compilation.
                multiline ? whole.compile(pattern, caseless, &error) : line.compile(pattern, caseless, &error);
            },
            make_sink, *sink, base);

    // One source serves each file searched on this thread in turn.
    search::FileSource source;
    // A multiline match may span any lines: files are one block up to the longest line.
    if (multiline) source.set_window(search::FileSource::kMaxLineBytes);
    // Counts the files tried on this thread, including those that turn out to be unreadable.
    std::size_t files_seen = 0;
    // Searches whatever the source currently has open, so opening must have succeeded first. The
    // file argument only supplies the name. The result is passed on as the answer to whether
    // searching further files is still worthwhile.
    auto search_open = [&](const std::string& file) {
        return multiline ? search::search_file(multiline_searcher, source, file, *sink)
                         : search::search_file(line_searcher, source, file, *sink);
    };
    // Searches one file. Returns false once nothing more can reach the report.
    auto search_one = [&](int dir_fd, const char* name, const std::string& file) -> bool {
        // The counter is raised before the test, so the check falls on the 256th file, the 512th
        // and so on, which keeps its cost out of short searches.
        if (++files_seen % 256 == 0) check_interrupt();
        // What cannot be read is skipped; so is, where only some trees are readable, a
        // file with other names (one of them may lie outside).
        if (!source.open(dir_fd, name, file, sandbox != nullptr, sandbox && !sandbox->reads_everything()))
            return true;
        // An unreadable file answered true above, so it never ends the walk; only the search
        // itself can do that.
        return search_open(file);
    };

    // A search that gives up leaves through the handler at the end. The error text then replaces
    // the report, and matches already collected are dropped.
    try {
        // A file named directly is searched without consulting the type and glob filters, which
        // apply to walked files only. An unknown type is still refused earlier.
        if (S_ISREG(st.st_mode) && sandbox) {
            int fd = sandbox->open(sys::at_cwd(at.cwd, path), false, search::FileSource::kOpenFlags);
            // The second opening resolves the path anew, so the refusal is tested again: the path
            // may lead elsewhere by now.
            if (fd < 0 && errno == EXDEV) return outside_sandbox(path);
            // When the source does not take the descriptor, nothing is searched and the empty sink
            // produces the "no matches" answer.
            if (source.adopt(fd)) search_open(path);
        } else if (S_ISREG(st.st_mode)) {
            // With a single file there is no walk to end, so the result is ignored.
            search_one(base, path.c_str(), path);
        } else {
            // Thrown from the callback to leave walk_files early, because that callback returns
            // nothing and so cannot ask for an end.
            struct Stop {};
            // take(file) searches or queues a file; false once nothing more can reach the report.
            auto walk = [&](const auto& take) {
                // The tests run in order and stop at the first failure, so a file is opened or
                // queued only after passing both filters.
                walk_files(path, true, [&](const WalkFile& f) {
                    if (passes(type_filters, f) && passes(glob_filters, f) && !take(f)) throw Stop{};
                }, root_fd.get(), sys::base_fd(at.cwd));
            };
            // Catches the early end only. What the sink has gathered by then is a normal result,
            // whereas GaveUp passes through to the outer handler.
            try {
                if (parallel)
                    parallel->run([&](const search::ParallelSearch::Add& add) {
                        // Only the path is handed over, since the workers open files by path and
                        // not from the walk's directory descriptors.
                        walk([&](const WalkFile& f) { return add(f.path); });
                    });
                else
                    walk([&](const WalkFile& f) {
                        // A very deep file comes without its directory: opened by its path.
                        return f.dir_fd >= 0 ? search_one(f.dir_fd, f.name.data(), f.path)
                                             : search_one(base, f.path.c_str(), f.path);
                    });
            } catch (const Stop&) {
            }
        }
    } catch (const search::GaveUp& e) {
        return "Error: Regex search gave up at " + e.file + ":" + std::to_string(e.line) + ": " + e.reason +
               " (the pattern backtracks too much; make it more specific)";
    }

    if (sink->empty()) return "(no matches)";
    // The sink is not used after this point, so its text can be moved out instead of copied.
    return std::move(sink->text());
}

}  // namespace quorvel
