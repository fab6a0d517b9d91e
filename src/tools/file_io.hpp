#pragma once
// Whole-file reading and crash-safe file replacement, shared by Read, Write and Edit.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/types.h>

#include "engine/tool.hpp"

namespace quorvel::fileio {

// Returned in place of a descriptor when a path lies outside the sandbox.
inline constexpr int kOutsideSandbox = -2;

// A file's bytes, read in one piece (not zero-filled before the read).
struct Bytes {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::string_view view() const { return {data.get(), size}; }
};

// Opens `path` for reading without blocking (a FIFO with no writer cannot hold the
// open) and returns the descriptor (close-on-exec, non-blocking), or -1 when it
// cannot be opened: missing, no permission, a directory, or a path holding a NUL byte
// (which would otherwise name a different file). `size` is the file's size at open
// when it is a regular file, else 0; `mode` (when given) gets the file's type and mode.
// A relative path resolves against `at.cwd`. Inside a sandbox the path is resolved
// beneath the readable trees (kOutsideSandbox when it is not there, see Sandbox::open).
int open_for_reading(const std::string& path, std::size_t& size, mode_t* mode = nullptr, const Place& at = {});

// Reads from a descriptor opened as above: like read(2), but retries interruptions and
// waits a bounded time (never forever) for a pipe or device that has nothing yet;
// past that it fails with errno ETIMEDOUT.
ssize_t read_some(int fd, char* p, std::size_t n);

enum class ReadStatus { ok, cannot_open, not_regular, outside_sandbox };

// Reads the whole regular file at `path` (used unchanged, symbolic links followed),
// no further than its size at open. A read error part way through keeps the bytes
// read so far. Anything but a regular file is refused.
ReadStatus read_file(const std::string& path, Bytes& out, const Place& at = {});

// Replaces the content of the file at `path` without ever leaving it half-written:
// the new bytes go to a temporary file in the target's directory, which is renamed
// over the target on commit(). A symbolic link is followed to the file it names,
// and the target's permission bits and owner are kept. Where a rename cannot keep
// the file what it is (several hard links, not a regular file, a directory we
// cannot create files in, an owner we cannot give the copy, a rename that fails),
// the target is written in place instead, but only once the whole new content is at
// hand and its space reserved, so that a failed write leaves the old bytes intact.
// Inside a sandbox every step is taken beneath a writable tree, symbolic links are
// followed only while they stay there, and a file with several hard links is
// replaced, never written in place, so that a name of it outside keeps its content.
class FileReplacer {
public:
    FileReplacer() = default;
    FileReplacer(const FileReplacer&) = delete;
    FileReplacer& operator=(const FileReplacer&) = delete;
    ~FileReplacer();

    // False when the target cannot be opened for writing (the same cases in which
    // opening it for writing with truncation would fail). Nothing is changed then.
    // A relative path resolves against `at.cwd`. Inside a sandbox, outside_sandbox()
    // tells its refusal apart.
    bool open(const std::string& path, const Place& at = {});
    bool outside_sandbox() const { return outside_; }
    // Buffered; a failure is remembered and reported by commit().
    void write(const char* p, std::size_t n);
    void write(std::string_view s) { write(s.data(), s.size()); }
    // Flushes, closes and puts the new content in place. False when any write or
    // the close failed; with a temporary file the target is then left untouched.
    bool commit();

private:
    bool open_confined(const std::string& path, const sys::Sandbox& sandbox);
    // Opens the target for writing in place, without truncating; inside a sandbox
    // never through a link and never a file with other names.
    int open_in_place(const std::string& path);
    bool flush();
    bool write_all(const char* p, std::size_t n);
    void discard();

    int fd_ = -1;
    bool in_place_ = false;
    bool regular_ = false;  // in place on a regular file: the content waits in pending_
    std::string pending_;
    bool failed_ = false;
    bool confined_ = false;
    bool outside_ = false;
    int dir_fd_ = AT_FDCWD;  // or the working directory, or the target's inside a sandbox
    bool own_dir_ = false;   // dir_fd_ is ours to close
    std::string target_;  // the file that ends up with the content (links followed), from dir_fd_
    std::string temp_;    // the temporary file while it exists, from dir_fd_
    std::unique_ptr<char[]> buf_;
    std::size_t used_ = 0;
};

}  // namespace quorvel::fileio
