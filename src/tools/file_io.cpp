#include "tools/file_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <ctime>

#include "engine/errors.hpp"
#include "sys/limits.hpp"
#include "sys/sandbox.hpp"
#include "sys/workdir.hpp"

namespace quorvel::fileio {
namespace {

constexpr std::size_t kWriteBuffer = 1 << 20;
// How long a read or write may wait on a pipe or device that makes no progress.
constexpr int kSpecialWaitMs = 10000;
// How long a write waits for a FIFO to get a reader.
constexpr int kOpenWaitMs = 2000;

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The directory part of `path` with its trailing slash ("" for a bare name).
std::string dir_prefix(const std::string& path) {
    auto pos = path.rfind('/');
    return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

// Follows a chain of symbolic links to the path of the file it finally names (which
// may not exist yet), relative paths taken from `dir`. Returns false when the chain is
// too long or unreadable.
bool follow_links(int dir, std::string& path) {
    for (int i = 0; i < sys::kMaxLinks; ++i) {
        struct stat st;
        if (::fstatat(dir, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return true;
        std::string link(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256, '\0');
        for (;;) {
            ssize_t n = ::readlinkat(dir, path.c_str(), link.data(), link.size());
            if (n < 0) return false;
            if (static_cast<std::size_t>(n) < link.size()) {
                link.resize(static_cast<std::size_t>(n));
                break;
            }
            link.resize(link.size() * 2);
        }
        path = (!link.empty() && link[0] == '/') ? link : dir_prefix(path) + link;
    }
    return false;
}

// A fresh, unguessable-enough name in `dir` next to `base`; O_EXCL settles collisions.
std::string temp_name(const std::string& dir, const std::string& base, unsigned attempt) {
    static unsigned long counter = 0;
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tmp%lx%lx%x", static_cast<unsigned long>(::getpid()),
                  static_cast<unsigned long>(ts.tv_nsec) ^ (++counter << 20), attempt);
    // Keep the name within the usual 255-byte limit for long file names.
    return dir + "." + base.substr(0, 200) + suffix;
}

// One slice of a bounded wait for `fd` (or plain time when fd < 0), with the
// interpreter free meanwhile; false once `waited` has reached `limit_ms`.
bool wait_slice(int fd, short events, int& waited, int limit_ms) {
    if (waited >= limit_ms) return false;
    {
        BlockingWait released;
        struct pollfd pfd{fd, events, 0};
        ::poll(fd >= 0 ? &pfd : nullptr, fd >= 0 ? 1 : 0, 50);
    }
    waited += 50;
    check_interrupt();
    return true;
}

// Writes all of `p` at `offset` (or at the current position when it is negative).
// A pipe or device that stops taking bytes is given up after a bounded wait.
bool write_fully(int fd, const char* p, std::size_t n, off_t offset) {
    for (int waited = 0; n > 0;) {
        ssize_t w = offset < 0 ? ::write(fd, p, n) : ::pwrite(fd, p, n, offset);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            if (!wait_slice(fd, POLLOUT, waited, kSpecialWaitMs)) return false;
            continue;
        }
        if (w == 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
        if (offset >= 0) offset += w;
        waited = 0;
    }
    return true;
}

// Replaces the content of the regular file open on `fd` with `content`, in place,
// so that a failure leaves the old bytes as they were: the space is reserved before
// any byte is overwritten, and the file is cut only once the new content is in.
// Where the filesystem cannot reserve space, the bytes about to be overwritten are
// kept aside and put back if the write fails.
bool overwrite(int fd, std::string_view content) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    const off_t old_size = st.st_size;
    const off_t new_size = static_cast<off_t>(content.size());
    std::string saved;
    if (new_size > 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, new_size) != 0) {
        if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) {
            (void)::ftruncate(fd, old_size);  // drops any part reserved past the end
            return false;
        }
        saved.resize(static_cast<std::size_t>(std::min(old_size, new_size)));
        std::size_t got = 0;
        while (got < saved.size()) {
            ssize_t n = ::pread(fd, saved.data() + got, saved.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;  // cannot keep the old bytes: change nothing
            got += static_cast<std::size_t>(n);
        }
    }
    if (!write_fully(fd, content.data(), content.size(), 0)) {
        if (!saved.empty()) (void)write_fully(fd, saved.data(), saved.size(), 0);
        (void)::ftruncate(fd, old_size);
        return false;
    }
    return new_size >= old_size || ::ftruncate(fd, new_size) == 0;
}

}  // namespace

int open_for_reading(const std::string& path, std::size_t& size, mode_t* mode, const Place& at) {
    size = 0;
    if (mode) *mode = 0;
    if (has_nul(path)) return -1;
    // Non-blocking, so that a FIFO nobody writes to cannot hold the open forever.
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd = at.sandbox ? at.sandbox->open(sys::at_cwd(at.cwd, path), false, flags)
                        : ::openat(sys::base_fd(at.cwd), path.c_str(), flags);
    if (fd < 0) return at.sandbox && errno == EXDEV ? kOutsideSandbox : -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    if (mode) *mode = st.st_mode;
    if (S_ISREG(st.st_mode) && st.st_size > 0) size = static_cast<std::size_t>(st.st_size);
    return fd;
}

ssize_t read_some(int fd, char* p, std::size_t n) {
    for (int waited = 0;;) {
        ssize_t got = ::read(fd, p, n);
        if (got >= 0) return got;
        if (errno == EINTR) {
            check_interrupt();
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A pipe or device with nothing to give yet: wait a while, never forever.
            if (!wait_slice(fd, POLLIN, waited, kSpecialWaitMs)) {
                errno = ETIMEDOUT;
                return -1;
            }
        } else {
            return -1;
        }
    }
}

ReadStatus read_file(const std::string& path, Bytes& out, const Place& at) {
    out = Bytes{};
    std::size_t known = 0;
    mode_t mode = 0;
    int fd = open_for_reading(path, known, &mode, at);
    if (fd == kOutsideSandbox) return ReadStatus::outside_sandbox;
    if (fd < 0) return ReadStatus::cannot_open;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Devices and pipes have no size to stop at (/dev/zero never ends).
    if (!S_ISREG(mode)) return ReadStatus::not_regular;
    // No further than the size at open: a file that keeps growing cannot hold us.
    auto data = std::make_unique_for_overwrite<char[]>(known > 0 ? known : 1);
    std::size_t size = 0;
    while (size < known) {
        ssize_t n = read_some(fd, data.get() + size, known - size);
        if (n <= 0) break;  // end of file, or a read error: keep what was read
        size += static_cast<std::size_t>(n);
    }
    out.data = std::move(data);
    out.size = size;
    return ReadStatus::ok;
}

FileReplacer::~FileReplacer() {
    discard();
    if (own_dir_) ::close(dir_fd_);
}

void FileReplacer::discard() {
    close_fd(fd_);
    if (!temp_.empty()) ::unlinkat(dir_fd_, temp_.c_str(), 0);
    temp_.clear();
}

int FileReplacer::open_in_place(const std::string& path) {
    // Non-blocking, so that a FIFO nobody reads from is refused at once instead of
    // holding the open.
    constexpr int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = -1;
    int waited = 0;
    do {  // a FIFO's reader may be on its way; one that never comes is not waited for
        fd = confined_ ? ::openat(dir_fd_, target_.c_str(), flags | O_NOFOLLOW, 0666)
                       : ::openat(dir_fd_, path.c_str(), flags, 0666);
    } while (fd < 0 && errno == ENXIO && wait_slice(-1, 0, waited, kOpenWaitMs));
    if (fd < 0 || !confined_) return fd;
    struct stat st;
    if (::fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && st.st_nlink > 1)) {
        ::close(fd);
        outside_ = true;
        return -1;
    }
    return fd;
}

bool FileReplacer::open_confined(const std::string& path, const sys::Sandbox& sandbox) {
    // A final symbolic link is read here and its target resolved again beneath the
    // trees, so a link can lead anywhere inside them and nowhere else.
    std::string current = path;
    for (int hop = 0;; ++hop) {
        std::string name;
        int dir = sandbox.open_parent(current, true, false, name);
        if (dir < 0) {
            outside_ = errno == EXDEV;
            return false;
        }
        struct stat st;
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
            dir_fd_ = dir;
            own_dir_ = true;
            target_ = std::move(name);
            return true;
        }
        std::string link(PATH_MAX, '\0');
        ssize_t n = ::readlinkat(dir, name.c_str(), link.data(), link.size());
        ::close(dir);
        if (n <= 0 || hop >= sys::kMaxLinks) return false;
        link.resize(static_cast<std::size_t>(n));
        current = link[0] == '/' ? link : dir_prefix(current) + link;
    }
}

bool FileReplacer::open(const std::string& path, const Place& at) {
    discard();
    if (own_dir_) ::close(dir_fd_);
    own_dir_ = false;
    // Outside a sandbox every step is taken from the working directory.
    dir_fd_ = sys::base_fd(at.cwd);
    outside_ = false;
    confined_ = at.sandbox != nullptr;
    in_place_ = false;
    regular_ = false;
    pending_.clear();
    failed_ = false;
    used_ = 0;
    if (has_nul(path)) return false;

    target_ = path;
    struct stat st;
    bool exists = false;
    bool via_temp = confined_ ? open_confined(sys::at_cwd(at.cwd, path), *at.sandbox) : follow_links(dir_fd_, target_);
    if (confined_ && !via_temp) return false;
    if (via_temp) {
        if (::fstatat(dir_fd_, target_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            exists = true;
            if (S_ISDIR(st.st_mode)) return false;
            // Devices, pipes and hard-linked files must keep their identity; inside a
            // sandbox a hard-linked file is replaced all the same, as another name of
            // it may lie outside.
            if (!S_ISREG(st.st_mode) || (st.st_nlink > 1 && !confined_)) via_temp = false;
        } else if (errno != ENOENT) {
            via_temp = false;  // let the open below report what is wrong
        }
    }
    std::string dir = dir_prefix(target_);
    std::string base = target_.substr(dir.size());
    if (base.empty()) via_temp = false;

    if (via_temp && exists) {
        // Replacing the file must not get round its permissions: a file we may not
        // write is not ours to replace either.
        int probe = ::openat(dir_fd_, target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | (confined_ ? O_NOFOLLOW : 0));
        if (probe < 0) return false;
        ::close(probe);
    }

    if (via_temp) {
        // New files get the mode a plain create would give (umask applied by the
        // kernel); an existing file's content never sits in a file more open than 0600.
        mode_t mode = exists ? 0600 : 0666;
        for (unsigned attempt = 0; attempt < 100; ++attempt) {
            std::string name = temp_name(dir, base, attempt);
            fd_ = ::openat(dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
            if (fd_ >= 0) {
                temp_ = std::move(name);
                break;
            }
            if (errno != EEXIST) break;
        }
        if (fd_ >= 0 && exists) {
            bool same_owner = st.st_uid == ::geteuid() && st.st_gid == ::getegid();
            if ((!same_owner && ::fchown(fd_, st.st_uid, st.st_gid) != 0) ||
                ::fchmod(fd_, st.st_mode & 07777) != 0) {
                discard();
            }
        }
    }
    if (fd_ < 0) {
        // In place: nothing is cut or overwritten until the whole new content is at
        // hand and its space reserved (see overwrite()).
        in_place_ = true;
        fd_ = open_in_place(path);
        if (fd_ < 0) return false;
        struct stat now;
        regular_ = ::fstat(fd_, &now) == 0 && S_ISREG(now.st_mode);
    }
    return true;
}

bool FileReplacer::write_all(const char* p, std::size_t n) { return write_fully(fd_, p, n, -1); }

bool FileReplacer::flush() {
    if (used_ == 0) return true;
    bool ok = write_all(buf_.get(), used_);
    used_ = 0;
    return ok;
}

void FileReplacer::write(const char* p, std::size_t n) {
    if (failed_ || fd_ < 0 || n == 0) return;
    if (in_place_ && regular_) {
        pending_.append(p, n);  // written by commit(), once it can all go in
        return;
    }
    if (n >= kWriteBuffer / 2) {
        if (!flush() || !write_all(p, n)) failed_ = true;
        return;
    }
    if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kWriteBuffer);
    if (used_ + n > kWriteBuffer && !flush()) {
        failed_ = true;
        return;
    }
    std::memcpy(buf_.get() + used_, p, n);
    used_ += n;
}

bool FileReplacer::commit() {
    if (fd_ < 0) return false;
    if (!failed_ && !flush()) failed_ = true;
    if (!failed_ && in_place_ && regular_ && !overwrite(fd_, pending_)) failed_ = true;
    pending_ = std::string();
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) failed_ = true;
    if (failed_ || in_place_) {
        discard();
        return !failed_;
    }
    if (::renameat(dir_fd_, temp_.c_str(), dir_fd_, target_.c_str()) == 0) {
        temp_.clear();
        return true;
    }
    // The rename was refused (a bind-mounted file, a sticky directory): put the
    // finished content over the target in place, which keeps the old bytes whole if
    // that fails.
    bool ok = false;
    int src = ::openat(dir_fd_, temp_.c_str(), O_RDONLY | O_CLOEXEC);
    int dst = open_in_place(target_);
    struct stat st;
    if (src >= 0 && dst >= 0 && ::fstat(src, &st) == 0) {
        std::size_t n = static_cast<std::size_t>(st.st_size);
        void* map = n > 0 ? ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE, src, 0) : nullptr;
        if (n == 0 || map != MAP_FAILED) {
            ok = overwrite(dst, {static_cast<const char*>(map), n});
            if (n > 0) ::munmap(map, n);
        }
    }
    if (dst >= 0 && ::close(dst) != 0 && errno != EINTR) ok = false;
    if (src >= 0) ::close(src);
    discard();
    return ok;
}

}  // namespace quorvel::fileio
