/*
 * Joins clock_gettime's seconds and nanoseconds into one double.
 */
#include "sys/clock.hpp"

#include <time.h>

namespace quorvel::sys {

double monotonic_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 2 s and 500000000 ns give 2.5.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace quorvel::sys
