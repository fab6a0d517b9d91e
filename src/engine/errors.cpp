#include "engine/errors.hpp"

namespace quorvel {
namespace {
InterruptCheck g_check = nullptr;
}

void set_interrupt_check(InterruptCheck check) { g_check = check; }

bool interrupt_requested() { return g_check != nullptr && g_check(); }

void check_interrupt() {
    if (interrupt_requested()) throw Interrupted{};
}

}  // namespace quorvel
