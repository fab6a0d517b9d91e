#include "sys/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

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

// fork, then in the child: signal dispositions back to their defaults, the standard
// descriptors, the confinement steps, exec. Only async-signal-safe calls run in the
// child; a failure there is sent back over a pipe that closes on a successful exec.
int fork_confined(const SpawnSpec& spec, char* const* argv, char* const* env, pid_t& pid, std::string* refusal) {
    std::string program;
    if (!find_program(spec.path.empty() ? spec.argv[0] : spec.path, program)) return ENOENT;
    UniqueFd null_in, null_err;
    if (spec.stdin_fd < 0 && spec.null_stdin) null_in.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (spec.stderr_fd < 0 && ::fcntl(2, F_GETFD) == -1) null_err.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    const int in = spec.stdin_fd >= 0 ? spec.stdin_fd : null_in.get();
    const int err_out = spec.stderr_fd >= 0 ? spec.stderr_fd : null_err.get();
    UniqueFd report_read, report_write;
    if (int err = make_pipe(report_read, report_write)) return err;

    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid = ::fork();
    if (pid == 0) {
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction sa;
            if (::sigaction(sig, nullptr, &sa) != 0) continue;
            if (sa.sa_handler != SIG_IGN || sig == SIGPIPE || sig == SIGXFSZ) {
                sa.sa_handler = SIG_DFL;
                sa.sa_flags = 0;
                ::sigaction(sig, &sa, nullptr);
            }
        }
        if (in >= 0) place_fd(in, 0);
        if (spec.stdout_fd >= 0) place_fd(spec.stdout_fd, 1);
        if (err_out >= 0) place_fd(err_out, 2);
        int step = kStepExec;
        int err = spec.cwd.empty() || ::chdir(spec.cwd.c_str()) == 0 ? 0 : errno;
        if (err == 0) err = confine_self(*spec.confine, step);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (err == 0) {
            ::execve(program.c_str(), argv, env);
            err = errno;
            step = kStepExec;
        }
        int report[2] = {step, err};
        ssize_t w = ::write(report_write.get(), report, sizeof report);
        (void)w;
        _exit(127);
    }
    int fork_err = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return fork_err;
    report_write.reset();

    int report[2] = {0, 0};
    ssize_t n;
    while ((n = ::read(report_read.get(), report, sizeof report)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof report)) return 0;  // closed by exec: running
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    if (report[0] != kStepExec && refusal) *refusal = child_step_text(report[0], report[1]);
    return report[1] != 0 ? report[1] : EPERM;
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
    if (!spec.env.empty()) {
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
