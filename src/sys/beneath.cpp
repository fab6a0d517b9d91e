#include "sys/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "sys/fd.hpp"
#include "sys/limits.hpp"

namespace quorvel::sys {
namespace {

// The kernel's struct open_how and its resolve flags, spelled out for older headers.
struct OpenHow {
    std::uint64_t flags, mode, resolve;
};
constexpr std::uint64_t kResolveNoMagiclinks = 0x02;
constexpr std::uint64_t kResolveBeneath = 0x08;
#ifndef SYS_openat2
constexpr long SYS_openat2 = 437;
#endif

std::atomic<bool> g_no_openat2{false};

// Splits `path` into its non-empty elements, "." dropped.
void split(const std::string& path, std::vector<std::string>& out) {
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        if (j > i && !(j - i == 1 && path[i] == '.')) out.emplace_back(path, i, j - i);
        i = j + 1;
    }
}

}  // namespace

int open_beneath(int dir_fd, const std::string& relative, int flags, mode_t mode) {
    if (relative.find('\0') != std::string::npos) {
        errno = ENOENT;
        return -1;
    }
    if (!g_no_openat2.load(std::memory_order_relaxed)) {
        OpenHow how{static_cast<std::uint64_t>(flags | O_CLOEXEC), (flags & (O_CREAT | O_TMPFILE)) ? mode : 0u,
                    kResolveBeneath | kResolveNoMagiclinks};
        const char* rel = relative.empty() ? "." : relative.c_str();
        for (;;) {
            long fd = ::syscall(SYS_openat2, dir_fd, rel, &how, sizeof how);
            if (fd >= 0) return static_cast<int>(fd);
            if (errno == EINTR) continue;
            // EAGAIN: a rename raced the lookup; try again.
            if (errno == EAGAIN) continue;
            if (errno != ENOSYS) return -1;
            g_no_openat2.store(true, std::memory_order_relaxed);
            break;
        }
    }
    return walk_beneath(dir_fd, relative, flags, mode);
}

int walk_beneath(int dir_fd, const std::string& relative, int flags, mode_t mode) {
    std::vector<std::string> todo;  // elements still to resolve, the next one last
    {
        std::vector<std::string> parts;
        split(relative, parts);
        todo.assign(parts.rbegin(), parts.rend());
    }
    // The directories entered so far; the stack's base is the starting directory.
    std::vector<UniqueFd> stack;
    auto current = [&] { return stack.empty() ? dir_fd : stack.back().get(); };
    int links = 0;
    while (!todo.empty()) {
        std::string name = std::move(todo.back());
        todo.pop_back();
        if (name == "..") {
            if (stack.empty()) {
                errno = EXDEV;
                return -1;
            }
            stack.pop_back();
            continue;
        }
        const bool last = todo.empty();
        if (last) {
            // The final element: the caller's open, which must not follow a link.
            int fd = ::openat(current(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
            struct stat st;
            if (fd >= 0) {
                // O_PATH with O_NOFOLLOW opens a link itself: it is followed like any other.
                if (!(flags & O_PATH) || ::fstat(fd, &st) != 0 || !S_ISLNK(st.st_mode)) return fd;
                ::close(fd);
            } else {
                if (errno != ELOOP && errno != EMLINK && errno != ENOTDIR) return -1;
                if (::fstatat(current(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
                    errno = ENOTDIR;
                    return -1;
                }
            }
        } else {
            int fd = ::openat(current(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                stack.emplace_back(fd);
                continue;
            }
            struct stat st;
            if (::fstatat(current(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return -1;
        }
        // A symbolic link: its text takes its place.
        if (++links > kMaxLinks) {
            errno = ELOOP;
            return -1;
        }
        std::string target(4096, '\0');
        ssize_t n = ::readlinkat(current(), name.c_str(), target.data(), target.size());
        if (n < 0) return -1;
        target.resize(static_cast<std::size_t>(n));
        if (target.empty() || target[0] == '/') {
            errno = EXDEV;
            return -1;
        }
        std::vector<std::string> parts;
        split(target, parts);
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(std::move(*it));
        if (parts.empty()) todo.emplace_back(".");
    }
    // Nothing left (the directory itself, or "." after a link).
    return ::openat(current(), ".", flags | O_CLOEXEC, mode);
}

}  // namespace quorvel::sys
