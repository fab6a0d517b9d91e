#include "tools/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "engine/errors.hpp"
#include "engine/parallel.hpp"

namespace quorvel {
namespace {

enum class Kind : unsigned char { file, dir, other };

struct Entry {
    std::string name;
    Kind kind;
};

[[noreturn]] void raise(const char* what, const std::string& path, int err) {
    throw std::filesystem::filesystem_error(what, std::filesystem::path(path),
                                            std::error_code(err, std::generic_category()));
}

// What an entry is, following a link to see whether it ends at a regular file; a
// link to a directory is not a directory of the walk.
Kind kind_of(int dir_fd, const struct dirent* e, bool confined) {
    struct stat st;
    switch (e->d_type) {
        case DT_REG: return Kind::file;
        case DT_DIR: return Kind::dir;
        case DT_LNK:
            if (confined) return Kind::other;
            if (fstatat(dir_fd, e->d_name, &st, 0) != 0) return Kind::other;  // dangling
            return S_ISREG(st.st_mode) ? Kind::file : Kind::other;
        case DT_UNKNOWN:
            if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::other;
            if (S_ISREG(st.st_mode)) return Kind::file;
            if (S_ISDIR(st.st_mode)) return Kind::dir;
            if (!confined && S_ISLNK(st.st_mode) && fstatat(dir_fd, e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode))
                return Kind::file;
            return Kind::other;
        default: return Kind::other;
    }
}

constexpr int kMaxOpenDepth = 48;

// Directories a parallel walk hands from one thread to another.
using HandOff = std::function<void(std::string)>;
constexpr int kHandOffDepth = 3;  // directories this shallow are shared out

class Walker {
public:
    Walker(const std::string& root, bool sorted, const std::function<void(const WalkFile&)>& on_file, int root_fd,
           int base_fd)
        : sorted_(sorted), root_fd_(root_fd), base_fd_(base_fd), on_file_(on_file), path_(root) {
        rel_start_ = root.size() + ((root.empty() || root.back() == '/') ? 0 : 1);
    }

    void run() { visit(true, 0, -1, nullptr); }

    // An unsorted walk whose shallow subdirectories go to `hand_off` instead of being
    // entered; `dir` lies `depth` levels below the walk's root (a handed-off one: below
    // the root, so what cannot be opened is skipped).
    void run_shared(const std::string& dir, int depth, std::size_t rel_start, const HandOff& hand_off) {
        path_ = dir;
        rel_start_ = rel_start;
        hand_off_ = &hand_off;
        visit(depth == 0, depth, -1, nullptr);
    }

private:
    // path_ holds the directory; on return it holds it again.
    // parent_fd, when open, holds the directory under the name `name`.
    void visit(bool is_root, int depth, int parent_fd, const char* name) {
        check_interrupt();
        // A confined walk, which keeps every level open, stops at that depth instead.
        if (root_fd_ >= 0 && depth > kMaxOpenDepth) return;
        // Below the root, a directory replaced by a link meanwhile is not followed.
        const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_root ? 0 : O_NOFOLLOW);
        int dfd = is_root && root_fd_ >= 0 ? openat(root_fd_, ".", flags)
                  : parent_fd >= 0          ? openat(parent_fd, name, flags)
                  : root_fd_ >= 0           ? -1  // a confined walk opens nothing by its path
                                            : openat(base_fd_, path_.c_str(), flags);
        DIR* dir = dfd < 0 ? nullptr : fdopendir(dfd);
        if (!dir) {
            int err = errno;
            if (dfd >= 0) close(dfd);
            if (err == EACCES || err == EPERM) return;
            // Below the root, a directory that cannot be opened (removed or replaced
            // meanwhile, not to be entered, a path past PATH_MAX) is skipped, so the
            // rest of the walk still counts.
            if (!is_root) return;
            raise("directory iterator cannot open directory", path_, err);
        }
        struct Closer {
            DIR* d;
            ~Closer() {
                if (d) closedir(d);
            }
        } guard{dir};
        const std::size_t base = path_.size();
        if (base != 0 && path_.back() != '/') path_ += '/';
        const std::size_t prefix = path_.size();
        const int fd = dirfd(dir);

        std::vector<Entry> entries;
        std::vector<std::string> subdirs;
        for (;;) {
            errno = 0;
            const struct dirent* e = readdir(dir);
            if (!e) break;
            const char* n = e->d_name;
            if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
            Kind kind = kind_of(fd, e, root_fd_ >= 0);
            if (kind == Kind::other) continue;
            if (sorted_) {
                entries.push_back(Entry{n, kind});
            } else if (kind == Kind::dir) {
                subdirs.emplace_back(n);
            } else {
                path_.resize(prefix);
                path_ += n;
                emit(fd);
            }
        }
        int read_err = errno;
        if (read_err != 0 && is_root) {
            path_.resize(base);
            raise("cannot increment recursive directory iterator", path_, read_err);
        }
        // The directory stays open while its entries are visited, so that files and
        // subdirectories open relative to it; past a fixed depth it lets go, to bound
        // the descriptors held.
        const bool keep_open = depth < kMaxOpenDepth || root_fd_ >= 0;
        if (!keep_open) {
            closedir(dir);
            guard.d = nullptr;
        }

        if (sorted_) {
            std::sort(entries.begin(), entries.end(),
                      [](const Entry& a, const Entry& b) { return a.name < b.name; });
            for (const Entry& e : entries) {
                path_.resize(prefix);
                path_ += e.name;
                if (e.kind == Kind::dir) {
                    visit(false, depth + 1, keep_open ? fd : -1, e.name.c_str());
                } else {
                    emit(keep_open ? fd : -1);
                }
            }
        } else {
            for (const std::string& d : subdirs) {
                path_.resize(prefix);
                path_ += d;
                if (hand_off_ && depth < kHandOffDepth)
                    (*hand_off_)(path_);
                else
                    visit(false, depth + 1, keep_open ? fd : -1, d.c_str());
            }
        }
        path_.resize(base);
    }

    void emit(int fd) {
        if (++count_ % 256 == 0) check_interrupt();
        std::string_view full(path_);
        std::string_view rel = full.size() > rel_start_ ? full.substr(rel_start_) : std::string_view();
        std::size_t slash = full.rfind('/');
        std::string_view name = slash == std::string_view::npos ? full : full.substr(slash + 1);
        on_file_(WalkFile{path_, rel, name, fd});
    }

    bool sorted_;
    int root_fd_;
    int base_fd_;  // what a path opened by its name is relative to
    const std::function<void(const WalkFile&)>& on_file_;
    std::string path_;
    std::size_t rel_start_ = 0;
    std::size_t count_ = 0;
    const HandOff* hand_off_ = nullptr;
};

}  // namespace

void walk_files(const std::string& root, bool sorted, const std::function<void(const WalkFile&)>& on_file,
                int root_fd, int base_fd) {
    Walker(root, sorted, on_file, root_fd, base_fd).run();
}

}  // namespace quorvel

namespace quorvel {

void walk_files_parallel(const std::string& root, int threads,
                         const std::function<void(std::size_t, const WalkFile&)>& on_file, int base_fd) {
    const std::size_t rel_start = root.size() + ((root.empty() || root.back() == '/') ? 0 : 1);
    // Shallow directories wait here with their depth; a thread takes one, walks it, and
    // puts back the shallow directories it meets. Done when none waits and none walks.
    std::vector<std::pair<std::string, int>> queue;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t walking = 0;
    std::atomic<bool> stop{false};

    auto work = [&](std::size_t index) {
        auto visit_file = [&](const WalkFile& f) { on_file(index, f); };
        for (;;) {
            std::pair<std::string, int> next;
            {
                std::unique_lock<std::mutex> hold(mutex);
                changed.wait(hold, [&] { return !queue.empty() || walking == 0 || stop.load(); });
                if (queue.empty() || stop.load()) return;
                next = std::move(queue.back());
                queue.pop_back();
                ++walking;
            }
            const int depth = next.second;
            HandOff hand_off = [&](std::string dir) {
                std::lock_guard<std::mutex> hold(mutex);
                queue.emplace_back(std::move(dir), depth + 1);
                changed.notify_one();
            };
            std::exception_ptr failure;
            try {
                Walker(next.first, false, visit_file, -1, base_fd).run_shared(next.first, depth, rel_start, hand_off);
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard<std::mutex> hold(mutex);
            --walking;
            if (failure) stop.store(true);
            changed.notify_all();
            if (failure) std::rethrow_exception(failure);
        }
    };

    queue.emplace_back(root, 0);
    run_on_threads(threads, stop, work);
}

}  // namespace quorvel
