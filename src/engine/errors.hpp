#pragma once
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
// (the Python error is then pending). Without a host it always answers false.
using InterruptCheck = bool (*)();
void set_interrupt_check(InterruptCheck check);
bool interrupt_requested();

// Throws Interrupted when interrupt_requested() says so. Long native loops call it.
void check_interrupt();

// While one lives, the host's other threads may run: a native wait for something
// outside (a child's output, a socket) lets go of the interpreter lock, as the
// interpreter's own I/O does, and takes it back afterwards. The module installs the
// hooks; without a host it does nothing. Nothing may touch Python objects meanwhile.
using ReleaseHook = void* (*)();
using ReacquireHook = void (*)(void*);
void set_blocking_hooks(ReleaseHook release, ReacquireHook reacquire);

// Hooks for the descriptor waits of sys/: Ctrl-C between slices, and with
// release_lock the interpreter lock let go while a slice waits.
sys::WaitHooks host_wait_hooks(bool release_lock);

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
