/*
 * Talks JSON-RPC with a child process over two pipes, one message per line. A request starts the
 * child if needed, writes its line and then reads lines until the awaited response comes,
 * answering the server's own requests and passing other messages to note() on the way. Both the
 * waiting read and the non-waiting poll() take their lines from next_line(), whose buffer and skip
 * state last from one call to the next. Ending goes step by step: close the child's input, wait,
 * signal its process group, then reap it, so that its pid stays reserved until the last signal.
 */
#include "mcp/stdio_transport.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
#include "sys/clock.hpp"
#include "sys/fd.hpp"
#include "sys/process.hpp"

namespace quorvel {
namespace {

// The remaining time is written back into ts, so a sleep broken by a signal goes on with the rest
// instead of starting over. 1.5 becomes 1 second and 500000000 nanoseconds.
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
    // Double quotes are chosen only for text with a single quote and no double one, as in "it's".
    // Text with both keeps single quotes outside and gets a backslash before those inside.
    char quote = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
    std::string out(1, quote);
    // Read as unsigned, since a UTF-8 byte such as 0xC3 could be negative as a plain char and
    // would then be escaped as a control character. Bytes from 0x80 up are copied unchanged.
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

// True while some process other than the (exited) leader is alive in the group.
bool group_has_others(pid_t pgid, pid_t leader) {
    // Scans the numeric names in /proc. When it cannot be opened the answer is false, so
    // shutdown() just goes on without the extra wait.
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
        // A process may end between the directory read and this open; it is then simply passed
        // over.
        if (!f) continue;
        char buf[512];
        std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = '\0';
        // The command name stands in parentheses and may itself hold spaces or a ')', so parsing
        // starts after the last one: "12 (a) b) S 1 12" yields state S, parent 1, group 12.
        const char* close_paren = std::strrchr(buf, ')');
        if (!close_paren) continue;
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (std::sscanf(close_paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
        // Zombies and dead entries have already ended and only wait to be reaped; counting them
        // would use up the caller's whole grace period for nothing.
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


StdioTransport::~StdioTransport() { shutdown(); }

// Does nothing once started. The members are set only after the spawn succeeds, so a failure
// leaves started_ false and the next request tries again.
void StdioTransport::start() {
    if (started_) return;
    const std::string prefix = "Failed to start MCP server process: ";
    if (args_.empty()) fail(prefix + "IndexError: list index out of range");
    // The arguments reach the program as C strings, which a null byte would silently cut short.
    for (const auto& arg : args_)
        if (arg.find('\0') != std::string::npos) fail(prefix + "ValueError: embedded null byte");
    if (!options_.cwd.empty()) {
        // Checked first, so that a failure names the directory rather than the program.
        struct stat st {};
        int err = stat(options_.cwd.c_str(), &st) == 0 ? (S_ISDIR(st.st_mode) ? 0 : ENOTDIR) : errno;
        if (err != 0) fail(prefix + os_error_text(err, &options_.cwd));
    }

    // The child's ends, in_read and out_write, stay local to this call. If the host kept out_write
    // open, the child's exit would never show as end of output.
    sys::UniqueFd in_read, in_write, out_read, out_write;
    if (int err = sys::make_pipe(in_read, in_write)) fail(prefix + os_error_text(err));
    if (int err = sys::make_pipe(out_read, out_write)) fail(prefix + os_error_text(err));

    // Standard error is inherited (or /dev/null when the host has none).
    sys::SpawnSpec spec;
    spec.argv = args_;
    spec.search_path = true;
    spec.stdin_fd = in_read.get();
    spec.stdout_fd = out_write.get();
    spec.env = options_.env;
    spec.cwd = options_.cwd;
    if (options_.sandbox) spec.confine = &options_.sandbox->child_plan();
    pid_t pid = -1;
    std::string refusal;
    if (int err = sys::spawn(spec, pid, &refusal))
        fail(prefix + (refusal.empty() ? os_error_text(err, &args_[0]) : "the sandbox refused it: " + refusal));
    // Only the host's ends become non-blocking, so that a full or empty pipe leads back to a wait
    // with a deadline. The child's ends are separate and keep blocking as programs expect.
    sys::set_nonblocking(in_write.get());
    sys::set_nonblocking(out_read.get());
    pid_ = pid;
    // Remembered so that shutdown() can tell the process that started the child from a fork of it.
    owner_ = getpid();
    to_child_ = std::move(in_write);
    from_child_ = std::move(out_read);
    started_ = true;
}

// Blocks until the answer to `id` arrives or an error is thrown. Passing the id's address makes
// the message a request; notify() passes null, which marks one without an answer.
json StdioTransport::request(const std::string& method, const json& params, int id) {
    if (!started_) start();
    write_line(jsonrpc_message(method, params, &id).dump());
    return read_response(id);
}

// Unlike request(), this never starts the child: a notification before the start is dropped.
void StdioTransport::notify(const std::string& method, const json& params) {
    if (!started_) return;
    write_line(jsonrpc_message(method, params, nullptr).dump());
}

// JSON escapes newlines inside strings and dump() adds none of its own, so the newline appended
// here is the only one and marks the message's end. One deadline covers the whole line, however
// many writes it takes.
void StdioTransport::write_line(std::string line) {
    line += '\n';
    int err = sys::write_all(to_child_.get(), line.data(), line.size(), sys::monotonic_now() + timeout_,
                             host_wait_hooks(false));
    if (err == ETIMEDOUT)
        fail("MCP stdio write error: timed out after " + seconds_text(timeout_) +
             " seconds while the server did not read its input");
    if (err != 0) fail("MCP stdio write error: " + os_error_text(err));
}

// The caller must pass `line` empty, because an empty `line` after a newline was found means that
// a skipped tail was dropped and the search goes on. From "{}\n{" it returns "{}\n" and keeps "{"
// for the next call.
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
            // What follows the newline has not been searched yet and may hold further complete
            // lines.
            scanned_ = 0;
            if (line.empty()) continue;
            return true;
        }
        if (skipping_) buffer_.clear();
        scanned_ = buffer_.size();
        // Tested after the search for a newline, so it concerns unfinished lines only. The buffer
        // can pass the limit by one read, 65536 bytes, at most.
        if (buffer_.size() > kMaxMessageBytes) {
            // Drop the rest of this line as it arrives, so the next request stays in step.
            skipping_ = true;
            buffer_.clear();
            scanned_ = 0;
            fail("MCP stdio read error: a message from the server is longer than " + std::to_string(kMaxMessageBytes) +
                 " bytes");
        }
        if (idle) {
            pollfd p{from_child_.get(), POLLIN, 0};
            // A zero time-out only looks. An interrupted poll counts as nothing there, which is
            // harmless as a later call looks again.
            if (::poll(&p, 1, 0) <= 0) {
                *idle = true;
                return false;
            }
        } else if (!sys::wait_ready(from_child_.get(), POLLIN, deadline, host_wait_hooks(false))) {
            throw McpTimeout("MCP stdio read error: timed out after " + seconds_text(timeout_) +
                             " seconds waiting for a response");
        }
        std::size_t old = buffer_.size();
        buffer_.resize(old + 65536);
        ssize_t n = ::read(from_child_.get(), buffer_.data() + old, 65536);
        // Saved at once, since the resize below could change errno.
        int err = errno;
        buffer_.resize(old + static_cast<std::size_t>(n > 0 ? n : 0));
        if (n > 0) continue;
        // Text without its newline stays in buffer_, so the next request still gets it as the last
        // line.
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

// Only a response to `id` ends the loop normally. A server request is answered at once, because
// the server may hold back its response until it has that answer.
json StdioTransport::read_response(int id) {
    double start = sys::monotonic_now();
    std::string line;
    for (;;) {
        line.clear();
        bool got = false;
        try {
            // Progress for the request restarts the wait.
            got = next_line(line, response_deadline(start, timeout_));
        } catch (const McpTimeout&) {
            // Thrown again as the same type, so callers can still tell a time-out from other
            // failures; only the text changes, to one that takes `start` into account.
            throw McpTimeout("MCP stdio read error: timed out after " + timeout_text(start, timeout_));
        }
        if (!got) fail("MCP server closed stdout (process may have crashed)");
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

// Handles what has arrived between requests without waiting. No request is pending, so -1 is
// passed as the id, and whatever is not a server request goes to note(). The deadline of 0 is not
// used in idle mode.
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

// Clearing started_ first makes a second call do nothing. The waits are bounded: 2 seconds after
// closing the input, then 2 more after SIGTERM, or 1 for the group's remaining processes if the
// server itself has already exited.
void StdioTransport::shutdown() noexcept {
    if (!started_) return;
    started_ = false;
    if (getpid() != owner_) {
        // A forked copy of the host: the child belongs to the parent process.
        to_child_.reset();
        from_child_.reset();
        return;
    }
    to_child_.reset();  // end of input asks the server to finish

    // Set when the child was already waited for by other code. Its pid may then belong to another
    // process, so nothing is signalled or reaped from there on.
    bool reaped_elsewhere = false;
    // Waits up to `seconds` for the child to exit, without reaping it (so its pid, which
    // names the group, cannot be reused). Drains its output meanwhile, so it cannot stall.
    auto wait_exit = [&](double seconds) {
        double deadline = sys::monotonic_now() + seconds;
        double slice = 0.001;
        for (;;) {
            siginfo_t info{};
            int r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
            if (r == -1 && errno == ECHILD) {
                reaped_elsewhere = true;
                return true;
            }
            // With WNOHANG a still running child also gives 0 but leaves si_pid at zero, so the
            // pid must be compared too.
            if (r == 0 && info.si_pid == pid_) return true;
            if (sys::monotonic_now() >= deadline) return false;
            if (from_child_) {
                pollfd p{from_child_.get(), POLLIN, 0};
                // The pauses double from 1 ms up to 20 ms. Adding 1 makes the first poll 2 ms and
                // keeps a fraction from being cut to a busy loop.
                if (::poll(&p, 1, static_cast<int>(slice * 1000) + 1) > 0) {
                    char sink[65536];
                    ssize_t n = ::read(from_child_.get(), sink, sizeof sink);
                    // At end of output poll would report the pipe ready every time and the loop
                    // would spin; without the pipe it sleeps instead.
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) from_child_.reset();
                }
            } else {
                sleep_for(slice);
            }
            slice = std::min(slice * 2, 0.02);
        }
    };

    bool exited = wait_exit(2.0);
    if (reaped_elsewhere) {
        from_child_.reset();
        return;
    }
    // The child leads its own group, so its pid is also the group's id. The signal goes out even
    // when the server has exited, to reach processes it left behind.
    killpg(pid_, SIGTERM);
    if (!exited) {
        wait_exit(2.0);
    } else {
        // The server is gone; give what it started a moment to follow.
        double deadline = sys::monotonic_now() + 1.0;
        while (group_has_others(pid_, pid_) && sys::monotonic_now() < deadline) sleep_for(0.01);
    }
    // Checked again because the second wait may also find the child reaped by other code.
    if (!reaped_elsewhere) sys::kill_and_reap(pid_);
    from_child_.reset();
}

}  // namespace quorvel
