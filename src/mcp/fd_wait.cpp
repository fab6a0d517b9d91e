/*
 * Waits on a descriptor by polling in short slices against an absolute deadline, so interrupted or
 * repeated slices do not lengthen the total wait.
 */
#include "mcp/fd_wait.hpp"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "engine/errors.hpp"

namespace quorvel {

double monotonic_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool wait_ready(int fd, short events, double deadline, bool release_lock) {
    for (int round = 0;; ++round) {
        double left = deadline - monotonic_now();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        // Rounded up: 0.3 ms left polls for 1 ms, where 0 would spin until the deadline.
        int ms = static_cast<int>(std::ceil(std::min(left, 0.05) * 1000.0));
        int r, err;
        if (release_lock && round > 0) {
            BlockingWait unlocked;
            r = poll(&p, 1, ms);
            // Saved inside the scope, since the destructor of unlocked could change errno.
            err = errno;
        } else {
            // A quick answer needs no hand-over of the lock.
            r = poll(&p, 1, release_lock ? std::min(ms, 2) : ms);
            err = errno;
        }
        if (r > 0) return true;
        if (r < 0 && err != EINTR) return true;
        check_interrupt();
    }
}

}  // namespace quorvel
