#include "sys/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "sys/landlock.hpp"

extern char** environ;

namespace quorvel::sys {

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

// The program `name` would run as: itself when it holds a slash, else the first
// executable of that name on PATH. Found before a fork, as the child may not look.
bool find_program(const std::string& name, std::string& out) {
    if (name.find('/') != std::string::npos) {
        out = name;
        return true;
    }
    const char* path = ::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t i = 0;
    while (i <= dirs.size()) {
        std::size_t j = dirs.find(':', i);
        if (j == std::string::npos) j = dirs.size();
        std::string dir = j > i ? dirs.substr(i, j - i) : ".";
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            out = candidate;
            return true;
        }
        i = j + 1;
    }
    return false;
}

// Makes `from` the child's descriptor `to`, open across exec.
void place_fd(int from, int to) {
    if (from == to)
        ::fcntl(to, F_SETFD, 0);
    else
        ::dup2(from, to);
}

// What the processes of one confined start share: after the host's fork they are one
// address space (the later ones are started with CLONE_VM|CLONE_VFORK, and each waits
// while the next runs), so what one writes here the one it resumes reads.
struct ConfinedStart {
    const SpawnSpec* spec;
    const ChildPlan* plan;
    const char* program;
    char* const* argv;
    char* const* env;
    const char* host_cwd;
    int in, out, err;  // what becomes 0, 1 and 2, or -1
    int report;        // the write end of the report pipe
    // The first failure, by the step that failed.
    int step = 0, error = 0;
    bool reported = false;
    // The program's wait status, for the first child to end as it did.
    int status = 0;
    bool have_status = false;
};

// Stacks for the namespace's first process and the program's process before exec.
// Only a child's private copy of them is ever used, so one set serves every thread.
constexpr std::size_t kStackBytes = 64 * 1024;
alignas(64) char g_stacks[2][kStackBytes];

void send_report(int fd, int step, int err) {
    int report[2] = {step, err};
    ssize_t w = ::write(fd, report, sizeof report);
    (void)w;
}

// The program's own steps, then exec. Returns only on failure, with `step` set.
int confine_and_exec(ConfinedStart& s, int& step) {
    const ChildPlan& plan = *s.plan;
    step = kStepDescriptors;
    // Nothing of the host's reaches the program but 0 to 2.
    if (int err = close_descriptors_from(3, &plan.landlock_fd, 1)) return err;
    step = kStepLimits;
    for (int i = 0; i < plan.limit_count; ++i) {
        rlim_t value = plan.limits[i].value;
        // The two processes that hold the PID namespace count as the user's too.
        if (plan.limits[i].resource == RLIMIT_NPROC && plan.userns_fd >= 0) value += 2;
        struct rlimit rl{value, value};
        if (::setrlimit(plan.limits[i].resource, &rl) != 0) return errno;
    }
    // Landlock and seccomp take a process without privileges only once it can gain none.
    step = kStepNoNewPrivs;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    if (plan.landlock_fd >= 0) {
        step = kStepLandlock;
        if (int err = landlock_enforce(plan.landlock_fd)) return err;
        ::close(plan.landlock_fd);
    }
    if (!plan.seccomp.empty()) {
        step = kStepSeccomp;
        sock_fprog prog{static_cast<unsigned short>(plan.seccomp.size()), const_cast<sock_filter*>(plan.seccomp.data())};
        if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0) return errno;
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    step = kStepExec;
    ::execve(s.program, s.argv, s.env);
    return errno;
}

// The program's process, started by the namespace's first process.
int program_main(void* arg) {
    auto& s = *static_cast<ConfinedStart*>(arg);
    int step = kStepExec;
    int err = confine_and_exec(s, step);
    s.step = step;
    s.error = err;
    _exit(127);
}

// The first process of the command's PID namespace: it starts the program, says
// whether it runs, and reaps what ends in the namespace until the program has ended.
// Its own end then ends every process left in the namespace.
int namespace_main(void* arg) {
    auto& s = *static_cast<ConfinedStart*>(arg);
    pid_t pid = ::clone(program_main, g_stacks[1] + kStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, arg);
    if (pid < 0) {
        s.step = kStepPidNamespace;
        s.error = errno;
    }
    // Back here once the program has been exec'd, or failed before.
    send_report(s.report, s.error ? s.step : 0, s.error);
    s.reported = true;
    close_descriptors_from(0, nullptr, 0);  // the output stays open only as long as the program keeps it
    while (pid > 0) {
        int status;
        pid_t r = ::waitpid(-1, &status, __WALL);
        if (r == pid) {
            s.status = status;
            s.have_status = true;
            break;
        }
        if (r < 0 && errno != EINTR) break;
    }
    _exit(0);
}

// The host's child: the session, the standard descriptors, the namespaces and the
// working directory; then the PID namespace's first process, whose end it waits for
// and repeats (an exit status, or the signal the program died of).
[[noreturn]] void first_child(ConfinedStart& s) {
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa;
        if (::sigaction(sig, nullptr, &sa) != 0) continue;
        if (sa.sa_handler != SIG_IGN || sig == SIGPIPE || sig == SIGXFSZ) {
            sa.sa_handler = SIG_DFL;
            sa.sa_flags = 0;
            ::sigaction(sig, &sa, nullptr);
        }
    }
    if (s.in >= 0) place_fd(s.in, 0);
    if (s.out >= 0) place_fd(s.out, 1);
    if (s.err >= 0) place_fd(s.err, 2);
    const ChildPlan& plan = *s.plan;
    auto fail = [&](int step, int err) {
        send_report(s.report, step, err);
        _exit(127);
    };
    if (::setsid() < 0) fail(kStepSession, errno);
    const int keep[] = {s.report, plan.userns_fd, plan.mntns_fd, plan.netns_fd, plan.landlock_fd};
    if (int err = close_descriptors_from(3, keep, 5)) fail(kStepDescriptors, err);
    if (plan.userns_fd >= 0) {
        // Entering the mount namespace leaves us at its root: the working directory is
        // found again by its path there.
        if (::setns(plan.userns_fd, CLONE_NEWUSER) != 0 || ::setns(plan.mntns_fd, CLONE_NEWNS) != 0 ||
            (plan.netns_fd >= 0 && ::setns(plan.netns_fd, CLONE_NEWNET) != 0))
            fail(kStepEnter, errno);
        if (::chdir(s.host_cwd) != 0) fail(kStepDirectory, errno);
    }
    if (!s.spec->cwd.empty() && ::chdir(s.spec->cwd.c_str()) != 0) fail(kStepDirectory, errno);
    if (plan.userns_fd < 0) {
        int step = kStepExec;
        int err = confine_and_exec(s, step);
        fail(step, err);
    }

    if (::unshare(CLONE_NEWPID) != 0) fail(kStepPidNamespace, errno);
    pid_t pid = ::clone(namespace_main, g_stacks[0] + kStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, &s);
    if (pid < 0) fail(kStepPidNamespace, errno);
    int status;
    while (::waitpid(pid, &status, __WALL) < 0 && errno == EINTR) {
    }
    if (!s.reported) fail(kStepPidNamespace, ECHILD);
    if (!s.have_status) _exit(127);
    if (WIFSIGNALED(s.status)) {
        int sig = WTERMSIG(s.status);
        struct rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        struct sigaction sa{};
        sa.sa_handler = SIG_DFL;
        ::sigaction(sig, &sa, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::kill(::getpid(), sig);
        _exit(128 + sig);
    }
    _exit(WIFEXITED(s.status) ? WEXITSTATUS(s.status) : 127);
}

// Whether `path` is `tree` or lies beneath it.
bool beneath(const std::string& tree, const std::string& path) {
    if (tree == "/") return true;
    return path.compare(0, tree.size(), tree) == 0 && (path.size() == tree.size() || path[tree.size()] == '/');
}

// The descriptor to give a confined child in place of `fd`: a terminal the sandbox
// hides becomes /dev/null. Passing it write-only would not do: a new open of
// /proc/self/fd/N may ask for reading again. `held` keeps what was opened.
int without_terminal(int fd, int flags, const ChildPlan& plan, UniqueFd& held) {
    if (fd < 0 || !::isatty(fd)) return fd;
    char name[PATH_MAX];
    bool hidden = ::ttyname_r(fd, name, sizeof name) != 0;  // a terminal without a name: hide it too
    for (const auto& path : plan.hidden_terminals) hidden = hidden || beneath(path, name);
    if (!hidden) return fd;
    held.reset(::open("/dev/null", flags | O_CLOEXEC));
    return held.get();
}

// fork, then the confined start above. Only async-signal-safe calls run in the
// children; a failure there is sent back over a pipe, with the step that failed.
int fork_confined(const SpawnSpec& spec, char* const* argv, char* const* env, pid_t& pid, std::string* refusal) {
    std::string program;
    if (!find_program(spec.path.empty() ? spec.argv[0] : spec.path, program)) return ENOENT;
    const ChildPlan& plan = *spec.confine;
    if (plan.exec_trees) {
        char* real = ::realpath(program.c_str(), nullptr);
        std::string resolved = real ? real : program;
        std::free(real);
        bool allowed = false;
        for (const auto& tree : *plan.exec_trees) allowed = allowed || beneath(tree, resolved);
        if (!allowed) {
            if (refusal)
                *refusal = std::string("the sandbox's readable trees leave out ") +
                           (spec.role.empty() ? "the program" : spec.role) + " " + program;
            return EACCES;
        }
    }
    std::string host_cwd;
    if (plan.userns_fd >= 0) {
        char buf[PATH_MAX];
        if (!::getcwd(buf, sizeof buf)) {
            int err = errno;
            if (refusal) *refusal = child_step_text(kStepDirectory, err);
            return err;
        }
        host_cwd = buf;
    }
    UniqueFd null_in, null_err, held_in, held_out, held_err;
    if (spec.stdin_fd < 0 && spec.null_stdin) null_in.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (spec.stderr_fd < 0 && ::fcntl(2, F_GETFD) == -1) null_err.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ConfinedStart start;
    start.spec = &spec;
    start.plan = &plan;
    start.program = program.c_str();
    start.argv = argv;
    start.env = env;
    start.host_cwd = host_cwd.c_str();
    start.in = without_terminal(spec.stdin_fd >= 0 ? spec.stdin_fd : (spec.null_stdin ? null_in.get() : 0), O_RDONLY,
                                plan, held_in);
    start.out = without_terminal(spec.stdout_fd >= 0 ? spec.stdout_fd : 1, O_WRONLY, plan, held_out);
    start.err = without_terminal(spec.stderr_fd >= 0 ? spec.stderr_fd : (null_err ? null_err.get() : 2), O_WRONLY,
                                 plan, held_err);
    UniqueFd report_read, report_write;
    if (int err = make_pipe(report_read, report_write)) return err;
    start.report = report_write.get();

    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid = ::fork();
    if (pid == 0) first_child(start);
    int fork_err = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return fork_err;
    report_write.reset();

    int report[2] = {0, 0};
    ssize_t n;
    while ((n = ::read(report_read.get(), report, sizeof report)) < 0 && errno == EINTR) {
    }
    // A report of no failure, or the pipe closed by exec: running.
    if (n != static_cast<ssize_t>(sizeof report) || report[1] == 0) return 0;
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    if (report[0] != kStepExec && refusal) *refusal = child_step_text(report[0], report[1]);
    return report[1];
}

// The environment of a confined child: the host's variables the plan passes, its
// additions, then the caller's.
std::vector<std::string> confined_environment(const ChildPlan& plan,
                                              const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<std::string> out;
    auto passes = [&](std::string_view name) {
        for (const auto& allowed : plan.env_names) {
            if (!allowed.empty() && allowed.back() == '*') {
                if (name.substr(0, allowed.size() - 1) == std::string_view(allowed).substr(0, allowed.size() - 1))
                    return true;
            } else if (name == allowed) {
                return true;
            }
        }
        return false;
    };
    auto overridden = [&](std::string_view name) {
        for (const auto& [n, v] : plan.env_extra)
            if (n == name) return true;
        for (const auto& change : changes)
            if (change.first == name) return true;
        return false;
    };
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text = *entry;
        std::string_view name = text.substr(0, text.find('='));
        if (passes(name) && !overridden(name)) out.emplace_back(text);
    }
    for (const auto& [name, value] : plan.env_extra) {
        bool changed = false;
        for (const auto& change : changes) changed = changed || change.first == name;
        if (changed) continue;
        if (value) {
            out.push_back(name + "=" + *value);
        } else if (const char* host = ::getenv(name.c_str())) {
            out.push_back(name + "=" + host);
        }
    }
    for (const auto& [name, value] : changes) out.push_back(name + "=" + value);
    return out;
}

}  // namespace

int spawn(const SpawnSpec& spec, pid_t& pid, std::string* refusal) {
    if (spec.argv.empty()) return EINVAL;
    std::vector<char*> argv;
    argv.reserve(spec.argv.size() + 1);
    for (const auto& arg : spec.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_entries;
    std::vector<char*> envp;
    if (spec.confine) {
        env_entries = confined_environment(*spec.confine, spec.env);
        for (auto& entry : env_entries) envp.push_back(entry.data());
        envp.push_back(nullptr);
    } else if (!spec.env.empty()) {
        env_entries = merged_environment(spec.env);
        for (auto& entry : env_entries) envp.push_back(entry.data());
        envp.push_back(nullptr);
    }
    char** env = envp.empty() ? environ : envp.data();
    if (spec.confine) {
        // A confinement that cannot be applied stops the start: nothing runs unconfined.
        if (!spec.confine->refusal.empty()) {
            if (refusal) *refusal = spec.confine->refusal;
            return EPERM;
        }
        return fork_confined(spec, argv.data(), env, pid, refusal);
    }

    // Everything an unconfined child does before exec is listed here: posix_spawn
    // keeps the start as cheap as vfork.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());
    if (spec.stdin_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, spec.stdin_fd, 0);
    else if (spec.null_stdin)
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (spec.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, spec.stdout_fd, 1);
    if (spec.stderr_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, spec.stderr_fd, 2);
    else if (::fcntl(2, F_GETFD) == -1)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Descriptors the host left inheritable stay behind: the child has 0 to 2 only
    // (glibc closes the rest with close_range, or a walk where the kernel lacks it).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&attr, &mask);

    const char* program = spec.path.empty() ? argv[0] : spec.path.c_str();
    int err = spec.search_path ? ::posix_spawnp(&pid, program, &actions, &attr, argv.data(), env)
                               : ::posix_spawn(&pid, program, &actions, &attr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The group is in place when posix_spawn returns; setting it from this side too
    // makes that independent of how the child was started.
    if (err == 0) ::setpgid(pid, pid);
    return err;
}

int Child::exit_fd() {
    if (!tried_exit_fd_ && !reaped_) {
        tried_exit_fd_ = true;
#ifdef SYS_pidfd_open
        exit_fd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
#endif
    }
    return exit_fd_.get();
}

bool Child::try_reap(int& status, bool& have_status) {
    if (reaped_) return true;
    for (;;) {
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == 0) return false;
        if (r < 0 && errno == EINTR) continue;
        reaped_ = true;
        have_status = r == pid_;
        exit_fd_.reset();
        return true;
    }
}

bool Child::exited() {
    if (reaped_) return true;
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid_;
        if (errno != EINTR) return true;  // not ours to wait for: try_reap will tell
    }
}

void Child::signal_group(int sig) {
    if (!reaped_) ::killpg(pid_, sig);
}

void kill_and_reap(pid_t leader) {
    ::killpg(leader, SIGKILL);
    int status;
    while (::waitpid(leader, &status, 0) < 0 && errno == EINTR) {
    }
}

std::string signal_name(int sig) {
    static constexpr std::pair<int, const char*> kNames[] = {
        {SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}, {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
        {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"},
        {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
        {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}, {SIGCHLD, "SIGCHLD"},
        {SIGCONT, "SIGCONT"}, {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"}, {SIGTTIN, "SIGTTIN"},
        {SIGTTOU, "SIGTTOU"}, {SIGURG, "SIGURG"}, {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
        {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"}, {SIGIO, "SIGIO"},
        {SIGSYS, "SIGSYS"},
#ifdef SIGSTKFLT
        {SIGSTKFLT, "SIGSTKFLT"},
#endif
#ifdef SIGPWR
        {SIGPWR, "SIGPWR"},
#endif
    };
    for (const auto& [number, name] : kNames)
        if (number == sig) return name;
#ifdef SIGRTMIN
    if (sig == SIGRTMIN) return "SIGRTMIN";
    if (sig > SIGRTMIN && sig <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
#endif
    return "unknown";
}

void Child::kill_and_reap() {
    if (reaped_) return;
    sys::kill_and_reap(pid_);
    reaped_ = true;
    exit_fd_.reset();
}

}  // namespace quorvel::sys
