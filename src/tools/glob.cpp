#include "tools/glob.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "engine/args.hpp"
#include "engine/errors.hpp"
#include "sys/fd.hpp"
#include "sys/sandbox.hpp"
#include "sys/workdir.hpp"
#include "tools/glob_pattern.hpp"
#include "tools/sandbox_text.hpp"
#include "tools/walk.hpp"

namespace quorvel {
namespace {

struct Match {
    std::string path;
    struct timespec mtime;
};

bool newer(const Match& a, const Match& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
    return a.path < b.path;  // equal times: a fixed order rather than the file system's
}

}  // namespace

std::string GlobTool::description() {
    return "- Fast file pattern matching tool that works with any codebase size\n"
           "- Supports glob patterns like \"**/*.js\" or \"src/**/*.ts\"\n"
           "- Returns matching file paths sorted by modification time\n"
           "- Use this tool when you need to find files by name patterns";
}

json GlobTool::input_schema() {
    json props = json::object();
    props["pattern"] = {{"type", "string"}, {"description", "Glob pattern (e.g., \"**/*.cpp\", \"src/*.hpp\")"}};
    props["path"] = {{"type", "string"}, {"description", "Root directory to search (default: \".\")"}};
    return json{{"type", "object"}, {"properties", props}, {"required", json::array({"pattern"})}};
}

std::string GlobTool::run(const json& input, const Place& at) {
    const sys::Sandbox* sandbox = at.sandbox;
    const int base = sys::base_fd(at.cwd);  // what a relative path outside a sandbox starts from
    const std::string pattern = args::required_string(input, "pattern");
    const std::string root = args::optional_string(input, "path", ".");

    struct stat st;
    sys::UniqueFd root_fd;
    if (sandbox) {
        root_fd.reset(sandbox->open(sys::at_cwd(at.cwd, root), false, O_PATH));
        if (!root_fd && errno == EXDEV) return outside_sandbox(root);
        if (!root_fd) return "Error: Path does not exist: " + root;
    } else if (root.empty() || ::fstatat(base, root.c_str(), &st, 0) != 0) {
        return "Error: Path does not exist: " + root;
    }

    GlobMatcher matcher;
    if (!matcher.compile(pattern)) return "Error: Invalid glob pattern: " + matcher.error();

    // One list per thread of the walk; the sort below makes the order the sequential one.
    const int threads = step_threads();
    std::vector<std::vector<Match>> found(static_cast<std::size_t>(std::max(threads, 1)));
    std::vector<GlobMatcher> matchers(found.size() - 1);  // a matcher is not shared between threads
    for (GlobMatcher& m : matchers) m.compile(pattern);
    auto on_file = [&](std::size_t index, const WalkFile& f) {
        if (!(index == 0 ? matcher : matchers[index - 1]).matches(f.relative, f.name)) return;
        struct stat fst;
        int rc = f.dir_fd >= 0 ? fstatat(f.dir_fd, f.name.data(), &fst, sandbox ? AT_SYMLINK_NOFOLLOW : 0)
                               : ::fstatat(base, f.path.c_str(), &fst, 0);
        if (rc != 0) return;  // gone since the listing, or not to be reached: skipped
        Match m{f.path, fst.st_mtim};
        std::replace(m.path.begin(), m.path.end(), '\\', '/');
        found[index].push_back(std::move(m));
    };
    // The parallel walk opens directories by path: inside a sandbox the walk stays on
    // descriptors beneath the root, on this thread.
    if (threads > 1 && !sandbox)
        walk_files_parallel(root, threads, on_file, base);
    else
        walk_files(root, false, [&](const WalkFile& f) { on_file(0, f); }, root_fd.get(), base);
    std::vector<Match> matches = std::move(found[0]);
    for (std::size_t k = 1; k < found.size(); ++k)
        matches.insert(matches.end(), std::make_move_iterator(found[k].begin()), std::make_move_iterator(found[k].end()));

    if (matches.empty()) return "(no matches)";
    std::sort(matches.begin(), matches.end(), newer);
    std::string out;
    for (const Match& m : matches) {
        out += m.path;
        out += '\n';
    }
    return out;
}

}  // namespace quorvel
