#pragma once
// Waiting on a server's descriptor: bounded, in short slices, with Ctrl-C checked between.

namespace quorvel {

// Seconds on the monotonic clock.
double monotonic_now();

// Waits until fd is ready for `events` or the deadline (monotonic_now() seconds) passes,
// in slices of at most 50 ms, calling check_interrupt() between them. False on time-out;
// true when ready, or when poll itself fails (the read or write that follows reports it).
// With release_lock, a first quick look holds the interpreter lock and every later slice
// waits without it, so a server running in a thread of this process can answer.
bool wait_ready(int fd, short events, double deadline, bool release_lock);

}  // namespace quorvel
