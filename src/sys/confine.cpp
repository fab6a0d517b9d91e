#include "sys/confine.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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

    // The namespace comes before the limits: a process limit then counts only the
    // processes inside it, not every process the user runs elsewhere.
    if (plan.isolate_network) {
        step = kStepNamespace;
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return errno;
        step = kStepIdMaps;
        if (int err = write_proc_file("/proc/self/setgroups", "deny")) return err;
        if (int err = write_proc_file("/proc/self/gid_map", plan.gid_map)) return err;
        if (int err = write_proc_file("/proc/self/uid_map", plan.uid_map)) return err;
        loopback_up();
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
