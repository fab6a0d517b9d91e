#pragma once
#include <stdexcept>
#include <string>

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

}  // namespace quorvel
