#include "engine/errors.hpp"

namespace quorvel {
namespace {
InterruptCheck g_check = nullptr;
ReleaseHook g_release = nullptr;
ReacquireHook g_reacquire = nullptr;
AsideHook g_aside = nullptr;
RestoreHook g_restore = nullptr;
thread_local bool t_release_mode = false;
thread_local int t_step_threads = 1;
thread_local const std::atomic<bool>* t_stop = nullptr;
}  // namespace

void set_interrupt_check(InterruptCheck check) { g_check = check; }

bool interrupt_requested() {
    if (t_stop) return t_stop->load(std::memory_order_acquire);
    return g_check != nullptr && g_check();
}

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
    if (release_lock || t_release_mode) {
        hooks.release = g_release;
        hooks.reacquire = g_reacquire;
    }
    return hooks;
}

BlockingWait::BlockingWait() {
    if (g_release && g_reacquire) token_ = g_release();
}

BlockingWait::~BlockingWait() {
    if (token_) g_reacquire(token_);
}

StepMode::StepMode(bool release, int threads) : previous_(t_release_mode), previous_threads_(t_step_threads) {
    t_release_mode = release;
    t_step_threads = threads;
}
StepMode::~StepMode() {
    t_release_mode = previous_;
    t_step_threads = previous_threads_;
}
bool release_mode() { return t_release_mode; }
int step_threads() { return t_step_threads; }

WorkerThread::WorkerThread(const std::atomic<bool>& stop, int threads) : mode_(true, threads), previous_(t_stop) {
    t_stop = &stop;
}
WorkerThread::~WorkerThread() { t_stop = previous_; }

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
