#pragma once
// Child processes: started in a new group, killed as a group, always reaped.
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "sys/confine.hpp"
#include "sys/fd.hpp"

namespace quorvel::sys {

// How a child is started. Its standard descriptors: `stdin_fd`/`stdout_fd`/`stderr_fd`
// are duplicated onto 0/1/2 when set (>= 0); a negative stdin_fd with null_stdin opens
// /dev/null; a stderr the host lacks becomes /dev/null. No other descriptor reaches
// the child, whether the host left it inheritable or not.
struct SpawnSpec {
    std::vector<std::string> argv;
    std::string path;          // the program; empty: argv[0]
    bool search_path = false;  // look the program up on PATH (else it is a path)
    int stdin_fd = -1;
    bool null_stdin = false;
    int stdout_fd = -1;
    int stderr_fd = -1;
    // Laid over the host's environment, or, confined, over the plan's clean one.
    std::vector<std::pair<std::string, std::string>> env;
    std::string cwd;  // empty: the host's
    // Confinement the child applies to itself before exec (then started in a new
    // session, its own PID namespace, rather than by posix_spawn); null: none. A
    // terminal the sandbox hides, among the standard descriptors, becomes /dev/null.
    const ChildPlan* confine = nullptr;
    std::string role;  // what the program is, for a refusal ("the shell"); empty: "the program"
};

// Starts the child as the leader of a new process group, with SIGPIPE and SIGXFSZ
// (which the host ignores) back at their defaults and no signal blocked.
// 0 with `pid` set, or the errno of the failure. When a confinement step failed (no
// program ran), `refusal`, if given, says which.
int spawn(const SpawnSpec& spec, pid_t& pid, std::string* refusal = nullptr);

// SIGKILL to the group that `leader` leads, then waits for the leader (not yet reaped).
void kill_and_reap(pid_t leader);

// The name of signal `sig` as a program reports it ("SIGKILL", "SIGRTMIN+2"), or
// "unknown" for a number no signal has.
std::string signal_name(int sig);

// A started child that leads its own group. Dropped unreaped, it kills the group and
// reaps the leader, so no way out of a call leaves a process behind.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { kill_and_reap(); }

    pid_t pid() const { return pid_; }
    bool reaped() const { return reaped_; }
    // Readable once the leader has exited; -1 on kernels without process descriptors.
    int exit_fd();
    // Reaps the leader if it has exited. True once it is gone; `have_status` is false
    // when someone else collected it.
    bool try_reap(int& status, bool& have_status);
    // True once the leader has exited, without reaping it: while it stays unreaped
    // its group id cannot be reused, so the group may still be signalled.
    bool exited();
    // Signals the whole group (never after the leader was reaped: its id may be reused).
    void signal_group(int sig);
    // SIGKILL to the group, then waits for the leader.
    void kill_and_reap();

private:
    pid_t pid_;
    bool reaped_ = false;
    bool tried_exit_fd_ = false;
    UniqueFd exit_fd_;
};

}  // namespace quorvel::sys
