#include "sys/confined_exec.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sys/landlock.hpp"

namespace quorvel::sys {

namespace {

// Stacks for the namespace's first process and the program's process before exec.
// Only a private copy of them is ever used (the forked child's, or the start
// helper's), so one set serves every thread.
constexpr std::size_t kStackBytes = 64 * 1024;
alignas(64) char g_stacks[2][kStackBytes];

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

// A decimal number, whole and within [low, high].
bool read_number(const char* text, long long low, long long high, long long& out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    out = v;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// `digits` hex digits of `text` as a number, or -1.
long long read_hex(const char* text, int digits) {
    long long v = 0;
    for (int i = 0; i < digits; ++i) {
        int d = hex_digit(text[i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

}  // namespace

void send_report(int fd, int step, int err) {
    int report[2] = {step, err};
    ssize_t w = ::write(fd, report, sizeof report);
    (void)w;
}

void default_signal_dispositions(bool after_exec) {
    for (int sig = 1; sig < NSIG; ++sig) {
        if (after_exec && sig != SIGPIPE && sig != SIGXFSZ) continue;
        struct sigaction sa;
        if (::sigaction(sig, nullptr, &sa) != 0) continue;
        if (sa.sa_handler != SIG_IGN || sig == SIGPIPE || sig == SIGXFSZ) {
            sa.sa_handler = SIG_DFL;
            sa.sa_flags = 0;
            ::sigaction(sig, &sa, nullptr);
        }
    }
}

int confine_and_exec(ConfinedStart& s, int& step) {
    step = kStepDescriptors;
    // Nothing of the host's reaches the program but 0 to 2.
    if (int err = close_descriptors_from(3, &s.landlock_fd, 1)) return err;
    step = kStepLimits;
    for (int i = 0; i < s.limit_count; ++i) {
        rlim_t value = s.limits[i].value;
        // The two processes that hold the PID namespace count as the user's too.
        if (s.limits[i].resource == RLIMIT_NPROC && s.pid_namespace) value += 2;
        struct rlimit rl{value, value};
        if (::setrlimit(s.limits[i].resource, &rl) != 0) return errno;
    }
    // Landlock and seccomp take a process without privileges only once it can gain none.
    step = kStepNoNewPrivs;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    if (s.landlock_fd >= 0) {
        step = kStepLandlock;
        if (int err = landlock_enforce(s.landlock_fd)) return err;
        ::close(s.landlock_fd);
    }
    if (s.seccomp_count > 0) {
        step = kStepSeccomp;
        sock_fprog prog{static_cast<unsigned short>(s.seccomp_count), const_cast<sock_filter*>(s.seccomp)};
        if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0) return errno;
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    step = kStepExec;
    ::execve(s.program, s.argv, s.env);
    return errno;
}

void run_in_pid_namespace(ConfinedStart& s) {
    pid_t pid = ::clone(namespace_main, g_stacks[0] + kStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, &s);
    if (pid < 0) {
        send_report(s.report, kStepPidNamespace, errno);
        _exit(127);
    }
    int status;
    while (::waitpid(pid, &status, __WALL) < 0 && errno == EINTR) {
    }
    if (!s.reported) {
        send_report(s.report, kStepPidNamespace, ECHILD);
        _exit(127);
    }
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

pid_t start_shared_child(int (*fn)(void*), void* arg, int flags) {
    // A stack of its own for each start: threads may start children at once, and the
    // lowest page stays unmapped so that an overflow faults rather than writes on.
    constexpr std::size_t kGuard = 4096, kBytes = 64 * 1024;
    void* stack = ::mmap(nullptr, kBytes + kGuard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return -1;
    ::mprotect(stack, kGuard, PROT_NONE);
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = ::clone(fn, static_cast<char*>(stack) + kGuard + kBytes, CLONE_VM | CLONE_VFORK | SIGCHLD | flags, arg);
    int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::munmap(stack, kBytes + kGuard);
    errno = err;
    return pid;
}

bool spawn_by_fork() {
    static const bool forced = [] {
        const char* value = std::getenv("QUORVEL_SPAWN_FORK");
        return value && std::strcmp(value, "1") == 0;
    }();
    return forced;
}

// argv[1] the report descriptor, [2] the Landlock ruleset's descriptor (-1: none),
// [3] the limits as resource=value pairs joined by commas, [4] the seccomp program,
// 16 hex digits an instruction (code, jt, jf, k), [5] the program, [6] "--", then the
// program's arguments.
std::vector<std::string> helper_arguments(const ChildPlan& plan, int report_fd, const char* program,
                                          char* const* argv) {
    std::vector<std::string> out{kHelperName, std::to_string(report_fd), std::to_string(plan.landlock_fd)};
    std::string limits;
    for (int i = 0; i < plan.limit_count; ++i) {
        if (i) limits += ',';
        limits += std::to_string(plan.limits[i].resource) + "=" + std::to_string(plan.limits[i].value);
    }
    out.push_back(limits);
    std::string filter;
    for (const sock_filter& op : plan.seccomp) {
        char buf[17];
        std::snprintf(buf, sizeof buf, "%04x%02x%02x%08x", op.code, op.jt, op.jf, op.k);
        filter += buf;
    }
    out.push_back(filter);
    out.emplace_back(program);
    out.emplace_back("--");
    for (char* const* arg = argv; *arg; ++arg) out.emplace_back(*arg);
    return out;
}

int read_helper_arguments(int argc, char** argv, ConfinedStart& s, ChildPlan::Limit* limits, sock_filter* filter,
                          std::size_t filter_room) {
    if (argc < 8 || std::strcmp(argv[6], "--") != 0) return kStepExec;
    long long n;
    if (!read_number(argv[1], 0, INT32_MAX, n)) return kStepExec;
    s.report = static_cast<int>(n);
    if (!read_number(argv[2], -1, INT32_MAX, n)) return kStepLandlock;
    s.landlock_fd = static_cast<int>(n);
    // resource=value,...: at most as many as a plan holds.
    s.limits = limits;
    s.limit_count = 0;
    for (const char* p = argv[3]; *p;) {
        if (s.limit_count == static_cast<int>(sizeof(ChildPlan::limits) / sizeof(ChildPlan::Limit))) return kStepLimits;
        char item[64];
        std::size_t len = std::strcspn(p, ",");
        if (len >= sizeof item) return kStepLimits;
        std::memcpy(item, p, len);
        item[len] = '\0';
        p += len + (p[len] == ',' ? 1 : 0);
        char* eq = std::strchr(item, '=');
        if (!eq) return kStepLimits;
        *eq = '\0';
        long long resource, value;
        if (!read_number(item, 0, RLIM_NLIMITS - 1, resource) || !read_number(eq + 1, 0, INT64_MAX, value))
            return kStepLimits;
        limits[s.limit_count++] = ChildPlan::Limit{static_cast<int>(resource), static_cast<rlim_t>(value)};
    }
    std::size_t hex = std::strlen(argv[4]);
    if (hex % 16 != 0 || hex / 16 > filter_room) return kStepSeccomp;
    for (std::size_t i = 0; i < hex / 16; ++i) {
        const char* op = argv[4] + i * 16;
        long long code = read_hex(op, 4), jt = read_hex(op + 4, 2), jf = read_hex(op + 6, 2), k = read_hex(op + 8, 8);
        if (code < 0 || jt < 0 || jf < 0 || k < 0) return kStepSeccomp;
        filter[i] = sock_filter{static_cast<__u16>(code), static_cast<__u8>(jt), static_cast<__u8>(jf), static_cast<__u32>(k)};
    }
    s.seccomp = filter;
    s.seccomp_count = hex / 16;
    s.program = argv[5];
    s.argv = argv + 7;
    s.pid_namespace = true;
    return 0;
}

int close_descriptors_from(int first, const int* keep, int keep_count) {
    // The kept ones, in order, split the range into gaps.
    int sorted[8];
    int n = 0;
    for (int i = 0; i < keep_count && n < 8; ++i) {
        if (keep[i] < first) continue;
        int j = n++;
        while (j > 0 && sorted[j - 1] > keep[i]) {
            sorted[j] = sorted[j - 1];
            --j;
        }
        sorted[j] = keep[i];
    }
#ifdef SYS_close_range
    {
        unsigned low = static_cast<unsigned>(first);
        bool ok = true;
        for (int i = 0; i <= n && ok; ++i) {
            unsigned high = i < n ? static_cast<unsigned>(sorted[i]) : ~0U;
            if (high > low && ::syscall(SYS_close_range, low, high - 1 + (i == n ? 1 : 0), 0) != 0) ok = false;
            if (i < n) low = static_cast<unsigned>(sorted[i]) + 1;
        }
        if (ok) return 0;
        if (errno != ENOSYS && errno != EINVAL) return errno;
    }
#endif
    auto kept = [&](int fd) {
        for (int i = 0; i < n; ++i)
            if (sorted[i] == fd) return true;
        return false;
    };
    // Without close_range: the open descriptors as /proc lists them, read with
    // getdents64 into a buffer on the stack (no allocation).
    int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        char buf[4096];
        bool again = true;
        while (again) {
            again = false;
            ::lseek(dir, 0, SEEK_SET);
            long got;
            while ((got = ::syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
                for (long off = 0; off < got;) {
                    auto* entry = reinterpret_cast<struct dirent64*>(buf + off);
                    off += entry->d_reclen;
                    int fd = 0;
                    const char* p = entry->d_name;
                    if (*p < '0' || *p > '9') continue;
                    while (*p >= '0' && *p <= '9') fd = fd * 10 + (*p++ - '0');
                    if (fd >= first && fd != dir && !kept(fd)) {
                        ::close(fd);
                        again = true;  // the listing changed under us: read it again
                    }
                }
            }
        }
        ::close(dir);
        return 0;
    }
    struct rlimit rl;
    int top = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < (1U << 20)
                  ? static_cast<int>(rl.rlim_cur)
                  : 1 << 20;
    for (int fd = first; fd < top; ++fd)
        if (!kept(fd)) ::close(fd);
    return 0;
}

}  // namespace quorvel::sys
