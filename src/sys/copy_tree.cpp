#include "sys/copy_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "sys/fd.hpp"

namespace quorvel::sys {
namespace {

constexpr mode_t kModeBits = 07777;
// Until the walk has found this many files, they are copied on the calling thread alone:
// a small tree is done before other threads would have started.
constexpr std::size_t kParallelFiles = 24;
// The files of one directory a thread takes at a time.
constexpr std::size_t kChunk = 4;
// The walk stops to copy as well while more than this many files wait, or more than
// this many directories are held open (two descriptors each) for the files queued in them.
constexpr std::size_t kQueuedFiles = 1024;
constexpr std::size_t kOpenDirs = 64;
constexpr int kMaxThreads = 64;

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

// What one thread keeps to itself: its counts, and whether a filesystem refused it
// shared blocks.
struct Lane {
    CopyCounts counts;
    bool no_clone = false;
    dev_t no_clone_dev = 0;
};

// A directory of the copy, made and open on both sides. Its mode and times are set
// once nothing more is written in it: once it is walked, its files are copied and its
// subdirectories are finished.
struct Dir {
    Dir(UniqueFd from_fd, UniqueFd to_fd, const struct stat& st, Dir* up, std::string src_path, std::string dest_path)
        : from(std::move(from_fd)), to(std::move(to_fd)), mode(st.st_mode & kModeBits), stamp{st.st_atim, st.st_mtim},
          parent(up), src(std::move(src_path)), dest(std::move(dest_path)) {}
    UniqueFd from, to;
    mode_t mode;
    timespec stamp[2];
    Dir* parent;
    std::string src, dest;
    // Its walk, its files queued and not yet copied, its subdirectories not finished.
    std::atomic<std::size_t> holds{1};
    // Under the queue's lock: its files waiting to be copied, whether it is among the
    // directories with files waiting, and how many threads copy its files now.
    std::deque<std::string> queued;
    bool waiting = false;
    int busy = 0;
};

// A few files of one directory, taken by one thread.
struct Chunk {
    Dir* dir;
    std::vector<std::string> names;
};

class Copier {
public:
    Copier(bool reflink, dev_t dest_dev, ino_t dest_ino, int threads)
        : reflink_(reflink), dest_dev_(dest_dev), dest_ino_(dest_ino), threads_(threads), umask_(current_umask()) {}

    ~Copier() { stop_workers(); }

    // Copies the entries of the directory `src` (open as `from`) into `dest` (made, and open
    // as `to`), then gives `dest` the mode and times of `st`, src's. Returns the counts of
    // every thread; the first failure of any thread is rethrown once all have stopped.
    CopyCounts run(UniqueFd from, UniqueFd to, const struct stat& st, const std::string& src, const std::string& dest) {
        Dir& top = dirs_.emplace_back(std::move(from), std::move(to), st, nullptr, src, dest);
        open_dirs_ = 1;
        Lane& lane = lanes_.emplace_back();
        try {
            walk(top, lane);
            release(top, 1, lane);
        } catch (...) {
            failed(std::current_exception());
        }
        {
            std::lock_guard<std::mutex> hold(lock_);
            walked_ = true;
        }
        ready_.notify_all();
        serve(lane);  // the calling thread copies what is still queued
        stop_workers();
        if (failure_) std::rethrow_exception(failure_);
        CopyCounts all;
        for (const Lane& l : lanes_) {
            all.files += l.counts.files;
            all.directories += l.counts.directories;
            all.symlinks += l.counts.symlinks;
            all.skipped += l.counts.skipped;
            all.bytes += l.counts.bytes;
            all.cloned += l.counts.cloned;
        }
        return all;
    }

private:
    // Reads `dir` a buffer at a time: the files found are copied (here, or queued for the
    // other threads), its links and FIFOs made, and its subdirectories walked in turn.
    void walk(Dir& dir, Lane& lane) {
        std::vector<std::string> files, others;
        std::vector<unsigned char> types;
        while (!stopped()) {
            const ssize_t n = ::getdents64(dir.from.get(), listing_.get(), kListing);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail(errno, dir.src, "read the directory");
            }
            if (n == 0) return;
            files.clear();
            others.clear();
            types.clear();
            for (ssize_t at = 0; at < n;) {
                const auto* entry = reinterpret_cast<const dirent64*>(listing_.get() + at);
                at += entry->d_reclen;
                const char* name = entry->d_name;
                if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
                if (entry->d_type == DT_REG) {
                    files.emplace_back(name);
                } else {
                    others.emplace_back(name);
                    types.push_back(entry->d_type);
                }
            }
            // The names are out of the buffer: a subdirectory's walk may reuse it.
            add_files(dir, files, lane);
            for (std::size_t i = 0; i < others.size() && !stopped(); ++i) entry(dir, others[i], types[i], lane);
        }
    }

    void entry(Dir& dir, const std::string& name, unsigned char type, Lane& lane) {
        struct stat st;
        if (type == DT_UNKNOWN || type == DT_FIFO) {
            if (::fstatat(dir.from.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) return vanished(lane);
                fail(errno, dir.src + "/" + name, "read");
            }
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK
                 : S_ISFIFO(st.st_mode) ? DT_FIFO : DT_UNKNOWN;
        }
        switch (type) {
            case DT_REG: return file(dir, name, lane);
            case DT_LNK: return symlink(dir, name, lane);
            case DT_DIR: return subdirectory(dir, name, lane);
            case DT_FIFO:
                if (::mknodat(dir.to.get(), name.c_str(), S_IFIFO | 0600, 0) != 0)
                    fail(errno, dir.dest + "/" + name, "make the FIFO");
                if (::fchmodat(dir.to.get(), name.c_str(), st.st_mode & kModeBits, 0) != 0)
                    fail(errno, dir.dest + "/" + name, "set the mode of");
                times(dir, name, st);
                ++lane.counts.files;
                return;
            default: ++lane.counts.skipped; return;  // a socket or a device: nothing a copy can hold
        }
    }

    static void vanished(Lane& lane) { ++lane.counts.skipped; }

    void subdirectory(Dir& dir, const std::string& name, Lane& lane) {
        std::string src = dir.src + "/" + name;
        UniqueFd in(::openat(dir.from.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!in) {
            if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return vanished(lane);  // replaced meanwhile
            fail(errno, src, "open the directory");
        }
        struct stat st;
        if (::fstat(in.get(), &st) != 0) fail(errno, src, "read");
        if (st.st_dev == dest_dev_ && st.st_ino == dest_ino_) return;  // the copy itself, made inside the tree
        std::string dest = dir.dest + "/" + name;
        if (::mkdirat(dir.to.get(), name.c_str(), 0700) != 0) fail(errno, dest, "make the directory");
        UniqueFd out(::openat(dir.to.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!out) fail(errno, dest, "open the directory");
        dir.holds.fetch_add(1);
        Dir* sub;
        {
            std::lock_guard<std::mutex> hold(lock_);
            sub = &dirs_.emplace_back(std::move(in), std::move(out), st, &dir, std::move(src), std::move(dest));
            ++open_dirs_;
        }
        walk(*sub, lane);
        release(*sub, 1, lane);
    }

    // The mode last, so that a read-only directory is filled first; the times after
    // the entries made in it.
    void finish(Dir& dir, Lane& lane) {
        if (stopped()) return;  // a failure elsewhere: the copy is left as it is
        if (::fchmod(dir.to.get(), dir.mode) != 0) fail(errno, dir.dest, "set the mode of");
        if (::futimens(dir.to.get(), dir.stamp) != 0) fail(errno, dir.dest, "set the times of");
        ++lane.counts.directories;
        dir.from.reset();
        dir.to.reset();
        {
            std::lock_guard<std::mutex> hold(lock_);
            --open_dirs_;
        }
        if (dir.parent) release(*dir.parent, 1, lane);
    }

    void release(Dir& dir, std::size_t count, Lane& lane) {
        if (dir.holds.fetch_sub(count) == count) finish(dir, lane);
    }

    // The files of one listing: copied at once while the tree has shown few (threads
    // would cost more than they save), else queued in chunks for the other threads.
    void add_files(Dir& dir, std::vector<std::string>& names, Lane& lane) {
        if (names.empty()) return;
        if (!workers_started_) {
            files_seen_ += names.size();
            if (threads_ <= 1 || files_seen_ < kParallelFiles) {
                for (const auto& name : names) {
                    if (stopped()) return;
                    file(dir, name, lane);
                }
                return;
            }
            start_workers();
        }
        dir.holds.fetch_add(names.size());
        {
            std::lock_guard<std::mutex> hold(lock_);
            dir.queued.insert(dir.queued.end(), std::make_move_iterator(names.begin()),
                              std::make_move_iterator(names.end()));
            queued_files_ += names.size();
            if (!dir.waiting) {
                dir.waiting = true;
                waiting_.push_back(&dir);
            }
        }
        ready_.notify_all();
        // Far ahead of the copying threads (many files, or many directories held open
        // for them): this thread copies too before it walks on.
        while (true) {
            std::unique_lock<std::mutex> hold(lock_);
            if (waiting_.empty() || (queued_files_ <= kQueuedFiles && open_dirs_ <= kOpenDirs)) return;
            Chunk chunk = take();
            hold.unlock();
            copy(chunk, lane);
        }
    }

    // A few files of a directory no other thread is copying in, if there is one: files
    // made in one directory wait for each other in the kernel. Under the lock, with
    // directories waiting.
    Chunk take() {
        auto pick = waiting_.begin();
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
            if ((*it)->busy == 0) {
                pick = it;
                break;
            }
        Dir* dir = *pick;
        Chunk chunk{dir, {}};
        const std::size_t count = std::min(kChunk, dir->queued.size());
        for (std::size_t i = 0; i < count; ++i) {
            chunk.names.push_back(std::move(dir->queued.front()));
            dir->queued.pop_front();
        }
        queued_files_ -= count;
        if (dir->queued.empty()) {
            dir->waiting = false;
            waiting_.erase(pick);
        }
        ++dir->busy;
        return chunk;
    }

    void copy(Chunk& chunk, Lane& lane) {
        for (const auto& name : chunk.names) {
            if (stopped()) break;
            file(*chunk.dir, name, lane);
        }
        {
            std::lock_guard<std::mutex> hold(lock_);
            --chunk.dir->busy;
        }
        release(*chunk.dir, chunk.names.size(), lane);
    }

    // Copies queued chunks until the walk is over and the queue empty, or a failure.
    void serve(Lane& lane) {
        try {
            while (true) {
                std::unique_lock<std::mutex> hold(lock_);
                ready_.wait(hold, [&] { return stopped() || walked_ || !waiting_.empty(); });
                if (stopped() || waiting_.empty()) return;
                Chunk chunk = take();
                hold.unlock();
                copy(chunk, lane);
            }
        } catch (...) {
            failed(std::current_exception());
        }
    }

    void start_workers() {
        workers_started_ = true;
        // The other threads take no signals: the interpreter's handlers belong to its threads.
        sigset_t all, old;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        struct Restore {
            const sigset_t& mask;
            ~Restore() { ::pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
        } restore{old};
        try {
            for (int n = 1; n < threads_; ++n) {
                Lane& lane = lanes_.emplace_back();
                workers_.emplace_back([this, &lane] { serve(lane); });
            }
        } catch (const std::system_error&) {
            // fewer threads: those that started share the work
        }
    }

    void stop_workers() {
        for (auto& worker : workers_)
            if (worker.joinable()) worker.join();
    }

    void failed(std::exception_ptr error) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (!failure_) failure_ = std::move(error);
            stop_.store(true);
        }
        ready_.notify_all();
    }

    bool stopped() const { return stop_.load(std::memory_order_relaxed); }

    void file(Dir& dir, const std::string& name, Lane& lane) {
        // Not blocking: a FIFO put in the file's place meanwhile must not hang the copy.
        UniqueFd in(::openat(dir.from.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!in) {
            if (errno == ENOENT || errno == ELOOP) return vanished(lane);
            fail(errno, dir.src + "/" + name, "open");
        }
        struct stat st;
        if (::fstat(in.get(), &st) != 0) fail(errno, dir.src + "/" + name, "read");
        if (!S_ISREG(st.st_mode)) return vanished(lane);
        const mode_t mode = st.st_mode & kModeBits;
        UniqueFd out(::openat(dir.to.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              mode & 0777));
        if (!out) fail(errno, dir.dest + "/" + name, "create");
        // Once a filesystem has refused to share blocks, its other files are not asked.
        const bool clone = reflink_ && !(lane.no_clone && st.st_dev == lane.no_clone_dev);
        if (clone && ::ioctl(out.get(), FICLONE, in.get()) == 0) {
            ++lane.counts.cloned;
            lane.counts.bytes += static_cast<std::uint64_t>(st.st_size);
        } else {  // no shared blocks here (or not for this file): the bytes themselves
            if (clone && (errno == EOPNOTSUPP || errno == ENOTTY || errno == EXDEV)) {
                lane.no_clone = true;
                lane.no_clone_dev = st.st_dev;
            }
            bytes(in.get(), out.get(), static_cast<std::uint64_t>(st.st_size), dir, name, lane);
        }
        // The mode the file was made with, unless the umask took bits off it (or set-id bits).
        if ((umask_ < 0 || mode != (mode & 0777 & ~static_cast<mode_t>(umask_))) && ::fchmod(out.get(), mode) != 0)
            fail(errno, dir.dest + "/" + name, "set the mode of");
        const timespec stamp[2] = {st.st_atim, st.st_mtim};
        if (::futimens(out.get(), stamp) != 0) fail(errno, dir.dest + "/" + name, "set the times of");
        ++lane.counts.files;
    }

    // The file's bytes up to `size`, its size when opened (fewer when it shrank since).
    static void bytes(int in, int out, std::uint64_t size, const Dir& dir, const std::string& name, Lane& lane) {
        std::uint64_t copied = 0;
        while (copied < size) {
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(size - copied), 0);
            if (n == 0) return;
            if (n > 0) {
                copied += static_cast<std::uint64_t>(n);
                lane.counts.bytes += static_cast<std::uint64_t>(n);
                continue;
            }
            if (errno == EINTR) continue;
            if (!copy_unsupported(errno)) fail(errno, dir.dest + "/" + name, "copy to");
            break;
        }
        char buffer[1 << 16];
        while (copied < size) {
            ssize_t n = ::read(in, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, size - copied)));
            if (n == 0) return;
            if (n < 0) {
                if (errno == EINTR) continue;
                fail(errno, dir.src + "/" + name, "read");
            }
            for (ssize_t done = 0; done < n;) {
                ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    fail(errno, dir.dest + "/" + name, "write");
                }
                done += w;
            }
            copied += static_cast<std::uint64_t>(n);
            lane.counts.bytes += static_cast<std::uint64_t>(n);
        }
    }

    static void symlink(const Dir& dir, const std::string& name, Lane& lane) {
        std::string target(256, '\0');
        while (true) {
            ssize_t n = ::readlinkat(dir.from.get(), name.c_str(), target.data(), target.size());
            if (n < 0) {
                if (errno == ENOENT || errno == EINVAL) return vanished(lane);  // gone, or no longer a link
                fail(errno, dir.src + "/" + name, "read the link");
            }
            if (static_cast<std::size_t>(n) < target.size()) {
                target.resize(static_cast<std::size_t>(n));
                break;
            }
            target.resize(target.size() * 2);
        }
        if (::symlinkat(target.c_str(), dir.to.get(), name.c_str()) != 0)
            fail(errno, dir.dest + "/" + name, "make the link");
        struct stat st;
        if (::fstatat(dir.from.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            times(dir, name, st);
        ++lane.counts.symlinks;
    }

    static void times(const Dir& dir, const std::string& name, const struct stat& st) {
        const timespec stamp[2] = {st.st_atim, st.st_mtim};
        if (::utimensat(dir.to.get(), name.c_str(), stamp, AT_SYMLINK_NOFOLLOW) != 0)
            fail(errno, dir.dest + "/" + name, "set the times of");
    }

    const bool reflink_;
    const dev_t dest_dev_;
    const ino_t dest_ino_;
    const int threads_;
    const int umask_;
    // The walk's buffer for getdents (the walk is on one thread), off the caller's stack.
    static constexpr std::size_t kListing = 1 << 15;
    std::unique_ptr<char[]> listing_{new char[kListing]};
    std::size_t files_seen_ = 0;
    bool workers_started_ = false;
    std::deque<Lane> lanes_;  // one per thread; a deque keeps each in place
    std::vector<std::thread> workers_;

    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<Dir*> waiting_;  // the directories with files waiting, in the order queued
    std::size_t queued_files_ = 0;
    std::deque<Dir> dirs_;  // every directory of the copy, in the order the walk made them
    std::size_t open_dirs_ = 0;
    bool walked_ = false;
    std::atomic<bool> stop_{false};
    std::exception_ptr failure_;
};

}  // namespace

// The threads asked for, or one for each core this process may run on (its affinity,
// which a container's CPU set narrows), at most 4.
static int copy_threads(int threads) {
    if (threads > 0) return std::min(threads, kMaxThreads);
    cpu_set_t cores;
    const int count = ::sched_getaffinity(0, sizeof cores, &cores) == 0
                          ? CPU_COUNT(&cores)
                          : static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(count, 1, 4);
}

CopyCounts copy_tree(const std::string& src, const std::string& dest, bool reflink, int threads) {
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
    Copier copier(reflink, made.st_dev, made.st_ino, copy_threads(threads));
    return copier.run(std::move(in), std::move(out), top, src, dest);
}

}  // namespace quorvel::sys
