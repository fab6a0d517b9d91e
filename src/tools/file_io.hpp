#pragma once
// Whole-file reading and crash-safe file replacement, shared by Read, Write and Edit.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::fileio {

// A file's bytes, read in one piece (not zero-filled before the read).
struct Bytes {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::string_view view() const { return {data.get(), size}; }
};

// Opens `path` for reading and returns the descriptor (close-on-exec), or -1 when it
// cannot be opened: missing, no permission, a directory, or a path holding a NUL byte
// (which would otherwise name a different file). `size` is the file's size when it
// is a regular file, else 0.
int open_for_reading(const std::string& path, std::size_t& size);

// Reads the whole file at `path` (used unchanged, symbolic links followed). Returns
// false when it cannot be opened (as above). A read error part way through keeps
// the bytes read so far.
bool read_file(const std::string& path, Bytes& out);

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
    bool open(const std::string& path);
    // Buffered; a failure is remembered and reported by commit().
    void write(const char* p, std::size_t n);
    void write(std::string_view s) { write(s.data(), s.size()); }
    // Flushes, closes and puts the new content in place. False when any write or
    // the close failed; with a temporary file the target is then left untouched.
    bool commit();

private:
    bool flush();
    bool write_all(const char* p, std::size_t n);
    void discard();

    int fd_ = -1;
    bool in_place_ = false;
    bool failed_ = false;
    std::string target_;  // the file that ends up with the content (links followed)
    std::string temp_;    // the temporary file while it exists
    std::unique_ptr<char[]> buf_;
    std::size_t used_ = 0;
};

}  // namespace quorvel::fileio
