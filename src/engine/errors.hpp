#pragma once
#include <atomic>
#include <stdexcept>
#include <string>

#include "sys/fd.hpp"

namespace quorvel {

// Misuse of the engine (a done engine, duplicate ids, the turn limit, an unknown
// built-in name). The bindings turn it into ValueError.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The user pressed Ctrl-C (or another signal handler raised) while a tool ran.
// The Python error is already pending; the engine never turns this into a tool
// result, it unwinds to the caller of step(). Deliberately not a std::exception,
// so that the tools' and the engine's `catch (const std::exception&)` let it pass.
struct Interrupted {};

// Installed by the module at import: returns true when a signal handler raised
// (the Python error is then pending). Without a host it always answers false. It is
// called with or without the interpreter lock; without it, it takes the lock briefly.
using InterruptCheck = bool (*)();
void set_interrupt_check(InterruptCheck check);
bool interrupt_requested();

// Throws Interrupted when interrupt_requested() says so. Long native loops call it.
// On a worker thread of a parallel step it only reads the step's stop flag.
void check_interrupt();

// While one lives, the host's other threads may run: a native wait for something
// outside (a child's output, a socket), or a native tool under release_gil, lets go of
// the interpreter lock, as the interpreter's own I/O does, and takes it back
// afterwards. The module installs the hooks; without a host, or on a thread that does
// not hold the lock, it does nothing. Nothing may touch Python objects meanwhile.
using ReleaseHook = void* (*)();
using ReacquireHook = void (*)(void*);
void set_blocking_hooks(ReleaseHook release, ReacquireHook reacquire);

// Hooks for the descriptor waits of sys/: Ctrl-C between slices, and with
// release_lock (or in release mode) the interpreter lock let go while a slice waits.
sys::WaitHooks host_wait_hooks(bool release_lock);

// The mode of the step running on the current thread while one lives. Release mode (a
// step under release_gil, a worker): native tools run without the interpreter lock, and
// the waits of tools that stay under it (the MCP transports) let go of it. `threads`:
// how many threads a tool may use for its own work (Grep, Glob).
class StepMode {
public:
    explicit StepMode(bool release, int threads = 1);
    ~StepMode();
    StepMode(const StepMode&) = delete;
    StepMode& operator=(const StepMode&) = delete;

private:
    bool previous_;
    int previous_threads_;
};
bool release_mode();
int step_threads();

// A worker thread of a parallel step: it never holds the interpreter lock, runs in
// release mode, and is interrupted through `stop` instead of the host's signal check.
class WorkerThread {
public:
    WorkerThread(const std::atomic<bool>& stop, int threads);
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

private:
    StepMode mode_;
    const std::atomic<bool>* previous_;
};

class BlockingWait {
public:
    BlockingWait();
    ~BlockingWait();
    BlockingWait(const BlockingWait&) = delete;
    BlockingWait& operator=(const BlockingWait&) = delete;

private:
    void* token_ = nullptr;
};

// While one lives, the pending error of an interrupt under way is set aside, so that
// clean-up (telling a server that a request is abandoned) can still call into the host;
// it is put back when the scope ends. The module installs the hooks.
using AsideHook = void* (*)();
using RestoreHook = void (*)(void*);
void set_aside_hooks(AsideHook aside, RestoreHook restore);

class InterruptAside {
public:
    InterruptAside();
    ~InterruptAside();
    InterruptAside(const InterruptAside&) = delete;
    InterruptAside& operator=(const InterruptAside&) = delete;

private:
    void* error_ = nullptr;
};

}  // namespace quorvel
