#include "tools/bash.hpp"

#include <fcntl.h>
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
#include "sys/workdir.hpp"

namespace quorvel {
namespace {

// Reads take up to a full pipe's worth at once into one reused buffer: with smaller
// reads a busy writer and this reader hand the pipe back and forth far more often.
constexpr std::size_t kReadChunk = 256 * 1024;
constexpr int kPipeBytes = 1 << 20;
constexpr int kShellMissingStatus = 127;
// Once the shell has exited, how long a process it left behind may keep the output
// open before the call returns without it.
constexpr double kExitGraceSeconds = 1.0;
// Without process descriptors the shell's exit is looked for this often.
constexpr double kExitPollSeconds = 0.02;

std::string exit_notice(int code) { return "\n[Exit code: " + std::to_string(code) + "]"; }

// Where a command's output goes: kept whole up to the ceiling (the rest is read and
// dropped, so the command runs on undisturbed and memory stays bounded), or, under
// the engine's cap, through the cap as it streams.
class Output {
public:
    explicit Output(CappedText* capped) : capped_(capped) {}

    void add(const char* p, std::size_t n) {
        if (capped_) {
            capped_->add(std::string_view(p, n));
            return;
        }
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
    // The notices after the output: past the ceiling, they are added all the same.
    void note(std::string_view text) {
        if (capped_)
            capped_->add(text);
        else
            text_.append(text);
    }
    bool cut() const { return cut_; }
    bool empty() const { return capped_ ? capped_->empty() : text_.empty(); }
    std::string take() { return std::move(text_); }

private:
    CappedText* capped_;
    std::string text_;
    bool cut_ = false;
};

}  // namespace

std::string BashTool::description() {
    return "Executes a shell command and returns combined stdout+stderr.\n"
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

namespace {

// Runs the command and sends its output, then its notices, to `output`.
void run_command(const json& input, const Place& at, Output& output) {
    const sys::Sandbox* sandbox = at.sandbox;
    std::string command = args::required_string(input, "command");
    int timeout = args::optional_int(input, "timeout", 120000);

    // The shell receives the command as one C string: a NUL byte would silently run
    // only the part before it.
    if (command.find('\0') != std::string::npos) return output.note("Error: command contains a NUL byte");

    // Both ends close on exec: no other command started meanwhile (by this or another
    // thread) inherits them, which would keep the pipe open past the shell's end.
    sys::UniqueFd read_end, write_end;
    if (sys::make_pipe(read_end, write_end) != 0) return output.note("Error: pipe() failed");
    // A larger pipe lets a loud command write on while we read: fewer stalls and
    // wake-ups on both sides. Where the system refuses, the default size serves.
    (void)::fcntl(read_end.get(), F_SETPIPE_SZ, kPipeBytes);

    // The command reads nothing of the host's input: stdin is /dev/null.
    sys::SpawnSpec spec;
    spec.path = "/bin/sh";
    spec.argv = {"sh", "-c", command};
    spec.null_stdin = true;
    spec.stdout_fd = write_end.get();
    spec.stderr_fd = write_end.get();
    if (sandbox) spec.confine = &sandbox->child_plan();
    if (at.cwd) spec.cwd = at.cwd->path();  // else the process's working directory
    pid_t pid = -1;
    std::string refusal;
    if (int err = sys::spawn(spec, pid, &refusal)) {
        if (!refusal.empty()) return output.note("Error: Sandbox refused the command: " + refusal);
        // No process could be made; any other failure is the shell not starting,
        // which reads as the exit status a failed exec gives.
        if (err == EAGAIN || err == ENOMEM) return output.note("Error: fork() failed");
        return output.note(exit_notice(kShellMissingStatus));
    }
    write_end.reset();
    // Every way out of this call (Ctrl-C included) kills the group and reaps the
    // shell, unless the shell was already collected.
    sys::Child child(pid);
    sys::set_nonblocking(read_end.get());

    const bool bounded = timeout > 0;
    const double deadline = bounded ? sys::monotonic_now() + timeout / 1000.0 : sys::kNoDeadline;
    const sys::WaitHooks hooks = host_wait_hooks(false);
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

    if (output.cut())
        output.note("\n[Output truncated: more than " + with_thousands(sys::kStreamCeilingBytes) + " bytes]");
    if (timed_out) {
        child.kill_and_reap();
        output.note("\n[Timed out after " + std::to_string(timeout) + "ms]");
    } else {
        if (held) output.note("\n[A background process still holds the output; returned once the shell exited]");
        if (have_status && WIFEXITED(status) && WEXITSTATUS(status) != 0) output.note(exit_notice(WEXITSTATUS(status)));
    }
}

}  // namespace

std::string BashTool::run(const json& input, const Place& at) {
    Output output(nullptr);
    run_command(input, at, output);
    if (output.empty()) return "(no output)";
    return output.take();
}

void BashTool::call_capped(const json& input, CappedText& out, const Place& at) {
    Output output(&out);
    run_command(input, at, output);
    if (output.empty()) out.add("(no output)");
}

}  // namespace quorvel
