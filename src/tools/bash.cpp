#include "tools/bash.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>

#include "engine/args.hpp"
#include "engine/errors.hpp"
#include "engine/format.hpp"
#include "sys/clock.hpp"
#include "sys/fd.hpp"
#include "sys/limits.hpp"
#include "sys/process.hpp"
#include "sys/sandbox.hpp"

namespace quorvel {
namespace {

// Reads take up to a full pipe's worth at once into one reused buffer: with smaller
// reads a busy writer and this reader hand the pipe back and forth far more often.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kShellMissingStatus = 127;
// Once the shell has exited, how long a process it left behind may keep the output
// open before the call returns without it.
constexpr double kExitGraceSeconds = 1.0;
// Without process descriptors the shell's exit is looked for this often.
constexpr double kExitPollSeconds = 0.02;

std::string exit_notice(int code) { return "\n[Exit code: " + std::to_string(code) + "]"; }

// Keeps at most the ceiling of a command's output; the rest is read and dropped, so
// the command runs on undisturbed and memory stays bounded.
class OutputBuffer {
public:
    void add(const char* p, std::size_t n) {
        std::size_t room = sys::kStreamCeilingBytes - text_.size();
        if (n > room) {
            cut_ = true;
            n = room;
        }
        if (n == 0) return;
        if (text_.size() + n > text_.capacity())  // grow by doubling, but never past the ceiling
            text_.reserve(std::min(sys::kStreamCeilingBytes, std::max(text_.size() + n, 2 * text_.capacity())));
        text_.append(p, n);
    }
    bool cut() const { return cut_; }
    std::string& text() { return text_; }

private:
    std::string text_;
    bool cut_ = false;
};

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

std::string BashTool::run(const json& input, const sys::Sandbox* sandbox) {
    std::string command = args::required_string(input, "command");
    int timeout = args::optional_int(input, "timeout", 120000);

    // The shell receives the command as one C string: a NUL byte would silently run
    // only the part before it.
    if (command.find('\0') != std::string::npos) return "Error: command contains a NUL byte";
    // A sandbox that cannot be applied stops the command: it never runs unconfined.
    if (sandbox && !sandbox->child_refusal().empty())
        return "Error: Sandbox refused the command: " + sandbox->child_refusal();

    // Both ends close on exec: no other command started meanwhile (by this or another
    // thread) inherits them, which would keep the pipe open past the shell's end.
    sys::UniqueFd read_end, write_end;
    if (sys::make_pipe(read_end, write_end) != 0) return "Error: pipe() failed";

    // The command reads nothing of the host's input: stdin is /dev/null.
    sys::SpawnSpec spec;
    spec.path = "/bin/sh";
    spec.argv = {"sh", "-c", command};
    spec.null_stdin = true;
    spec.stdout_fd = write_end.get();
    spec.stderr_fd = write_end.get();
    if (sandbox) spec.confine = &sandbox->child_plan();
    pid_t pid = -1;
    std::string refusal;
    if (int err = sys::spawn(spec, pid, &refusal)) {
        if (!refusal.empty()) return "Error: Sandbox refused the command: " + refusal;
        // No process could be made; any other failure is the shell not starting,
        // which reads as the exit status a failed exec gives.
        if (err == EAGAIN || err == ENOMEM) return "Error: fork() failed";
        return exit_notice(kShellMissingStatus);
    }
    write_end.reset();
    // Every way out of this call (Ctrl-C included) kills the group and reaps the
    // shell, unless the shell was already collected.
    sys::Child child(pid);
    sys::set_nonblocking(read_end.get());

    const bool bounded = timeout > 0;
    const double deadline = bounded ? sys::monotonic_now() + timeout / 1000.0 : sys::kNoDeadline;
    const sys::WaitHooks hooks = host_wait_hooks(false);
    OutputBuffer output;
    auto buf = std::make_unique_for_overwrite<char[]>(kReadChunk);
    int status = 0;
    bool have_status = false, exited = false, timed_out = false, held = false;
    double grace_end = deadline;
    for (;;) {
        if (read_end) {
            ssize_t n = ::read(read_end.get(), buf.get(), kReadChunk);
            if (n > 0) {
                output.add(buf.get(), static_cast<std::size_t>(n));
                check_interrupt();  // a command that never stops writing can still be stopped
                continue;
            }
            if (n == 0) {
                read_end.reset();  // every writer has closed the pipe
            } else if (errno == EINTR) {
                check_interrupt();
                continue;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                read_end.reset();  // a read error ends the output
            }
        }
        // Inside a sandbox nothing the command started outlives the shell: the group
        // is killed while the shell, not yet reaped, still holds its id.
        if (!exited && sandbox && child.exited()) child.signal_group(SIGKILL);
        if (!exited && child.try_reap(status, have_status)) {
            exited = true;
            grace_end = std::min(deadline, sys::monotonic_now() + kExitGraceSeconds);
        }
        if (exited && !read_end) break;
        double now = sys::monotonic_now();
        if (now >= grace_end) {
            // The shell is gone and something it started still holds the output.
            if (exited) held = true;
            else timed_out = true;
            break;
        }
        pollfd fds[2];
        nfds_t count = 0;
        if (read_end) fds[count++] = {read_end.get(), POLLIN, 0};
        double until = grace_end;
        if (!exited) {
            if (child.exit_fd() >= 0)
                fds[count++] = {child.exit_fd(), POLLIN, 0};
            else
                until = std::min(until, now + kExitPollSeconds);
        }
        sys::wait_any(fds, count, until, hooks);
    }
    read_end.reset();

    std::string& text = output.text();
    if (output.cut())
        text += "\n[Output truncated: more than " + with_thousands(sys::kStreamCeilingBytes) + " bytes]";
    if (timed_out) {
        child.kill_and_reap();
        text += "\n[Timed out after " + std::to_string(timeout) + "ms]";
    } else {
        if (held) text += "\n[A background process still holds the output; returned once the shell exited]";
        if (have_status && WIFEXITED(status) && WEXITSTATUS(status) != 0) text += exit_notice(WEXITSTATUS(status));
    }
    if (text.empty()) return "(no output)";
    return std::move(text);
}

}  // namespace quorvel
