#include "mcp/stdio_transport.hpp"

#include "mcp/fd_wait.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "engine/errors.hpp"
#include "engine/utf8.hpp"

extern char** environ;

namespace quorvel {
namespace {


void sleep_for(double seconds) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

// The name Python gives an OSError with this errno.
const char* os_error_class(int err) {
    switch (err) {
        case EAGAIN:
        case EALREADY:
        case EINPROGRESS: return "BlockingIOError";
        case ECHILD: return "ChildProcessError";
        case EPIPE:
        case ESHUTDOWN: return "BrokenPipeError";
        case ECONNABORTED: return "ConnectionAbortedError";
        case ECONNREFUSED: return "ConnectionRefusedError";
        case ECONNRESET: return "ConnectionResetError";
        case EEXIST: return "FileExistsError";
        case ENOENT: return "FileNotFoundError";
        case EISDIR: return "IsADirectoryError";
        case ENOTDIR: return "NotADirectoryError";
        case EINTR: return "InterruptedError";
        case EACCES:
        case EPERM: return "PermissionError";
        case ESRCH: return "ProcessLookupError";
        case ETIMEDOUT: return "TimeoutError";
        default: return "OSError";
    }
}

// A str as Python's repr() shows it.
std::string py_repr(const std::string& s) {
    char quote = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
    std::string out(1, quote);
    for (unsigned char c : s) {
        if (c == '\\' || c == static_cast<unsigned char>(quote)) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += quote;
    return out;
}

// The text of the OSError Python would raise: "FileNotFoundError: [Errno 2] ...".
std::string os_error_text(int err, const std::string* filename = nullptr) {
    std::string text = std::string(os_error_class(err)) + ": [Errno " + std::to_string(err) + "] " + std::strerror(err);
    if (filename) text += ": " + py_repr(repair_utf8(*filename));
    return text;
}

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// A pipe whose ends are close-on-exec and clear of the standard descriptors 0 to 2.
bool make_pipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        if (fds[i] > 2) continue;
        int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
        if (moved < 0) {
            int err = errno;
            close(fds[0]);
            close(fds[1]);
            errno = err;
            return false;
        }
        close(fds[i]);
        fds[i] = moved;
    }
    return true;
}

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Waits until fd is ready for `events`, in short slices so that Ctrl-C gets through.
// False when the deadline passes first.
// While it lives, a SIGPIPE raised by this thread's writes is held back and then
// discarded, so a dead server shows as EPIPE even when the host does not ignore SIGPIPE.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
        sigset_t pending;
        sigpending(&pending);
        pending_before_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeGuard() {
        if (!pending_before_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                timespec zero{};
                sigtimedwait(&set_, nullptr, &zero);
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t set_{}, old_{};
    bool pending_before_ = false;
};

// True while some process other than the (exited) leader is alive in the group.
bool group_has_others(pid_t pgid, pid_t leader) {
    DIR* dir = opendir("/proc");
    if (!dir) return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (*name < '0' || *name > '9') continue;
        pid_t p = static_cast<pid_t>(std::atol(name));
        if (p == leader) continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(p));
        FILE* f = std::fopen(path, "r");
        if (!f) continue;
        char buf[512];
        std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = '\0';
        const char* close_paren = std::strrchr(buf, ')');
        if (!close_paren) continue;
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (std::sscanf(close_paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
        if (pgrp == pgid && state != 'Z' && state != 'X') {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

}  // namespace

StdioTransport::StdioTransport(std::vector<std::string> args, double timeout, StdioOptions options)
    : args_(std::move(args)), timeout_(timeout), options_(std::move(options)) {}

namespace {

// The host's environment with `changes` laid over it, as NAME=value entries.
std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<std::string> out;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text = *entry;
        std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& change : changes) replaced = replaced || change.first == name;
        if (!replaced) out.emplace_back(text);
    }
    for (const auto& [name, value] : changes) out.push_back(name + "=" + value);
    return out;
}

}  // namespace

StdioTransport::~StdioTransport() { shutdown(); }

void StdioTransport::start() {
    if (started_) return;
    const std::string prefix = "Failed to start MCP server process: ";
    if (args_.empty()) fail(prefix + "IndexError: list index out of range");
    for (const auto& arg : args_)
        if (arg.find('\0') != std::string::npos) fail(prefix + "ValueError: embedded null byte");
    if (!options_.cwd.empty()) {
        // Checked first, so that a failure names the directory rather than the program.
        struct stat st {};
        int err = stat(options_.cwd.c_str(), &st) == 0 ? (S_ISDIR(st.st_mode) ? 0 : ENOTDIR) : errno;
        if (err != 0) fail(prefix + os_error_text(err, &options_.cwd));
    }

    int in[2], out[2];
    if (!make_pipe(in)) fail(prefix + os_error_text(errno));
    if (!make_pipe(out)) {
        int err = errno;
        close(in[0]);
        close(in[1]);
        fail(prefix + os_error_text(err));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!options_.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options_.cwd.c_str());
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Standard error is inherited; a host without one gives the child /dev/null.
    if (fcntl(2, F_GETFD) == -1) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);  // the interpreter ignores these; a child should not
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&attr, &mask);

    std::vector<char*> argv;
    argv.reserve(args_.size() + 1);
    for (auto& arg : args_) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    std::vector<std::string> env_entries;
    std::vector<char*> envp;
    if (!options_.env.empty()) {
        env_entries = merged_environment(options_.env);
        for (auto& entry : env_entries) envp.push_back(entry.data());
        envp.push_back(nullptr);
    }
    int err = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    close(out[1]);
    if (err != 0) {
        close(in[1]);
        close(out[0]);
        fail(prefix + os_error_text(err, &args_[0]));
    }
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    pid_ = pid;
    owner_ = getpid();
    to_child_ = in[1];
    from_child_ = out[0];
    started_ = true;
}

json StdioTransport::request(const std::string& method, const json& params, int id) {
    if (!started_) start();
    write_line(jsonrpc_message(method, params, &id).dump());
    return read_response(id);
}

void StdioTransport::notify(const std::string& method, const json& params) {
    if (!started_) return;
    write_line(jsonrpc_message(method, params, nullptr).dump());
}

void StdioTransport::write_line(std::string line) {
    line += '\n';
    SigpipeGuard guard;
    double deadline = monotonic_now() + timeout_;
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(to_child_, line.data() + done, line.size() - done);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        int err = errno;
        if (err == EINTR) {
            check_interrupt();
        } else if (err == EAGAIN || err == EWOULDBLOCK) {
            if (!wait_ready(to_child_, POLLOUT, deadline, false))
                fail("MCP stdio write error: timed out after " + seconds_text(timeout_) +
                     " seconds while the server did not read its input");
        } else {
            fail("MCP stdio write error: " + os_error_text(err));
        }
    }
}

bool StdioTransport::next_line(std::string& line, double deadline, bool* idle) {
    for (;;) {
        std::size_t nl = buffer_.find('\n', scanned_);
        if (nl != std::string::npos) {
            if (skipping_) {
                skipping_ = false;
            } else {
                line.assign(buffer_, 0, nl + 1);
            }
            buffer_.erase(0, nl + 1);
            scanned_ = 0;
            if (line.empty()) continue;
            return true;
        }
        if (skipping_) buffer_.clear();
        scanned_ = buffer_.size();
        if (buffer_.size() > kMaxMessageBytes) {
            // Drop the rest of this line as it arrives, so the next request stays in step.
            skipping_ = true;
            buffer_.clear();
            scanned_ = 0;
            fail("MCP stdio read error: a message from the server is longer than " + std::to_string(kMaxMessageBytes) +
                 " bytes");
        }
        if (idle) {
            pollfd p{from_child_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) {
                *idle = true;
                return false;
            }
        } else if (!wait_ready(from_child_, POLLIN, deadline, false)) {
            throw McpTimeout("MCP stdio read error: timed out after " + seconds_text(timeout_) +
                             " seconds waiting for a response");
        }
        std::size_t old = buffer_.size();
        buffer_.resize(old + 65536);
        ssize_t n = ::read(from_child_, buffer_.data() + old, 65536);
        int err = errno;
        buffer_.resize(old + static_cast<std::size_t>(n > 0 ? n : 0));
        if (n > 0) continue;
        if (n == 0 && idle) {
            *idle = true;  // the next request reports the end
            return false;
        }
        if (n == 0) {
            // End of output: a last line without its newline still counts.
            bool partial = !buffer_.empty() && !skipping_;
            if (partial) line.swap(buffer_);
            buffer_.clear();
            scanned_ = 0;
            skipping_ = false;
            return partial;
        }
        if (err == EINTR) {
            check_interrupt();
        } else if (err != EAGAIN && err != EWOULDBLOCK) {
            fail("MCP stdio read error: " + os_error_text(err));
        }
    }
}

json StdioTransport::read_response(int id) {
    double deadline = monotonic_now() + timeout_;
    std::string line;
    for (;;) {
        line.clear();
        if (!next_line(line, deadline)) fail("MCP server closed stdout (process may have crashed)");
        std::string text = repair_utf8(line);
        if (text.find_first_not_of(" \t\r\n") == std::string::npos) continue;  // an empty frame carries nothing
        json message;
        try {
            message = parse_server_message(text);
        } catch (const std::runtime_error& e) {
            fail(std::string("MCP invalid JSON response: ") + e.what() + " | raw: " + std::string(utf8_head(text, 200)));
        }
        switch (classify_incoming(message, id)) {
            case Incoming::Response: return message;
            case Incoming::ServerRequest: write_line(answer_server_request(message).dump()); break;
            case Incoming::Other: note(message); break;  // log lines, progress, late answers
        }
    }
}

void StdioTransport::poll() {
    if (!started_) return;
    try {
        std::string line;
        bool idle = false;
        while (line.clear(), next_line(line, 0, &idle)) {
            std::string text = repair_utf8(line);
            json message;
            try {
                message = parse_server_message(text);
            } catch (const std::runtime_error&) {
                continue;  // nothing waits for it: a stray line is skipped
            }
            if (classify_incoming(message, -1) == Incoming::ServerRequest)
                write_line(answer_server_request(message).dump());
            else
                note(message);
        }
    } catch (const std::runtime_error&) {
        // A failing pipe shows again, as the error of the next request.
    }
}

void StdioTransport::shutdown() noexcept {
    if (!started_) return;
    started_ = false;
    if (getpid() != owner_) {
        // A forked copy of the host: the child belongs to the parent process.
        close_fd(to_child_);
        close_fd(from_child_);
        return;
    }
    close_fd(to_child_);  // end of input asks the server to finish

    bool reaped_elsewhere = false;
    // Waits up to `seconds` for the child to exit, without reaping it (so its pid, which
    // names the group, cannot be reused). Drains its output meanwhile, so it cannot stall.
    auto wait_exit = [&](double seconds) {
        double deadline = monotonic_now() + seconds;
        double slice = 0.001;
        for (;;) {
            siginfo_t info{};
            int r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
            if (r == -1 && errno == ECHILD) {
                reaped_elsewhere = true;
                return true;
            }
            if (r == 0 && info.si_pid == pid_) return true;
            if (monotonic_now() >= deadline) return false;
            if (from_child_ >= 0) {
                pollfd p{from_child_, POLLIN, 0};
                if (::poll(&p, 1, static_cast<int>(slice * 1000) + 1) > 0) {
                    char sink[65536];
                    ssize_t n = ::read(from_child_, sink, sizeof sink);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) close_fd(from_child_);
                }
            } else {
                sleep_for(slice);
            }
            slice = std::min(slice * 2, 0.02);
        }
    };

    bool exited = wait_exit(2.0);
    if (reaped_elsewhere) {
        close_fd(from_child_);
        return;
    }
    killpg(pid_, SIGTERM);
    if (!exited) {
        wait_exit(2.0);
    } else {
        // The server is gone; give what it started a moment to follow.
        double deadline = monotonic_now() + 1.0;
        while (group_has_others(pid_, pid_) && monotonic_now() < deadline) sleep_for(0.01);
    }
    if (!reaped_elsewhere) {
        killpg(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
        }
    }
    close_fd(from_child_);
}

}  // namespace quorvel
