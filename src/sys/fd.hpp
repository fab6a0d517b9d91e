#pragma once
// Descriptors: owned, waited on in bounded slices, written in full before a deadline.
#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <utility>

namespace quorvel::sys {

// Owns one descriptor and closes it once.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// A pipe whose ends close on exec and sit above 0 to 2, so that a child's dup2 onto
// its standard descriptors never meets one of its own pipe ends. 0 or an errno.
int make_pipe(UniqueFd& read_end, UniqueFd& write_end);

void set_nonblocking(int fd);

// What a caller's waits do between slices. `between` runs after every slice that
// ended unready and may throw to leave the wait (Ctrl-C). `release`/`reacquire` let
// go of a host lock while a slice waits, so a peer in this process can answer.
struct WaitHooks {
    void (*between)() = nullptr;
    void* (*release)() = nullptr;
    void (*reacquire)(void*) = nullptr;
};

// Waits until one of `fds` is ready or `deadline` (monotonic_now() seconds) passes,
// in slices of at most 50 ms. False on time-out; true when ready, or when poll itself
// fails (the read or write that follows reports it). With hooks that release, a
// first quick look keeps the lock and every later slice waits without it.
bool wait_any(pollfd* fds, nfds_t count, double deadline, const WaitHooks& hooks);
bool wait_ready(int fd, short events, double deadline, const WaitHooks& hooks);

// Writes all of [data, data+size) to a non-blocking fd before `deadline`. A SIGPIPE
// this write raises is held back and dropped, so a vanished reader shows as EPIPE
// whatever the host does with the signal. 0, ETIMEDOUT, or the write's errno.
int write_all(int fd, const char* data, std::size_t size, double deadline, const WaitHooks& hooks);

}  // namespace quorvel::sys
