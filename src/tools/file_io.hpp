#pragma once
// Whole-file reading and crash-safe file replacement, shared by Read, Write and Edit.
#include <fcntl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::sys {
class Sandbox;
}

namespace quorvel::fileio {

// Returned in place of a descriptor or status when a path lies outside the sandbox.
inline constexpr int kOutsideSandbox = -2;

// A file's bytes, read in one piece (not zero-filled before the read).
struct Bytes {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::string_view view() const { return {data.get(), size}; }
};

// Opens `path` for reading and returns the descriptor (close-on-exec), or -1 when it
// cannot be opened: missing, no permission, a directory, or a path holding a NUL byte
// (which would otherwise name a different file). `size` is the file's size when it
// is a regular file, else 0. Inside a sandbox the path is resolved beneath the
// readable trees (kOutsideSandbox when it is not there, see Sandbox::open).
int open_for_reading(const std::string& path, std::size_t& size, const sys::Sandbox* sandbox = nullptr);

// Reads the whole file at `path` (used unchanged, symbolic links followed). 0, or -1
// when it cannot be opened (as above), or kOutsideSandbox. A read error part way
// through keeps the bytes read so far.
int read_file(const std::string& path, Bytes& out, const sys::Sandbox* sandbox = nullptr);

// Replaces the content of the file at `path` without ever leaving it half-written:
// the new bytes go to a temporary file in the target's directory, which is renamed
// over the target on commit(). A symbolic link is followed to the file it names,
// and the target's permission bits and owner are kept. Where a rename cannot keep
// the file what it is (several hard links, not a regular file, a directory we
// cannot create files in, an owner we cannot give the copy, a rename that fails),
// the target is written in place instead.
class FileReplacer {
public:
    FileReplacer() = default;
    FileReplacer(const FileReplacer&) = delete;
    FileReplacer& operator=(const FileReplacer&) = delete;
    ~FileReplacer();

    // False when the target cannot be opened for writing (the same cases in which
    // opening it for writing with truncation would fail). Nothing is changed then.
    // Inside a sandbox every step is taken beneath a writable tree (outside_sandbox()
    // tells that refusal apart), symbolic links are followed only while they stay
    // there, and a file with several hard links is replaced, never written in place,
    // so that a name of it outside keeps its content.
    bool open(const std::string& path, const sys::Sandbox* sandbox = nullptr);
    bool outside_sandbox() const { return outside_; }
    // Buffered; a failure is remembered and reported by commit().
    void write(const char* p, std::size_t n);
    void write(std::string_view s) { write(s.data(), s.size()); }
    // Flushes, closes and puts the new content in place. False when any write or
    // the close failed; with a temporary file the target is then left untouched.
    bool commit();

private:
    bool open_confined(const std::string& path, const sys::Sandbox& sandbox);
    // Opens the target for writing in place; inside a sandbox never through a link
    // and never a file with other names.
    int open_in_place(const std::string& path, bool truncate);
    bool flush();
    bool write_all(const char* p, std::size_t n);
    void discard();

    int fd_ = -1;
    bool in_place_ = false;
    bool failed_ = false;
    bool confined_ = false;
    bool outside_ = false;
    int dir_fd_ = AT_FDCWD;  // or the target's directory inside a sandbox (owned)
    std::string target_;  // the file that ends up with the content (links followed), from dir_fd_
    std::string temp_;    // the temporary file while it exists, from dir_fd_
    std::unique_ptr<char[]> buf_;
    std::size_t used_ = 0;
};

}  // namespace quorvel::fileio
