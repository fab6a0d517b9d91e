/*
 * Holds a directory open and keeps its resolved path beside the descriptor, so relative paths can
 * start from either: base_fd hands out the descriptor, while at_cwd joins onto the text.
 */
#include "sys/workdir.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace quorvel::sys {

WorkDir::WorkDir(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) throw std::invalid_argument("cwd must be a path");
    fd_.reset(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd_) {
        // Saved at once, because the stat below may replace errno before the messages use it.
        int err = errno;
        struct stat st;
        if (err == ENOTDIR || (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)))
            throw std::invalid_argument("cwd is not a directory: " + path);
        if (err == ENOENT) throw std::invalid_argument("cwd does not exist: " + path);
        throw std::invalid_argument("cwd cannot be opened: " + path + " (" + std::strerror(err) + ")");
    }
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) throw std::invalid_argument("cwd cannot be resolved: " + path + " (" + std::strerror(errno) + ")");
    path_ = real;
    std::free(real);
}

std::string at_cwd(const WorkDir* cwd, const std::string& path) {
    if (!cwd || path.empty() || path[0] == '/') return path;
    // "/" already ends in a slash, so "a" becomes "/a" and not "//a".
    return cwd->path() == "/" ? "/" + path : cwd->path() + "/" + path;
}

}  // namespace quorvel::sys
