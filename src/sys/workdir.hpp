#pragma once
// A working directory of our own: the directory a call's relative paths resolve
// against in place of the process's. It is held open, so that it stays the directory
// it was (as a process's working directory does) whatever the process's changes to.
#include <fcntl.h>

#include <string>

#include "sys/fd.hpp"

namespace quorvel::sys {

class WorkDir {
public:
    // std::invalid_argument when `path` names no directory that can be opened.
    explicit WorkDir(const std::string& path);
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;

    const std::string& path() const { return path_; }  // absolute, links resolved
    int fd() const { return fd_.get(); }                // O_PATH, close-on-exec

private:
    std::string path_;
    UniqueFd fd_;
};

// What relative paths resolve against: `cwd`, or the process's working directory.
inline int base_fd(const WorkDir* cwd) { return cwd ? cwd->fd() : AT_FDCWD; }

// `path` made absolute against `cwd` when it is relative (and not empty); unchanged
// without a `cwd`. For what takes paths rather than a directory to start from (the
// sandbox, a child's start directory).
std::string at_cwd(const WorkDir* cwd, const std::string& path);

}  // namespace quorvel::sys
