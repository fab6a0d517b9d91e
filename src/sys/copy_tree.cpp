#include "sys/copy_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sys/fd.hpp"

namespace quorvel::sys {
namespace {

constexpr mode_t kModeBits = 07777;

[[noreturn]] void fail(int err, const std::string& path, const char* step) {
    throw CopyError(err, path, std::string("cannot ") + step + ": " + std::strerror(err));
}

// The kernel's copy failed in a way a plain read and write does not: another
// filesystem, or a file it cannot copy in place (procfs, some FUSE).
bool copy_unsupported(int err) { return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// The process's umask, read without changing it (umask(2) would, for every thread);
// -1 when /proc does not say.
int current_umask() {
    UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (!fd) return -1;
    char text[4096];
    ssize_t n = ::read(fd.get(), text, sizeof text - 1);
    if (n <= 0) return -1;
    text[n] = '\0';
    const char* at = std::strstr(text, "\nUmask:");
    if (!at) return -1;
    return static_cast<int>(std::strtol(at + 8, nullptr, 8));
}

class Copier {
public:
    Copier(bool reflink, dev_t dest_dev, ino_t dest_ino)
        : reflink_(reflink), dest_dev_(dest_dev), dest_ino_(dest_ino), umask_(current_umask()) {}

    // Copies the entries of the directory `from` (which this takes) into `to`.
    void directory(UniqueFd from, int to, const std::string& src, const std::string& dest) {
        int fd = from.release();
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            int err = errno;
            ::close(fd);
            fail(err, src, "read the directory");
        }
        struct Closer {
            DIR* dir;
            ~Closer() { ::closedir(dir); }
        } closer{dir};
        while (true) {
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (!entry) {
                if (errno != 0) fail(errno, src, "read the directory");
                break;
            }
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            this->entry(::dirfd(dir), to, name, entry->d_type, src + "/" + name, dest + "/" + name);
        }
    }

    CopyCounts counts;

private:
    void entry(int from, int to, const char* name, unsigned char type, const std::string& src, const std::string& dest) {
        struct stat st;
        if (type == DT_UNKNOWN || type == DT_FIFO || type == DT_DIR) {
            if (::fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) return vanished();
                fail(errno, src, "read");
            }
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK
                 : S_ISFIFO(st.st_mode) ? DT_FIFO : DT_UNKNOWN;
        }
        switch (type) {
            case DT_REG: return file(from, to, name, src, dest);
            case DT_LNK: return symlink(from, to, name, src, dest);
            case DT_DIR: return subdirectory(from, to, name, st, src, dest);
            case DT_FIFO:
                if (::mknodat(to, name, S_IFIFO | 0600, 0) != 0) fail(errno, dest, "make the FIFO");
                if (::fchmodat(to, name, st.st_mode & kModeBits, 0) != 0) fail(errno, dest, "set the mode of");
                times(to, name, st, dest);
                ++counts.files;
                return;
            default: ++counts.skipped; return;  // a socket or a device: nothing a copy can hold
        }
    }

    void vanished() { ++counts.skipped; }

    void subdirectory(int from, int to, const char* name, const struct stat& st, const std::string& src,
                      const std::string& dest) {
        if (st.st_dev == dest_dev_ && st.st_ino == dest_ino_) return;  // the copy itself, made inside the tree
        UniqueFd in(::openat(from, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!in) {
            if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return vanished();  // replaced meanwhile
            fail(errno, src, "open the directory");
        }
        if (::mkdirat(to, name, 0700) != 0) fail(errno, dest, "make the directory");
        UniqueFd out(::openat(to, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!out) fail(errno, dest, "open the directory");
        struct stat now;
        if (::fstat(in.get(), &now) != 0) fail(errno, src, "read");
        directory(std::move(in), out.get(), src, dest);
        // The mode last, so that a read-only directory is filled first; the times
        // after the entries made in it.
        if (::fchmod(out.get(), now.st_mode & kModeBits) != 0) fail(errno, dest, "set the mode of");
        const timespec stamp[2] = {now.st_atim, now.st_mtim};
        if (::futimens(out.get(), stamp) != 0) fail(errno, dest, "set the times of");
        ++counts.directories;
    }

    void file(int from, int to, const char* name, const std::string& src, const std::string& dest) {
        // Not blocking: a FIFO put in the file's place meanwhile must not hang the copy.
        UniqueFd in(::openat(from, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!in) {
            if (errno == ENOENT || errno == ELOOP) return vanished();
            fail(errno, src, "open");
        }
        struct stat st;
        if (::fstat(in.get(), &st) != 0) fail(errno, src, "read");
        if (!S_ISREG(st.st_mode)) return vanished();
        const mode_t mode = st.st_mode & kModeBits;
        UniqueFd out(::openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
        if (!out) fail(errno, dest, "create");
        // Once a filesystem has refused to share blocks, its other files are not asked.
        const bool clone = reflink_ && !(no_clone_ && st.st_dev == no_clone_dev_);
        if (clone && ::ioctl(out.get(), FICLONE, in.get()) == 0) {
            ++counts.cloned;
            counts.bytes += static_cast<std::uint64_t>(st.st_size);
        } else {  // no shared blocks here (or not for this file): the bytes themselves
            if (clone && (errno == EOPNOTSUPP || errno == ENOTTY || errno == EXDEV)) {
                no_clone_ = true;
                no_clone_dev_ = st.st_dev;
            }
            bytes(in.get(), out.get(), static_cast<std::uint64_t>(st.st_size), src, dest);
        }
        // The mode the file was made with, unless the umask took bits off it (or set-id bits).
        if ((umask_ < 0 || mode != (mode & 0777 & ~static_cast<mode_t>(umask_))) && ::fchmod(out.get(), mode) != 0)
            fail(errno, dest, "set the mode of");
        const timespec stamp[2] = {st.st_atim, st.st_mtim};
        if (::futimens(out.get(), stamp) != 0) fail(errno, dest, "set the times of");
        ++counts.files;
    }

    // The file's bytes up to `size`, its size when opened (fewer when it shrank since).
    void bytes(int in, int out, std::uint64_t size, const std::string& src, const std::string& dest) {
        std::uint64_t copied = 0;
        while (copied < size) {
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(size - copied), 0);
            if (n == 0) return;
            if (n > 0) {
                copied += static_cast<std::uint64_t>(n);
                counts.bytes += static_cast<std::uint64_t>(n);
                continue;
            }
            if (errno == EINTR) continue;
            if (!copy_unsupported(errno)) fail(errno, dest, "copy to");
            break;
        }
        char buffer[1 << 16];
        while (copied < size) {
            ssize_t n = ::read(in, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, size - copied)));
            if (n == 0) return;
            if (n < 0) {
                if (errno == EINTR) continue;
                fail(errno, src, "read");
            }
            for (ssize_t done = 0; done < n;) {
                ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    fail(errno, dest, "write");
                }
                done += w;
            }
            copied += static_cast<std::uint64_t>(n);
            counts.bytes += static_cast<std::uint64_t>(n);
        }
    }

    void symlink(int from, int to, const char* name, const std::string& src, const std::string& dest) {
        std::string target(256, '\0');
        while (true) {
            ssize_t n = ::readlinkat(from, name, target.data(), target.size());
            if (n < 0) {
                if (errno == ENOENT || errno == EINVAL) return vanished();  // gone, or no longer a link
                fail(errno, src, "read the link");
            }
            if (static_cast<std::size_t>(n) < target.size()) {
                target.resize(static_cast<std::size_t>(n));
                break;
            }
            target.resize(target.size() * 2);
        }
        if (::symlinkat(target.c_str(), to, name) != 0) fail(errno, dest, "make the link");
        struct stat st;
        if (::fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) times(to, name, st, dest);
        ++counts.symlinks;
    }

    void times(int to, const char* name, const struct stat& st, const std::string& dest) {
        const timespec stamp[2] = {st.st_atim, st.st_mtim};
        if (::utimensat(to, name, stamp, AT_SYMLINK_NOFOLLOW) != 0) fail(errno, dest, "set the times of");
    }

    bool reflink_;
    dev_t dest_dev_;
    ino_t dest_ino_;
    int umask_;
    bool no_clone_ = false;
    dev_t no_clone_dev_ = 0;
};

}  // namespace

CopyCounts copy_tree(const std::string& src, const std::string& dest, bool reflink) {
    if (src.empty() || src.find('\0') != std::string::npos) fail(EINVAL, src, "copy");
    if (dest.empty() || dest.find('\0') != std::string::npos) fail(EINVAL, dest, "copy to");
    UniqueFd in(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!in) fail(errno, src, "open the directory");
    struct stat top;
    if (::fstat(in.get(), &top) != 0) fail(errno, src, "read");
    if (::mkdir(dest.c_str(), 0700) != 0) fail(errno, dest, "make the directory");
    UniqueFd out(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!out) fail(errno, dest, "open the directory");
    struct stat made;
    if (::fstat(out.get(), &made) != 0) fail(errno, dest, "read");
    Copier copier(reflink, made.st_dev, made.st_ino);
    copier.directory(std::move(in), out.get(), src, dest);
    if (::fchmod(out.get(), top.st_mode & kModeBits) != 0) fail(errno, dest, "set the mode of");
    const timespec stamp[2] = {top.st_atim, top.st_mtim};
    if (::futimens(out.get(), stamp) != 0) fail(errno, dest, "set the times of");
    ++copier.counts.directories;
    return copier.counts;
}

}  // namespace quorvel::sys
