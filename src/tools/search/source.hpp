#pragma once
// A file's bytes for a search, in bounded blocks of whole lines.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sys/fd.hpp"

namespace quorvel::search {

// A run of whole lines of a file; the last may lack its line feed (end of file, or a
// line cut at kMaxLineBytes).
struct Block {
    const char* data = nullptr;
    std::size_t size = 0;
    std::size_t first_line = 1;  // number of its first line
};

// Reads one regular file: never past the size it had when opened (a file reporting
// size 0, as in /proc, up to the stream ceiling), at most one window plus one line
// in memory, and the binary probe before anything else. The buffer is kept across
// files, so one source serves a whole walk.
class FileSource {
public:
    // Lines longer than this are searched by their first kMaxLineBytes; the rest is skipped.
    static constexpr std::size_t kMaxLineBytes = std::size_t{256} << 20;
    // Files up to this size are one block; larger ones are read window by window.
    static constexpr std::size_t kWindowBytes = std::size_t{64} << 20;
    static constexpr std::size_t kBinaryProbe = 512;
    static constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

    // The block size for the files that follow; kWindowBytes unless set.
    void set_window(std::size_t bytes) { window_ = bytes; }

    // Opens a regular file (relative to dir_fd when that is open; with `no_follow`
    // not through a final symbolic link, and with `single_link` not a file that has
    // other names). False when it cannot be opened or is something else.
    bool open(int dir_fd, const char* name, const std::string& path, bool no_follow = false,
              bool single_link = false);
    // The same for a descriptor opened elsewhere, which it takes over.
    bool adopt(int fd, bool single_link = false);
    // True when the first kBinaryProbe bytes hold a NUL.
    bool binary();
    // The next block; false at the end. A read error ends the file with what was read.
    bool next(Block& block);
    // Back to the start, for a second pass (held in memory when the file was one block).
    void rewind();

private:
    void grow(std::size_t capacity);
    // Reads into the buffer up to `want` more bytes; false at the end (or on error).
    bool fill_more(std::size_t want);
    void reset_reading();

    sys::UniqueFd fd_;
    std::size_t window_ = kWindowBytes;
    std::uint64_t limit_ = 0;  // bytes to read at most
    std::uint64_t pos_ = 0;    // file offset of the next read
    bool at_end_ = false;

    std::unique_ptr<char[]> buf_;
    std::size_t capacity_ = 0;
    std::size_t fill_ = 0;        // bytes held, from the buffer's start
    std::size_t handed_ = 0;      // bytes of the buffer given out as the last block
    std::size_t handed_lines_ = 0;
    bool handed_cut_ = false;     // the last block ended inside a cut line
    bool whole_ = false;          // the file was one block and is still held
    std::size_t next_line_ = 1;
    std::size_t blocks_ = 0;      // blocks handed out since the start
};

}  // namespace quorvel::search
