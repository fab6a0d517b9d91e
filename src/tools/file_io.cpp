#include "tools/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "engine/errors.hpp"
#include "sys/sandbox.hpp"

namespace quorvel::fileio {
namespace {

constexpr std::size_t kWriteBuffer = 1 << 20;
constexpr int kMaxLinks = 40;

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
// may not exist yet). Returns false when the chain is too long or unreadable.
bool follow_links(std::string& path) {
    for (int i = 0; i < kMaxLinks; ++i) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        std::string link(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256, '\0');
        for (;;) {
            ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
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

}  // namespace

int open_for_reading(const std::string& path, std::size_t& size, const sys::Sandbox* sandbox) {
    size = 0;
    if (has_nul(path)) return -1;
    int fd = sandbox ? sandbox->open(path, false, O_RDONLY | O_CLOEXEC) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return sandbox && errno == EXDEV ? kOutsideSandbox : -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return -1;
    }

    if (S_ISREG(st.st_mode) && st.st_size > 0) size = static_cast<std::size_t>(st.st_size);
    return fd;
}

int read_file(const std::string& path, Bytes& out, const sys::Sandbox* sandbox) {
    out = Bytes{};
    std::size_t known = 0;
    int fd = open_for_reading(path, known, sandbox);
    if (fd < 0) return fd;
    // One byte beyond the reported size, so that a file of known size ends with a
    // single read returning 0 and no reallocation.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::size_t cap = known > 0 ? known + 1 : 65536;
    auto data = std::make_unique_for_overwrite<char[]>(cap);
    std::size_t size = 0;
    for (;;) {
        if (size == cap) {
            std::size_t bigger = cap * 2;
            auto grown = std::make_unique_for_overwrite<char[]>(bigger);
            std::memcpy(grown.get(), data.get(), size);
            data = std::move(grown);
            cap = bigger;
        }
        ssize_t n = ::read(fd, data.get() + size, cap - size);
        if (n > 0) {
            size += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            check_interrupt();
        } else {
            break;  // end of file, or a read error: keep what was read
        }
        if (size == cap) check_interrupt();  // before growing: a device may never end
    }
    out.data = std::move(data);
    out.size = size;
    return 0;
}

FileReplacer::~FileReplacer() {
    discard();
    if (dir_fd_ != AT_FDCWD) ::close(dir_fd_);
}

void FileReplacer::discard() {
    close_fd(fd_);
    if (!temp_.empty()) ::unlinkat(dir_fd_, temp_.c_str(), 0);
    temp_.clear();
}

int FileReplacer::open_in_place(const std::string& path, bool truncate) {
    if (!confined_) {
        const char* name = truncate ? path.c_str() : target_.c_str();
        return ::open(name, O_WRONLY | O_CLOEXEC | O_NOCTTY | (truncate ? O_CREAT | O_TRUNC : 0), 0666);
    }
    int fd = ::openat(dir_fd_, target_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && st.st_nlink > 1)) {
        ::close(fd);
        outside_ = true;
        return -1;
    }
    if (truncate && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
        ::close(fd);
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
            target_ = std::move(name);
            return true;
        }
        std::string link(PATH_MAX, '\0');
        ssize_t n = ::readlinkat(dir, name.c_str(), link.data(), link.size());
        ::close(dir);
        if (n <= 0 || hop >= kMaxLinks) return false;
        link.resize(static_cast<std::size_t>(n));
        current = link[0] == '/' ? link : dir_prefix(current) + link;
    }
}

bool FileReplacer::open(const std::string& path, const sys::Sandbox* sandbox) {
    discard();
    if (dir_fd_ != AT_FDCWD) ::close(dir_fd_);
    dir_fd_ = AT_FDCWD;
    in_place_ = false;
    failed_ = false;
    outside_ = false;
    confined_ = sandbox != nullptr;
    used_ = 0;
    if (has_nul(path)) return false;

    target_ = path;
    struct stat st;
    bool exists = false;
    bool via_temp = confined_ ? open_confined(path, *sandbox) : follow_links(target_);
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
        in_place_ = true;
        fd_ = open_in_place(path, true);
        if (fd_ < 0) return false;
    }
    return true;
}

bool FileReplacer::write_all(const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd_, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool FileReplacer::flush() {
    if (used_ == 0) return true;
    bool ok = write_all(buf_.get(), used_);
    used_ = 0;
    return ok;
}

void FileReplacer::write(const char* p, std::size_t n) {
    if (failed_ || fd_ < 0 || n == 0) return;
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
    // The rename was refused (a bind-mounted file, a sticky directory): copy the
    // finished content over the target in place.
    int src = ::openat(dir_fd_, temp_.c_str(), O_RDONLY | O_CLOEXEC);
    int dst = open_in_place(target_, false);
    if (dst >= 0 && ::ftruncate(dst, 0) != 0 && confined_) {
        ::close(dst);
        dst = -1;
    }
    bool ok = src >= 0 && dst >= 0;
    if (ok) {
        fd_ = dst;
        char chunk[65536];
        for (;;) {
            ssize_t n = ::read(src, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (n <= 0) break;
            if (!write_all(chunk, static_cast<std::size_t>(n))) {
                ok = false;
                break;
            }
        }
        fd_ = -1;
    }
    if (dst >= 0 && ::close(dst) != 0 && errno != EINTR) ok = false;
    if (src >= 0) ::close(src);
    discard();
    return ok;
}

}  // namespace quorvel::fileio
