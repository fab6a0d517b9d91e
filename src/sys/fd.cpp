/*
 * Makes pipes, and waits on and writes to descriptors against an absolute deadline. Writing tries
 * the write first and enters the poll loop only when the descriptor would block, so one deadline
 * spans all the waits of a call and is not looked at while data flows. Hooks run on the calling
 * thread, and one that throws out of a write still passes through the signal guard, which puts the
 * thread's mask back.
 */
#include "sys/fd.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "sys/clock.hpp"

namespace quorvel::sys {
namespace {

// While one lives, a SIGPIPE raised by this thread's writes is held back and then
// discarded (unless one was already pending before).
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
        sigset_t pending;
        sigpending(&pending);
        pending_before_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeGuard() {
        // A signal already pending belongs to the host and is left. One raised under the guard
        // must be consumed before the mask is restored, or it would be delivered at that moment.
        if (!pending_before_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                timespec zero{};
                sigtimedwait(&set_, nullptr, &zero);
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t set_{}, old_{};
    bool pending_before_ = false;
};

// Duplicates a descriptor of 0 to 2 onto the lowest free number from 3 up; reset then closes the
// low one. If pipe2 returns 0 and 3, the read end moves to 4 when that is free. On failure errno
// is left for make_pipe.
bool lift(UniqueFd& fd) {
    if (fd.get() > 2) return true;
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    fd.reset(moved);
    return true;
}

}  // namespace

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    if (lift(read_end) && lift(write_end)) return 0;
    int err = errno;
    read_end.reset();
    write_end.reset();
    return err;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool wait_any(pollfd* fds, nfds_t count, double deadline, const WaitHooks& hooks) {
    const bool release = hooks.release && hooks.reacquire;
    for (int round = 0;; ++round) {
        double left = deadline - monotonic_now();
        if (left <= 0) return false;
        // Rounded up, so 0.4 ms left polls for 1 ms; cut down to 0 it would spin until the
        // deadline.
        int ms = static_cast<int>(std::ceil(std::min(left, 0.05) * 1000.0));
        int r, err;
        if (release && round > 0) {
            void* token = hooks.release();
            r = ::poll(fds, count, ms);
            // Saved at once, as the hook may change errno.
            err = errno;
            if (token) hooks.reacquire(token);
        } else {
            // A quick answer needs no hand-over of the lock.
            r = ::poll(fds, count, release ? std::min(ms, 2) : ms);
            err = errno;
        }
        if (r > 0) return true;
        if (r < 0 && err != EINTR) return true;
        if (hooks.between) hooks.between();
    }
}

bool wait_ready(int fd, short events, double deadline, const WaitHooks& hooks) {
    pollfd p{fd, events, 0};
    return wait_any(&p, 1, deadline, hooks);
}

int write_all(int fd, const char* data, std::size_t size, double deadline, const WaitHooks& hooks) {
    SigpipeGuard guard;
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        int err = errno;
        if (err == EINTR) {
            if (hooks.between) hooks.between();
        } else if (err == EAGAIN || err == EWOULDBLOCK) {
            if (!wait_ready(fd, POLLOUT, deadline, hooks)) return ETIMEDOUT;
        } else {
            return err;
        }
    }
    return 0;
}

}  // namespace quorvel::sys
