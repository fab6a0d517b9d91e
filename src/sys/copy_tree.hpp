#pragma once
// A working copy of a directory tree: each regular file by reflink where the
// filesystem shares blocks, else by copy_file_range in the kernel, never by hard link
// (a command writing to the copy would write to the original). Every entry is opened
// beneath its parent's descriptor without following links, so a link inside the tree
// is copied as a link and never walked out of it.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace quorvel::sys {

struct CopyCounts {
    std::uint64_t files = 0, directories = 0, symlinks = 0, skipped = 0, bytes = 0;
    std::uint64_t cloned = 0;  // files whose blocks were shared by reflink
};

// A step that failed: the errno, the path (in the source or the copy) it failed on, and
// what() as "cannot <step>: <the errno's text>".
class CopyError : public std::runtime_error {
public:
    CopyError(int err, std::string path, const std::string& what)
        : std::runtime_error(what), err_(err), path_(std::move(path)) {}
    int err() const { return err_; }
    const std::string& path() const { return path_; }

private:
    int err_;
    std::string path_;
};

// Copies the directory `src` (a link there is followed: it names the tree) to `dest`,
// which must not exist yet; its parent must. Modes (with the set-id and sticky bits)
// and access and modification times are kept; owners are not. FIFOs are made anew;
// sockets and device nodes are skipped (counted). An entry that vanishes while the
// tree is walked is skipped; a file is copied up to its size when opened (less if it
// shrinks meanwhile). With `reflink` false, no reflink is tried. Files are copied on up
// to `threads` threads (0: one for each core the process may run on, at most 4) once the tree
// has shown enough of them to pay for the threads; the calling thread walks the tree
// and makes each directory before its files are copied into it. Throws CopyError (the
// first failure of any thread); what was copied before the failure stays for the
// caller to remove.
CopyCounts copy_tree(const std::string& src, const std::string& dest, bool reflink = true, int threads = 0);

}  // namespace quorvel::sys
