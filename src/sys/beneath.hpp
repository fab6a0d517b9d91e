#pragma once
// Opening a path so that it cannot leave a directory: no "..", absolute or escaping
// symbolic link, and no /proc magic link takes the open outside it, whatever is
// renamed or swapped meanwhile.
#include <sys/types.h>

#include <string>

namespace quorvel::sys {

// Opens `relative` beneath the directory `dir_fd` with open(2) `flags` and `mode`.
// The descriptor, or -1 with errno: EXDEV when resolution would leave the directory
// (or meet a magic link), else the open's own errno. Uses openat2 with RESOLVE_BENEATH
// where the kernel has it, else walk_beneath.
int open_beneath(int dir_fd, const std::string& relative, int flags, mode_t mode = 0);

// The same by a walk one element at a time: each opened with O_NOFOLLOW relative to
// the last, a symbolic link read and spliced in (an absolute one is an escape), ".."
// allowed only while it stays inside.
int walk_beneath(int dir_fd, const std::string& relative, int flags, mode_t mode = 0);

}  // namespace quorvel::sys
