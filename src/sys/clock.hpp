#pragma once
// The one clock for deadlines: seconds on the monotonic clock.

namespace quorvel::sys {

double monotonic_now();

// A deadline that never comes: waits bounded only by Ctrl-C.
inline constexpr double kNoDeadline = __builtin_huge_val();

}  // namespace quorvel::sys
