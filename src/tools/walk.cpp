#include "tools/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "engine/errors.hpp"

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

class Walker {
public:
    Walker(const std::string& root, bool sorted, const std::function<void(const WalkFile&)>& on_file, int root_fd)
        : sorted_(sorted), root_fd_(root_fd), on_file_(on_file), path_(root) {
        rel_start_ = root.size() + ((root.empty() || root.back() == '/') ? 0 : 1);
    }

    void run() { visit(true, 0, -1, nullptr); }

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
                                            : open(path_.c_str(), flags);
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
    const std::function<void(const WalkFile&)>& on_file_;
    std::string path_;
    std::size_t rel_start_ = 0;
    std::size_t count_ = 0;
};

}  // namespace

void walk_files(const std::string& root, bool sorted, const std::function<void(const WalkFile&)>& on_file,
                int root_fd) {
    Walker(root, sorted, on_file, root_fd).run();
}

}  // namespace quorvel
