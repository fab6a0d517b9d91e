#include "tools/bash.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "engine/args.hpp"
#include "engine/errors.hpp"

extern char** environ;

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

// Reads take up to a full pipe's worth at once into one reused buffer: with smaller
// reads a busy writer and this reader hand the pipe back and forth far more often.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kShellMissingStatus = 127;
// Longest single wait before looking for a pending Ctrl-C again; a signal that
// reaches this thread interrupts the wait at once anyway.
constexpr auto kMaxSlice = std::chrono::milliseconds(100);

// Moves a new descriptor above the standard three, so that the child's dup2 onto
// 1 and 2 never meets one of its own pipe ends. Keeps close-on-exec.
bool lift_fd(int& fd) {
    if (fd > 2) return true;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    fd = moved;
    return moved >= 0;
}

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// The remaining time until `deadline` (none once it has passed), at most kMaxSlice.
struct timespec slice_until(Clock::time_point now, Clock::time_point deadline, bool bounded) {
    auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(kMaxSlice);
    if (bounded && deadline - now < slice) {
        slice = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
        if (slice.count() < 0) slice = std::chrono::nanoseconds(0);  // the next pass sees the deadline
    }
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(slice.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(slice.count() % 1000000000);
    return ts;
}

// Reaps `pid`, retrying waits cut short by signals. Returns false when the status is
// unknown (someone else reaped it).
bool reap(pid_t pid, int& status) {
    for (;;) {
        pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) return true;
        if (r < 0 && errno == EINTR) continue;
        return false;
    }
}

// One running command: its process group and the read end of its output pipe.
class Child {
public:
    Child(pid_t pid, int read_fd) : pid_(pid), out_(read_fd) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Every way out of a call (an exception included) ends with the group killed
    // and the shell reaped, unless the shell was already collected.
    ~Child() {
        if (!reaped_) {
            ::killpg(pid_, SIGKILL);
            int status;
            reap(pid_, status);
        }
    }

    int out() const { return out_.fd; }
    void close_out() { out_.reset(); }
    void kill_group() { ::killpg(pid_, SIGKILL); }

    // Called after a wait was cut short or timed out: a pending KeyboardInterrupt
    // (or any error a signal handler raised) stops the command and leaves the call.
    void check_interrupt() {
        if (!quorvel::interrupt_requested()) return;
        out_.reset();
        kill_group();
        int status;
        reap(pid_, status);
        reaped_ = true;
        throw Interrupted{};
    }

    // Waits for the shell to end. With a bound, a shell that outlives the deadline
    // is treated as timed out. Returns false when the deadline passed first.
    bool wait(bool bounded, Clock::time_point deadline, int& status, bool& have_status) {
        Fd pidfd;
        bool tried_pidfd = false;
        auto pause = std::chrono::microseconds(100);
        for (;;) {
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                have_status = true;
                return true;
            }
            if (r < 0 && errno != EINTR) {  // collected elsewhere: nothing left to wait for
                reaped_ = true;
                have_status = false;
                return true;
            }
            auto now = Clock::now();
            if (bounded && now >= deadline) return false;
            if (!tried_pidfd) {
                tried_pidfd = true;
#ifdef SYS_pidfd_open
                pidfd.fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
#endif
            }
            struct timespec ts = slice_until(now, deadline, bounded);
            if (pidfd.fd >= 0) {
                struct pollfd p{pidfd.fd, POLLIN, 0};
                ::ppoll(&p, 1, &ts, nullptr);
            } else {
                // No process descriptor on this kernel: sleep in short, growing steps.
                auto step = std::chrono::duration_cast<std::chrono::nanoseconds>(pause);
                if (step.count() < ts.tv_sec * 1000000000LL + ts.tv_nsec) {
                    ts.tv_sec = 0;
                    ts.tv_nsec = static_cast<long>(step.count());
                }
                ::nanosleep(&ts, nullptr);
                if (pause < std::chrono::milliseconds(20)) pause *= 2;
            }
            check_interrupt();
        }
    }

private:
    pid_t pid_;
    Fd out_;
    bool reaped_ = false;
};

std::string exit_notice(int code) { return "\n[Exit code: " + std::to_string(code) + "]"; }

}  // namespace

std::string BashTool::description() {
    return "Executes a shell command and returns combined stdout+stderr.\n"
           "Windows: runs via PowerShell (temporary .ps1) \u2014 supports Unix aliases like ls/cat, UTF-8 output.\n"
           "Unix: runs via /bin/sh -c (select-based timeout, SIGKILL termination).";
}

json BashTool::input_schema() {
    json props = json::object();
    props["command"] = {{"type", "string"}, {"description", "Shell command to execute"}};
    props["description"] = {{"type", "string"}, {"description", "Command description (optional, ignored)"}};
    props["timeout"] = {{"type", "integer"},
                        {"description", "Timeout in milliseconds. Default: 120000 (2 min). 0 means unlimited."},
                        {"default", 120000}};
    props["run_in_background"] = {{"type", "boolean"},
                                  {"description", "Run in background \u2014 not currently supported (ignored)"}};
    return {{"type", "object"}, {"properties", props}, {"required", json::array({"command"})}};
}

std::string BashTool::call(const json& input) {
    std::string command = args::required_string(input, "command");
    int timeout = args::optional_int(input, "timeout", 120000);

    // The shell receives the command as one C string: a NUL byte would silently run
    // only the part before it.
    if (command.find('\0') != std::string::npos) return "Error: command contains a NUL byte";

    // Both ends close on exec: no other command started meanwhile (by this or another
    // thread) inherits them, which would keep the pipe open past the shell's end.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "Error: pipe() failed";
    Fd read_end(fds[0]), write_end(fds[1]);
    if (!lift_fd(read_end.fd) || !lift_fd(write_end.fd)) return "Error: pipe() failed";

    // The child leads a new process group before it runs anything, so a kill of the
    // group reaches everything the command starts. The host ignores SIGPIPE and
    // SIGXFSZ; the command gets their default actions back, as from a shell.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, write_end.fd, 2);
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

    char arg0[] = "sh";
    char arg1[] = "-c";
    char* argv[] = {arg0, arg1, command.data(), nullptr};
    pid_t pid = -1;
    int err = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        // No process could be made; any other failure is the shell not starting,
        // which reads as the exit status a failed exec gives.
        if (err == EAGAIN || err == ENOMEM) return "Error: fork() failed";
        return exit_notice(kShellMissingStatus);
    }
    // The group is already in place when posix_spawn returns; setting it from this
    // side too makes that independent of how the child was started.
    ::setpgid(pid, pid);
    write_end.reset();

    Child child(pid, read_end.fd);
    read_end.fd = -1;
    ::fcntl(child.out(), F_SETFL, ::fcntl(child.out(), F_GETFL) | O_NONBLOCK);

    const bool bounded = timeout > 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(bounded ? timeout : 0);
    std::string output;
    bool timed_out = false;
    auto buf = std::make_unique_for_overwrite<char[]>(kReadChunk);
    for (;;) {
        if (bounded && Clock::now() >= deadline) {
            timed_out = true;
            break;
        }
        ssize_t n = ::read(child.out(), buf.get(), kReadChunk);
        if (n > 0) {
            output.append(buf.get(), static_cast<std::size_t>(n));
            child.check_interrupt();  // a command that never stops writing can still be stopped
            continue;
        }
        if (n == 0) break;  // every writer has closed the pipe
        if (errno == EINTR) {
            child.check_interrupt();
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;  // a read error ends the output
        struct timespec ts = slice_until(Clock::now(), deadline, bounded);
        struct pollfd p{child.out(), POLLIN, 0};
        int r = ::ppoll(&p, 1, &ts, nullptr);
        if (r < 0 && errno != EINTR) break;  // the wait itself failed
        child.check_interrupt();
    }
    child.close_out();

    int status = 0;
    bool have_status = false;
    if (!timed_out && !child.wait(bounded, deadline, status, have_status)) timed_out = true;
    if (timed_out) {
        child.kill_group();
        output += "\n[Timed out after " + std::to_string(timeout) + "ms]";
        child.wait(false, deadline, status, have_status);
    } else if (have_status && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        output += exit_notice(WEXITSTATUS(status));
    }
    if (output.empty()) return "(no output)";
    return output;
}

}  // namespace quorvel
