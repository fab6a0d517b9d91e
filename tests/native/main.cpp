/*
 * Runs the registered cases in list order and labels each by whether the failure count grew during
 * it.
 */
#include "check.hpp"

int main() {
    for (const check::Case& c : check::cases()) {
        int before = check::failures();
        c.run();
        std::printf("%s %s\n", check::failures() == before ? "ok  " : "FAIL", c.name);
    }
    std::printf("%zu cases, %d failed checks\n", check::cases().size(), check::failures());
    return check::failures() == 0 ? 0 : 1;
}
