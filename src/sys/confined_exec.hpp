#pragma once
// What a confined command's own processes run, after the host has handed over: the
// first process of its PID namespace, the program's process and its steps up to exec.
// The start helper (_quorvel_spawn, a small program of its own) runs it once the
// host's child has exec'd it; where the helper is missing the host's child forks and
// runs it in a copy of the host. The children here make only async-signal-safe calls.
#include <linux/filter.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "sys/confine.hpp"

// Code that runs in a child sharing the host's memory: the sanitizers' stack
// bookkeeping there would be written into the host's.
#if defined(__SANITIZE_ADDRESS__)
#define QUORVEL_SHARED_CHILD __attribute__((no_sanitize_address))
#else
#define QUORVEL_SHARED_CHILD
#endif

namespace quorvel::sys {

// One confined start, as the processes that carry it out share it: they are one
// address space (each is started with CLONE_VM|CLONE_VFORK and the one before waits
// while it runs), so what one writes here the one it resumes reads.
struct ConfinedStart {
    const ChildPlan::Limit* limits = nullptr;
    int limit_count = 0;
    bool pid_namespace = false;  // the program is started in a PID namespace of its own
    int landlock_fd = -1;
    const sock_filter* seccomp = nullptr;
    std::size_t seccomp_count = 0;
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* env = nullptr;
    int report = -1;  // the write end of the report pipe
    // The first failure, by the step that failed.
    int step = 0, error = 0;
    bool reported = false;
    // The program's wait status, for the first process to end as it did.
    int status = 0;
    bool have_status = false;
};

// Sends {step, errno} over the report pipe; {0, 0} says the program runs.
void send_report(int fd, int step, int err);

// Every handled signal, and SIGPIPE and SIGXFSZ (which the host ignores), back at
// its default; other ignored signals stay ignored. `after_exec`: exec has already
// put the handled ones back, so only the two are set.
void default_signal_dispositions(bool after_exec = false);

// The program's own steps (descriptors, limits, no-new-privs, Landlock, seccomp,
// signal mask), then exec. Returns only on failure: the errno, with `step` set.
int confine_and_exec(ConfinedStart& s, int& step);

// From a process that has unshared its PID namespace: starts the namespace's first
// process, which starts the program and reports; waits for it, then ends as the
// program did (its exit status, or dies of its signal). A failure is reported and
// ends in status 127.
[[noreturn]] void run_in_pid_namespace(ConfinedStart& s);

// Closes every descriptor from `first` up, except the `keep_count` (at most 8) in
// `keep`: close_range where the kernel has it, else a walk of /proc/self/fd, else a
// loop up to the descriptor limit. 0 or an errno.
int close_descriptors_from(int first, const int* keep, int keep_count);

// Starts `fn(arg)` in a child that shares this process's memory, on a stack of its
// own, and returns once it has exec'd or exited: clone(CLONE_VM | CLONE_VFORK |
// SIGCHLD | `flags`). Every signal stays blocked in the child, so that no handler of
// the host runs there. The pid, or -1 with errno set.
pid_t start_shared_child(int (*fn)(void*), void* arg, int flags);

// True when QUORVEL_SPAWN_FORK=1 (read once) asks for the children that copy the
// host, as before the shared ones: a reference for measurements.
bool spawn_by_fork();

// The start helper's command line: what the program's process applies and runs.
// The module writes it, the helper reads it back into `s` (its pointers then point
// into `argv` and `filter`, which holds up to `filter_room` instructions).
std::vector<std::string> helper_arguments(const ChildPlan& plan, int report_fd, const char* program,
                                          char* const* argv);
// 0, or the step whose part of the command line is malformed.
int read_helper_arguments(int argc, char** argv, ConfinedStart& s, ChildPlan::Limit* limits, sock_filter* filter,
                          std::size_t filter_room);

// The start helper's file name, beside the module.
inline constexpr const char* kHelperName = "_quorvel_spawn";

}  // namespace quorvel::sys
