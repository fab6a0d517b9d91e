#include "sys/confine.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sys/landlock.hpp"

namespace quorvel::sys {
namespace {

// open, write, close: all async-signal-safe.
int write_proc_file(const char* path, const char* text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    std::size_t n = std::strlen(text);
    ssize_t w = ::write(fd, text, n);
    int err = w == static_cast<ssize_t>(n) ? 0 : (w < 0 ? errno : EIO);
    ::close(fd);
    return err;
}

// A new network namespace starts with its loopback interface down.
void loopback_up() {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::memcpy(ifr.ifr_name, "lo", 3);
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        ::ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    ::close(s);
}

}  // namespace

int confine_self(const ChildPlan& plan, int& step) {
    step = kStepSession;
    if (::setsid() < 0) return errno;

    // The namespaces come before the limits: a process limit then counts only the
    // processes inside them, not every process the user runs elsewhere.
    if (plan.userns_fd >= 0) {
        step = kStepNamespace;
        if (::setns(plan.userns_fd, CLONE_NEWUSER) != 0) return errno;
        if (::setns(plan.netns_fd, CLONE_NEWNET) != 0) return errno;
    }

    step = kStepLimits;
    for (int i = 0; i < plan.limit_count; ++i) {
        struct rlimit rl{plan.limits[i].value, plan.limits[i].value};
        if (::setrlimit(plan.limits[i].resource, &rl) != 0) return errno;
    }

    // Landlock takes a process without privileges only once it can gain none.
    step = kStepNoNewPrivs;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    if (plan.landlock_fd >= 0) {
        step = kStepLandlock;
        if (int err = landlock_enforce(plan.landlock_fd)) return err;
    }
    return 0;
}

int make_isolated_namespaces(UniqueFd& userns, UniqueFd& netns, std::string& error) {
    char uid_map[48], gid_map[48];
    std::snprintf(uid_map, sizeof uid_map, "%u %u 1\n", ::geteuid(), ::geteuid());
    std::snprintf(gid_map, sizeof gid_map, "%u %u 1\n", ::getegid(), ::getegid());
    UniqueFd ready_read, ready_write, done_read, done_write;
    if (int err = make_pipe(ready_read, ready_write)) return err;
    if (int err = make_pipe(done_read, done_write)) return err;
    // The helper runs none of our signal handlers: everything stays blocked in it.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = ::fork();
    int fork_err = errno;
    if (pid != 0) ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return fork_err;
    if (pid == 0) {
        // The helper: only async-signal-safe calls, then it waits until the parent
        // holds the namespaces (its copy of the parent's ends closed first).
        ::close(done_write.release());
        ::close(ready_read.release());
        int report[2] = {0, 0};
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            report[0] = kStepNamespace;
            report[1] = errno;
        } else if ((report[1] = write_proc_file("/proc/self/setgroups", "deny")) != 0 ||
                   (report[1] = write_proc_file("/proc/self/gid_map", gid_map)) != 0 ||
                   (report[1] = write_proc_file("/proc/self/uid_map", uid_map)) != 0) {
            report[0] = kStepIdMaps;
        } else {
            loopback_up();
        }
        ssize_t w = ::write(ready_write.get(), report, sizeof report);
        char c;
        while (w > 0 && ::read(done_read.get(), &c, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    ready_write.reset();
    done_read.reset();
    int report[2] = {kStepNamespace, ECHILD};
    ssize_t n;
    while ((n = ::read(ready_read.get(), report, sizeof report)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof report) && report[1] == 0) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/ns/user", static_cast<int>(pid));
        userns.reset(::open(path, O_RDONLY | O_CLOEXEC));
        if (!userns) report[1] = errno;
        std::snprintf(path, sizeof path, "/proc/%d/ns/net", static_cast<int>(pid));
        netns.reset(::open(path, O_RDONLY | O_CLOEXEC));
        if (!netns && report[1] == 0) report[1] = errno;
    }
    done_write.reset();  // the helper may go
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (report[1] != 0) {
        userns.reset();
        netns.reset();
        error = child_step_text(report[0], report[1]);
    }
    return report[1];
}

std::string child_step_text(int step, int err) {
    const char* what = "confine the command";
    switch (step) {
        case kStepSession: what = "start a new session"; break;
        case kStepNamespace: what = "create a user and network namespace"; break;
        case kStepIdMaps: what = "map the user and group ids in the new user namespace"; break;
        case kStepLimits: what = "set the resource limits"; break;
        case kStepNoNewPrivs: what = "set no-new-privileges"; break;
        case kStepLandlock: what = "enforce the Landlock rules"; break;
        case kStepExec: what = "start the program"; break;
        default: break;
    }
    return std::string("cannot ") + what + ": " + std::strerror(err);
}

}  // namespace quorvel::sys
