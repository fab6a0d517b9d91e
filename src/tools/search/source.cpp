#include "tools/search/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sys/limits.hpp"
#include "tools/literal.hpp"

namespace quorvel::search {

bool FileSource::open(int dir_fd, const char* name, const std::string& path, bool no_follow, bool single_link) {
    const int flags = kOpenFlags | (no_follow ? O_NOFOLLOW : 0);
    return adopt(dir_fd >= 0 ? ::openat(dir_fd, name, flags) : ::open(path.c_str(), flags), single_link);
}

bool FileSource::adopt(int fd, bool single_link) {
    fd_.reset(fd);
    if (!fd_) return false;
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode) || (single_link && st.st_nlink > 1)) {
        fd_.reset();
        return false;
    }
    limit_ = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : sys::kStreamCeilingBytes;
    reset_reading();
    whole_ = false;
    fill_ = 0;
    return true;
}

void FileSource::reset_reading() {
    pos_ = 0;
    at_end_ = false;
    handed_ = 0;
    handed_lines_ = 0;
    handed_cut_ = false;
    next_line_ = 1;
    blocks_ = 0;
}

void FileSource::grow(std::size_t capacity) {
    if (capacity <= capacity_) return;
    capacity = std::max(capacity, std::min(2 * capacity_, kMaxLineBytes + kWindowBytes));
    std::unique_ptr<char[]> next(new char[capacity]);
    if (fill_) std::memcpy(next.get(), buf_.get(), fill_);
    buf_ = std::move(next);
    capacity_ = capacity;
}

bool FileSource::fill_more(std::size_t want) {
    want = std::min<std::uint64_t>(want, limit_ - pos_);
    if (want == 0 || at_end_) {
        at_end_ = true;
        return false;
    }
    grow(fill_ + want);
    for (;;) {
        ssize_t got = ::pread(fd_.get(), buf_.get() + fill_, want, static_cast<off_t>(pos_));
        if (got > 0) {
            fill_ += static_cast<std::size_t>(got);
            pos_ += static_cast<std::uint64_t>(got);
            return true;
        }
        if (got < 0 && errno == EINTR) continue;
        at_end_ = true;  // the end, or a read error: keep what was read
        return false;
    }
}

bool FileSource::binary() {
    // A small file is read whole at once; of a larger one only the probe comes first.
    std::size_t first = limit_ <= window_ ? static_cast<std::size_t>(limit_) : kBinaryProbe;
    if (limit_ == sys::kStreamCeilingBytes) first = 64 * 1024;  // size unknown
    while (fill_ < std::min<std::uint64_t>(kBinaryProbe, limit_) && fill_more(first - fill_)) {
    }
    return std::memchr(buf_.get(), '\0', std::min(fill_, kBinaryProbe)) != nullptr;
}

bool FileSource::next(Block& block) {
    if (whole_) {
        // The file is still held from the first pass.
        whole_ = false;
        block = Block{buf_.get(), fill_, 1};
        handed_ = fill_;
        return fill_ > 0;
    }
    if (at_end_ && handed_ == fill_) return false;  // all handed out (and kept for a rewind)
    // Drop what was handed out last; what follows it is the start of the next line.
    if (handed_) {
        next_line_ += handed_lines_ + (handed_cut_ ? 1 : 0);
        std::memmove(buf_.get(), buf_.get() + handed_, fill_ - handed_);
        fill_ -= handed_;
        handed_ = 0;
    }
    if (handed_cut_) {
        // Skip the rest of a cut line, up to and including its line feed.
        handed_cut_ = false;
        for (;;) {
            const void* nl = std::memchr(buf_.get(), '\n', fill_);
            if (nl) {
                std::size_t rest = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.get()) + 1;
                std::memmove(buf_.get(), buf_.get() + rest, fill_ - rest);
                fill_ -= rest;
                break;
            }
            fill_ = 0;
            if (!fill_more(window_)) return false;
        }
    }
    // Fill to a window (the whole file when it is small), then hand out up to the last line feed.
    std::size_t window = std::max(window_, fill_);
    while (fill_ < window && fill_more(window - fill_)) {
    }
    for (;;) {
        handed_lines_ = 0;
        if (at_end_) {
            if (fill_ == 0) return false;
            handed_ = fill_;
            ++blocks_;
            block = Block{buf_.get(), fill_, next_line_};
            return true;
        }
        if (const void* nl = memrchr(buf_.get(), '\n', fill_)) {
            handed_ = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.get()) + 1;
            handed_lines_ = count_newlines(buf_.get(), handed_);
            ++blocks_;
            block = Block{buf_.get(), handed_, next_line_};
            return true;
        }
        if (fill_ >= kMaxLineBytes) {
            // One line past the bound: search its head, skip the rest.
            handed_ = fill_;
            handed_cut_ = true;
            ++blocks_;
            block = Block{buf_.get(), fill_, next_line_};
            return true;
        }
        // A line longer than the window: read on until it ends.
        fill_more(std::min(std::max(fill_, window_), kMaxLineBytes - fill_));
    }
}

void FileSource::rewind() {
    // One block that was the whole file is served again from memory.
    bool held = blocks_ == 1 && at_end_ && handed_ == fill_ && !handed_cut_;
    reset_reading();
    whole_ = held;
    if (held)
        at_end_ = true;
    else
        fill_ = 0;
}

}  // namespace quorvel::search
