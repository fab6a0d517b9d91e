#pragma once
// Which thread, if any, is inside an engine's step(). While one is, the engine's
// state belongs to that thread: use from any other thread is refused, re-entry from
// the stepping thread itself (a tool that reads its engine) is not.
#include <atomic>
#include <stdexcept>
#include <thread>

namespace quorvel {

class BusyFlag {
public:
    // Throws when a step runs in a thread other than the caller's.
    void check() const {
        std::thread::id owner = owner_.load(std::memory_order_acquire);
        if (owner != std::thread::id() && owner != std::this_thread::get_id()) throw busy();
    }

    // Marks the calling thread as stepping for the scope's lifetime (nested scopes in
    // the same thread keep the outermost mark).
    class Scope {
    public:
        explicit Scope(BusyFlag& flag) : flag_(flag) {
            std::thread::id none;
            const std::thread::id me = std::this_thread::get_id();
            if (flag_.owner_.compare_exchange_strong(none, me, std::memory_order_acq_rel)) {
                outer_ = true;
            } else if (none != me) {
                throw busy();
            }
        }
        ~Scope() {
            if (outer_) flag_.owner_.store(std::thread::id(), std::memory_order_release);
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        BusyFlag& flag_;
        bool outer_ = false;
    };

private:
    static std::runtime_error busy() {
        return std::runtime_error("Engine is busy: step() is running in another thread");
    }
    std::atomic<std::thread::id> owner_{};
};

}  // namespace quorvel
