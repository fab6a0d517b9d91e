/*
 * Keeps the host's hooks in process-wide function pointers that the waits and scopes below read
 * when they are used. The pointers carry no synchronisation, so they must be set before other
 * threads read them.
 */
#include "engine/errors.hpp"

namespace quorvel {
namespace {
InterruptCheck g_check = nullptr;
ReleaseHook g_release = nullptr;
ReacquireHook g_reacquire = nullptr;
AsideHook g_aside = nullptr;
RestoreHook g_restore = nullptr;
}  // namespace

void set_interrupt_check(InterruptCheck check) { g_check = check; }

bool interrupt_requested() { return g_check != nullptr && g_check(); }

void check_interrupt() {
    if (interrupt_requested()) throw Interrupted{};
}

void set_blocking_hooks(ReleaseHook release, ReacquireHook reacquire) {
    g_release = release;
    g_reacquire = reacquire;
}

sys::WaitHooks host_wait_hooks(bool release_lock) {
    sys::WaitHooks hooks;
    hooks.between = check_interrupt;
    if (release_lock) {
        hooks.release = g_release;
        hooks.reacquire = g_reacquire;
    }
    return hooks;
}

BlockingWait::BlockingWait() {
    // Releases only when both hooks exist, because the destructor needs the second to take the
    // lock back. A null token means there is nothing to reacquire.
    if (g_release && g_reacquire) token_ = g_release();
}

BlockingWait::~BlockingWait() {
    if (token_) g_reacquire(token_);
}

void set_aside_hooks(AsideHook aside, RestoreHook restore) {
    g_aside = aside;
    g_restore = restore;
}

InterruptAside::InterruptAside() {
    if (g_aside && g_restore) error_ = g_aside();
}

InterruptAside::~InterruptAside() {
    if (error_) g_restore(error_);
}

}  // namespace quorvel
