#include "sys/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

int spawn(const SpawnSpec& spec, pid_t& pid) {
    if (spec.argv.empty()) return EINVAL;
    std::vector<char*> argv;
    argv.reserve(spec.argv.size() + 1);
    for (const auto& arg : spec.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // Everything the child does before exec is listed here. posix_spawn keeps the
    // start as cheap as vfork; a step that must run our own code in the child
    // (confinement) belongs here too, and would move this one function to vfork+exec.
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

    std::vector<std::string> env_entries;
    std::vector<char*> envp;
    if (!spec.env.empty()) {
        env_entries = merged_environment(spec.env);
        for (auto& entry : env_entries) envp.push_back(entry.data());
        envp.push_back(nullptr);
    }
    char** env = envp.empty() ? environ : envp.data();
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

void Child::signal_group(int sig) {
    if (!reaped_) ::killpg(pid_, sig);
}

void kill_and_reap(pid_t leader) {
    ::killpg(leader, SIGKILL);
    int status;
    while (::waitpid(leader, &status, 0) < 0 && errno == EINTR) {
    }
}

void Child::kill_and_reap() {
    if (reaped_) return;
    sys::kill_and_reap(pid_);
    reaped_ = true;
    exit_fd_.reset();
}

}  // namespace quorvel::sys
