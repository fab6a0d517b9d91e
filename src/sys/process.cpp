#include "sys/process.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "sys/confined_exec.hpp"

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

// The host's side of one confined start: where the child's standard descriptors
// come from, the namespaces it enters, and what it runs once in them.
struct HostStart {
    ConfinedStart start;
    const SpawnSpec* spec;
    const ChildPlan* plan;
    const char* host_cwd;
    int in, out, err;  // what becomes 0, 1 and 2, or -1
    // The start helper and its command line; -1 when the child forks on its own.
    int helper = -1;
    char* const* helper_argv = nullptr;
};

// A step the host's child reports when the start helper would not exec: the host
// then starts the command without it.
constexpr int kStepHelper = -1;

// The steps of the host's child up to its PID namespace: the session, the standard
// descriptors, the namespaces and the working directory. Without namespaces it runs
// the program's steps itself and execs the program. 0, or the step that failed with
// `err` set.
QUORVEL_SHARED_CHILD int enter_sandbox(HostStart& h, int& err) {
    ConfinedStart& s = h.start;
    const ChildPlan& plan = *h.plan;
    if (h.in >= 0) place_fd(h.in, 0);
    if (h.out >= 0) place_fd(h.out, 1);
    if (h.err >= 0) place_fd(h.err, 2);
    if (::setsid() < 0) return err = errno, kStepSession;
    const int keep[] = {s.report, plan.userns_fd, plan.mntns_fd, plan.netns_fd, plan.landlock_fd, h.helper};
    if ((err = close_descriptors_from(3, keep, 6)) != 0) return kStepDescriptors;
    if (plan.userns_fd >= 0) {
        // Entering the mount namespace leaves us at its root: the working directory is
        // found again by its path there.
        if (::setns(plan.userns_fd, CLONE_NEWUSER) != 0 || ::setns(plan.mntns_fd, CLONE_NEWNS) != 0 ||
            (plan.netns_fd >= 0 && ::setns(plan.netns_fd, CLONE_NEWNET) != 0))
            return err = errno, kStepEnter;
        if (::chdir(h.host_cwd) != 0) return err = errno, kStepDirectory;
    }
    if (!h.spec->cwd.empty() && ::chdir(h.spec->cwd.c_str()) != 0) return err = errno, kStepDirectory;
    if (plan.userns_fd < 0) {
        int step = kStepExec;
        err = confine_and_exec(s, step);
        return step;
    }
    if (::unshare(CLONE_NEWPID) != 0) return err = errno, kStepPidNamespace;
    return 0;
}

// The host's child by fork: it carries the command itself, in a copy of the host.
[[noreturn]] void forked_child(HostStart& h) {
    default_signal_dispositions();
    int err = 0;
    if (int step = enter_sandbox(h, err)) {
        send_report(h.start.report, step, err);
        _exit(127);
    }
    run_in_pid_namespace(h.start);
}

// The host's child in the host's memory (CLONE_VM, the host's thread waiting): once
// in the sandbox it execs the start helper, which carries the command from there in
// an address space of its own. Signal handlers are the child's own copy and exec
// resets them; the helper sets SIGPIPE and SIGXFSZ back as a forked child does.
QUORVEL_SHARED_CHILD int helper_child(void* arg) {
    auto& h = *static_cast<HostStart*>(arg);
    int err = 0;
    int step = enter_sandbox(h, err);
    if (step == 0) {
        // What the helper needs across exec; the rest close on it.
        ::fcntl(h.start.report, F_SETFD, 0);
        if (h.start.landlock_fd >= 0) ::fcntl(h.start.landlock_fd, F_SETFD, 0);
        ::syscall(SYS_execveat, h.helper, "", h.helper_argv, h.start.env, AT_EMPTY_PATH);
        err = errno;
        // The file is there but will not run here (a mount without exec, say); a
        // command line too long is the program's, as its own exec would have said.
        if (err == EACCES || err == ENOEXEC || err == ENOENT || err == EPERM)
            step = kStepHelper;
        else
            step = err == E2BIG ? kStepExec : kStepPidNamespace;
    }
    send_report(h.start.report, step, err);
    _exit(127);
}

// The host's child without namespaces, in the host's memory: it execs the program.
QUORVEL_SHARED_CHILD int direct_child(void* arg) {
    auto& h = *static_cast<HostStart*>(arg);
    default_signal_dispositions();
    int err = 0;
    int step = enter_sandbox(h, err);
    send_report(h.start.report, step, err);
    _exit(127);
}

// The start helper, opened once beside the module; -1 when it is missing (the
// children then fork) or when QUORVEL_SPAWN_FORK=1 asks for forked children. It runs
// from this descriptor: a file put in its place later is never run, and the file
// itself cannot be written while a confined command runs, as the helper carries
// every process of the command (the kernel refuses writes to a running program).
// Between commands it could be, by a sandbox whose writable trees hold the module's
// own directory: its change time, which no one can set back, is checked before each
// start, and a helper changed since it was opened is never run again.
struct Helper {
    int fd = -1;
    struct timespec changed{};
};
std::atomic<bool> g_helper_given_up{false};

Helper open_helper() {
    Helper helper;
    Dl_info info{};
    if (spawn_by_fork() || ::dladdr(reinterpret_cast<void*>(&open_helper), &info) == 0 || !info.dli_fname)
        return helper;
    std::string path = info.dli_fname;
    path = path.substr(0, path.rfind('/') + 1) + kHelperName;
    UniqueFd file(::open(path.c_str(), O_PATH | O_CLOEXEC));
    struct stat st;
    if (file && ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0) {
        helper.fd = file.release();
        helper.changed = st.st_ctim;
    }
    return helper;
}

// A helper that would not exec, or was changed: every later start forks. Its
// descriptor stays open (and closes on exec): another thread may be starting a child
// with it now.
void give_up_helper() { g_helper_given_up.store(true, std::memory_order_relaxed); }

int start_helper() {
    static const Helper helper = open_helper();
    if (helper.fd < 0 || g_helper_given_up.load(std::memory_order_relaxed)) return -1;
    struct stat now;
    if (::fstat(helper.fd, &now) != 0 || now.st_ctim.tv_sec != helper.changed.tv_sec ||
        now.st_ctim.tv_nsec != helper.changed.tv_nsec) {
        give_up_helper();
        return -1;
    }
    return helper.fd;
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

// The confined start above: a child in the host's memory that execs the start helper
// (or, without namespaces, the program), else a forked one. Only async-signal-safe
// calls run in the children; a failure there is sent back over a pipe, with the step
// that failed.
int start_confined(const SpawnSpec& spec, char* const* argv, char* const* env, pid_t& pid, std::string* refusal) {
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
    HostStart h;
    ConfinedStart& start = h.start;
    start.limits = plan.limits;
    start.limit_count = plan.limit_count;
    start.pid_namespace = plan.userns_fd >= 0;
    start.landlock_fd = plan.landlock_fd;
    start.seccomp = plan.seccomp.data();
    start.seccomp_count = plan.seccomp.size();
    start.program = program.c_str();
    start.argv = argv;
    start.env = env;
    h.spec = &spec;
    h.plan = &plan;
    h.host_cwd = host_cwd.c_str();
    h.in = without_terminal(spec.stdin_fd >= 0 ? spec.stdin_fd : (spec.null_stdin ? null_in.get() : 0), O_RDONLY,
                            plan, held_in);
    h.out = without_terminal(spec.stdout_fd >= 0 ? spec.stdout_fd : 1, O_WRONLY, plan, held_out);
    h.err = without_terminal(spec.stderr_fd >= 0 ? spec.stderr_fd : (null_err ? null_err.get() : 2), O_WRONLY,
                             plan, held_err);
    // With namespaces the command's own processes fork: they run the start helper, so
    // that what they copy is its address space and not the host's.
    std::vector<std::string> helper_args;
    std::vector<char*> helper_argv;
    if (plan.userns_fd >= 0) h.helper = start_helper();
    for (;;) {
        UniqueFd report_read, report_write;
        if (int err = make_pipe(report_read, report_write)) return err;
        start.report = report_write.get();
        if (h.helper >= 0 && helper_argv.empty()) {
            helper_args = helper_arguments(plan, start.report, start.program, argv);
            for (auto& arg : helper_args) helper_argv.push_back(arg.data());
            helper_argv.push_back(nullptr);
            h.helper_argv = helper_argv.data();
        }
        if (h.helper >= 0 || plan.userns_fd < 0) {
            // Nothing to copy: the child shares the host's memory until it execs.
            pid = start_shared_child(h.helper >= 0 ? helper_child : direct_child, &h, 0);
        } else {
            sigset_t all, old;
            sigfillset(&all);
            ::pthread_sigmask(SIG_SETMASK, &all, &old);
            pid = ::fork();
            if (pid == 0) forked_child(h);
            int fork_err = errno;
            ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
            errno = fork_err;
        }
        if (pid < 0) return errno;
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
        if (report[0] == kStepHelper) {
            give_up_helper();
            h.helper = -1;
            continue;
        }
        if (report[0] != kStepExec && refusal) *refusal = child_step_text(report[0], report[1]);
        return report[1];
    }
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
        return start_confined(spec, argv.data(), env, pid, refusal);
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
