#include "sys/same_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <deque>
#include <vector>

#include "sys/limits.hpp"

namespace quorvel::sys {
namespace {

std::string inode_key(const struct stat& st) {
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// The components of `path`, empty ones and "." left out, in front of `todo`.
void push_components(const std::string& path, std::deque<std::string>& todo) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        i = j + 1;
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
}

std::string parent_of(const std::string& dir) {
    std::size_t slash = dir.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

std::string joined(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

}  // namespace

std::optional<std::string> file_identity(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return "file " + inode_key(st);

    // Walked a component at a time, links followed: `real` is the deepest directory
    // that exists (with no link left in it), `rest` the components past it, none of
    // which exists yet.
    std::string real = "/";
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) return std::nullopt;
        real = cwd;
    }
    std::deque<std::string> todo;
    push_components(path, todo);
    std::vector<std::string> rest;
    int links = 0;
    while (!todo.empty()) {
        std::string part = std::move(todo.front());
        todo.pop_front();
        if (!rest.empty()) {
            // Beyond what exists: the directories are made as named, so ".." undoes the last.
            if (part == "..")
                rest.pop_back();
            else
                rest.push_back(std::move(part));
            continue;
        }
        if (part == "..") {
            real = parent_of(real);
            continue;
        }
        std::string next = joined(real, part);
        if (::lstat(next.c_str(), &st) != 0) {
            rest.push_back(std::move(part));
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) return std::nullopt;
            char target[PATH_MAX];
            ssize_t n = ::readlink(next.c_str(), target, sizeof target);
            if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
            // The link's text takes its place, from the directory that holds it.
            const std::string text(target, static_cast<std::size_t>(n));
            if (text[0] == '/') real = "/";
            push_components(text, todo);
            continue;
        }
        real = std::move(next);
    }
    if (::stat(real.c_str(), &st) != 0) return std::nullopt;  // changed under us
    if (rest.empty()) return "file " + inode_key(st);           // made meanwhile
    std::string key = "new " + inode_key(st);
    for (const auto& part : rest) key += "/" + part;
    return key;
}

}  // namespace quorvel::sys
