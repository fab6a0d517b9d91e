#include "sys/confine.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <utility>

#include "sys/confined_exec.hpp"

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

// Hides one path in the helper's new mount namespace.
int hide_path(const char* path) {
    struct stat st;
    if (::lstat(path, &st) != 0) return 0;  // gone meanwhile: nothing to hide
    if (S_ISDIR(st.st_mode)) {
        if (::mount("quorvel-hidden", path, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k,mode=0555") != 0)
            return errno;
        return 0;
    }
    if (::mount("/dev/null", path, nullptr, MS_BIND, nullptr) != 0) return errno;
    return 0;
}

bool is_terminal_device(dev_t dev) {
    unsigned major = ::major(dev), minor = ::minor(dev);
    // Virtual consoles and serial lines (4), the console (5, 1), the consoles'
    // screen contents (7), USB modems and serial adapters (166, 188), other serial
    // lines (204). The controlling-terminal alias /dev/tty (5, 0) needs a controlling
    // terminal, which a confined child (in a new session) has none of.
    return major == 4 || (major == 5 && minor == 1) || major == 7 || major == 166 || major == 188 || major == 204;
}

}  // namespace

std::vector<std::string> terminal_paths() {
    std::vector<std::string> out{"/dev/pts"};
    DIR* dir = ::opendir("/dev");
    if (!dir) return out;
    while (const dirent* entry = ::readdir(dir)) {
        std::string path = std::string("/dev/") + entry->d_name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || !is_terminal_device(st.st_rdev)) continue;
        if (::access(path.c_str(), R_OK) == 0) out.push_back(path);
    }
    ::closedir(dir);
    return out;
}

namespace {

// Runs `child` in a forked helper, which then waits until this process has opened the
// namespaces named in `hold` (as /proc/<helper>/ns/<name>) and exits. `child` makes
// only async-signal-safe calls and returns {step, errno}, {0, 0} when it succeeded.
template <class Child>
int in_helper(Child&& child, std::initializer_list<std::pair<const char*, UniqueFd*>> hold, std::string& error) {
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
        // Its copy of the parent's ends closed first, so that a parent gone shows as EOF.
        ::close(done_write.release());
        ::close(ready_read.release());
        std::pair<int, int> outcome = child();
        int report[2] = {outcome.first, outcome.second};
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
        for (const auto& [name, fd] : hold) {
            char path[64];
            std::snprintf(path, sizeof path, "/proc/%d/ns/%s", static_cast<int>(pid), name);
            fd->reset(::open(path, O_RDONLY | O_CLOEXEC));
            if (!*fd && report[1] == 0) {
                report[0] = kStepNamespace;
                report[1] = errno;
            }
        }
    }
    done_write.reset();  // the helper may go
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (report[1] != 0) {
        for (const auto& held : hold) held.second->reset();
        error = child_step_text(report[0], report[1]);
    }
    return report[1];
}

// A user namespace mapping our ids and a mount namespace in it with some paths hidden.
// Every sandbox of this process that hides the same paths enters the same pair: what a
// confined child could change in them, Landlock forbids (no mount, no unmount).
struct HeldNamespaces {
    std::vector<std::string> hide;
    uid_t uid;
    gid_t gid;
    UniqueFd userns, mntns;  // kept for the life of the process
};
std::mutex g_held_lock;
// A fork while another thread holds the lock would leave the child's copy held for good:
// the fork waits for the lock, and parent and child each let it go after.
[[maybe_unused]] const int g_held_atfork = ::pthread_atfork([] { g_held_lock.lock(); }, [] { g_held_lock.unlock(); },
                                                            [] { g_held_lock.unlock(); });
std::vector<HeldNamespaces> g_held;

int dup_of(const UniqueFd& fd, UniqueFd& out) {
    out.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
    return out ? 0 : errno;
}

// The held pair for `hide`, duplicated into `userns` and `mntns`; made when missing.
int user_and_mount_namespaces(const std::vector<std::string>& hide, UniqueFd& userns, UniqueFd& mntns,
                              std::string& error) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    auto find = [&]() -> const HeldNamespaces* {
        for (const auto& h : g_held)
            if (h.uid == uid && h.gid == gid && h.hide == hide) return &h;
        return nullptr;
    };
    {
        std::lock_guard<std::mutex> lock(g_held_lock);
        if (const HeldNamespaces* h = find()) {
            int err = dup_of(h->userns, userns);
            return err ? err : dup_of(h->mntns, mntns);
        }
    }
    char uid_map[48], gid_map[48];
    std::snprintf(uid_map, sizeof uid_map, "%u %u 1\n", uid, uid);
    std::snprintf(gid_map, sizeof gid_map, "%u %u 1\n", gid, gid);
    std::vector<const char*> paths;
    for (const auto& p : hide) paths.push_back(p.c_str());
    HeldNamespaces made{hide, uid, gid, UniqueFd(), UniqueFd()};
    auto child = [&]() -> std::pair<int, int> {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return {kStepNamespace, errno};
        int err;
        if ((err = write_proc_file("/proc/self/setgroups", "deny")) != 0 ||
            (err = write_proc_file("/proc/self/gid_map", gid_map)) != 0 ||
            (err = write_proc_file("/proc/self/uid_map", uid_map)) != 0)
            return {kStepIdMaps, err};
        // Our mounts stay in this namespace. A namespace made in a new user namespace
        // receives the host's mounts as slaves already; this only makes sure, and a root
        // that is no mount point (a chroot) may refuse it.
        (void)::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr);
        for (const char* path : paths)
            if ((err = hide_path(path)) != 0) return {kStepMounts, err};
        return {0, 0};
    };
    if (int err = in_helper(child, {{"user", &made.userns}, {"mnt", &made.mntns}}, error)) return err;
    std::lock_guard<std::mutex> lock(g_held_lock);
    const HeldNamespaces* h = find();  // another thread's, made meanwhile, wins
    if (!h) {
        g_held.push_back(std::move(made));
        h = &g_held.back();
    }
    int err = dup_of(h->userns, userns);
    return err ? err : dup_of(h->mntns, mntns);
}

// What the network namespace's maker is given and gives back.
struct NetStart {
    int owner;  // the user namespace to own it
    int fd = -1;  // the namespace, or -1 (the fork below then says why)
};

// In a child sharing the host's memory and descriptors (and its user namespace until
// it enters the held one, which a child of its own thread group and filesystem may).
QUORVEL_SHARED_CHILD int make_net_namespace(void* arg) {
    auto& s = *static_cast<NetStart*>(arg);
    if (::setns(s.owner, CLONE_NEWUSER) != 0 || ::unshare(CLONE_NEWNET) != 0) _exit(0);
    loopback_up();
    s.fd = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    _exit(0);
}

}  // namespace

int make_isolated_namespaces(const NamespaceRequest& request, UniqueFd& userns, UniqueFd& mntns, UniqueFd& netns,
                             std::string& error) {
    if (int err = user_and_mount_namespaces(request.hide, userns, mntns, error)) return err;
    if (!request.network) return 0;
    // A network namespace of the sandbox's own, owned by the held user namespace, made
    // by a child that shares this process's memory and descriptors: nothing is copied,
    // and the descriptor it opens is ours.
    NetStart start{userns.get()};
    pid_t pid = spawn_by_fork() ? -1 : start_shared_child(make_net_namespace, &start, CLONE_FILES);
    int err = 0;
    if (pid > 0) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        netns.reset(start.fd);
    }
    if (!netns) {
        // A kernel that refuses the shared child its setns: a forked one.
        const int owner = userns.get();
        auto child = [owner]() -> std::pair<int, int> {
            if (::setns(owner, CLONE_NEWUSER) != 0 || ::unshare(CLONE_NEWNET) != 0) return {kStepNamespace, errno};
            loopback_up();
            return {0, 0};
        };
        err = in_helper(child, {{"net", &netns}}, error);
    }
    if (err) {
        userns.reset();
        mntns.reset();
    }
    return err;
}

std::vector<sock_filter> unix_socket_filter() {
#if defined(__x86_64__)
    constexpr __u32 kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr __u32 kArch = AUDIT_ARCH_AARCH64;
#else
    return {};
#endif
#if defined(__x86_64__) || defined(__aarch64__)
#ifndef __NR_io_uring_setup
#define __NR_io_uring_setup 425
#endif
    // The low half of an argument (both architectures are little-endian here).
    constexpr __u32 kArg0 = offsetof(seccomp_data, args), kArg1 = kArg0 + 8;
    constexpr __u32 kAllow = SECCOMP_RET_ALLOW, kRefuse = SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA),
                    kMissing = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
    // A jump is a count of instructions to skip, or one of the endings placed after
    // the program (as a negative number).
    constexpr int kAllowEnd = -1, kRefuseEnd = -2, kMissingEnd = -3, kKillEnd = -4;
    struct Op {
        unsigned short code;
        int jt, jf;
        __u32 k;
    };
    const Op ops[] = {
        {BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(seccomp_data, arch)},
        // Another architecture's calls (32-bit programs) would pass by other numbers.
        {BPF_JMP | BPF_JEQ | BPF_K, 0, kKillEnd, kArch},
        {BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(seccomp_data, nr)},
#if defined(__x86_64__)
        // The x32 numbering of the same calls.
        {BPF_JMP | BPF_JGE | BPF_K, kMissingEnd, 0, 0x40000000U},
#endif
        {BPF_JMP | BPF_JEQ | BPF_K, kMissingEnd, 0, __NR_io_uring_setup},
        {BPF_JMP | BPF_JEQ | BPF_K, 0, 2, __NR_socket},
        {BPF_LD | BPF_W | BPF_ABS, 0, 0, kArg0},
        {BPF_JMP | BPF_JEQ | BPF_K, kRefuseEnd, kAllowEnd, AF_UNIX},
        {BPF_JMP | BPF_JEQ | BPF_K, 0, kAllowEnd, __NR_socketpair},
        {BPF_LD | BPF_W | BPF_ABS, 0, 0, kArg0},
        {BPF_JMP | BPF_JEQ | BPF_K, 0, kAllowEnd, AF_UNIX},
        {BPF_LD | BPF_W | BPF_ABS, 0, 0, kArg1},
        {BPF_ALU | BPF_AND | BPF_K, 0, 0, 0xf},  // the type without SOCK_NONBLOCK and SOCK_CLOEXEC
        {BPF_JMP | BPF_JEQ | BPF_K, kRefuseEnd, kAllowEnd, SOCK_DGRAM},
    };
    const __u32 ends[] = {kAllow, kRefuse, kMissing, SECCOMP_RET_KILL_PROCESS};
    constexpr int count = static_cast<int>(sizeof ops / sizeof ops[0]);
    auto jump = [&](int at, int to) {
        int skip = to >= 0 ? to : count - at - 1 + (-to - 1);
        return static_cast<unsigned char>(skip);
    };
    std::vector<sock_filter> out;
    for (int i = 0; i < count; ++i) {
        const Op& op = ops[i];
        bool is_jump = BPF_CLASS(op.code) == BPF_JMP;
        out.push_back(sock_filter{op.code, is_jump ? jump(i, op.jt) : static_cast<unsigned char>(0),
                                  is_jump ? jump(i, op.jf) : static_cast<unsigned char>(0), op.k});
    }
    for (__u32 end : ends) out.push_back(sock_filter{BPF_RET | BPF_K, 0, 0, end});
    return out;
#endif
}

std::string child_step_text(int step, int err) {
    const char* what = "confine the command";
    switch (step) {
        case kStepSession: what = "start a new session"; break;
        case kStepNamespace: what = "create the sandbox's user, mount and network namespaces"; break;
        case kStepIdMaps: what = "map the user and group ids in the new user namespace"; break;
        case kStepMounts: what = "hide the terminals in the new mount namespace"; break;
        case kStepEnter: what = "enter the sandbox's namespaces"; break;
        case kStepDirectory: what = "enter the working directory"; break;
        case kStepPidNamespace: what = "start the command in a PID namespace of its own"; break;
        case kStepDescriptors: what = "close the inherited descriptors"; break;
        case kStepLimits: what = "set the resource limits"; break;
        case kStepNoNewPrivs: what = "set no-new-privileges"; break;
        case kStepLandlock: what = "enforce the Landlock rules"; break;
        case kStepSeccomp: what = "install the system call filter"; break;
        case kStepExec: what = "start the program"; break;
        default: break;
    }
    return std::string("cannot ") + what + ": " + std::strerror(err);
}

}  // namespace quorvel::sys
