#pragma once
// The directory walk shared by Glob and Grep: readdir with the entries' d_type (a
// status query only for links and file systems that do not say), symbolic links to
// directories never followed. Below the root, what cannot be opened or listed is
// skipped without a word; a root that fails is raised as a filesystem error.
#include <fcntl.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace quorvel {

struct WalkFile {
    const std::string& path;    // the root joined with the relative path
    std::string_view relative;  // elements joined by "/"
    std::string_view name;      // the last element
    int dir_fd;                 // the open directory holding it, or -1 (very deep entries)
};

// Calls on_file for every regular file below root (a link counts when it points to
// one). Sorted walks visit entries in ascending path order, element by element, so
// that ./a/b.py comes before ./a-b.py; unsorted walks take each directory in the
// order the file system lists it. Checks for Ctrl-C
// now and then. A confined walk (`root_fd` open, naming the root) starts from that
// descriptor, follows no symbolic link at all, and never opens anything by its path,
// so nothing renamed or swapped meanwhile takes it out of the tree. Otherwise a relative
// root, and the paths opened below it, resolve against `base_fd` (a working directory).
void walk_files(const std::string& root, bool sorted, const std::function<void(const WalkFile&)>& on_file,
                int root_fd = -1, int base_fd = AT_FDCWD);

// An unsorted walk on up to `threads` threads: on_file(thread_index, file) is called
// from all of them at once, each index from one thread only. The files are those of
// walk_files; their order is not kept.
void walk_files_parallel(const std::string& root, int threads,
                         const std::function<void(std::size_t, const WalkFile&)>& on_file, int base_fd = AT_FDCWD);

}  // namespace quorvel
