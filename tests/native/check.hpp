/*
 * Cases enter one shared list during static initialization, before main starts, because each CASE
 * defines a Register object whose constructor appends to it. A failed check raises a shared
 * counter and prints to stderr but throws nothing, so the rest of the case still runs. Whether one
 * case failed is found by comparing the counter before and after it.
 */
#pragma once
// A minimal test runner: CASE registers a function, CHECK records a failure with its
// place and goes on, main runs every case and exits non-zero when any check failed.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace check {

struct Case {
    const char* name;
    void (*run)();
};

// A function-local static is built on first use, so a Register in any translation unit finds a
// constructed list, whatever the initialization order.
inline std::vector<Case>& cases() {
    static std::vector<Case> all;
    return all;
}
inline int& failures() {
    static int n = 0;
    return n;
}

struct Register {
    Register(const char* name, void (*run)()) { cases().push_back({name, run}); }
};

inline void fail(const char* file, int line, const std::string& what) {
    ++failures();
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what.c_str());
}

}  // namespace check

#define CHECK_CAT2(a, b) a##b
// This second level lets the arguments expand before ## pastes them.
#define CHECK_CAT(a, b) CHECK_CAT2(a, b)
// The function is declared first so that its address can be registered; the last line takes the
// braces after the macro as its body.
#define CASE(name)                                                          \
    static void name();                                                     \
    static const check::Register CHECK_CAT(register_, name)(#name, &name); \
    static void name()
#define CHECK(cond)                                                    \
    do {                                                               \
        if (!(cond)) check::fail(__FILE__, __LINE__, #cond);           \
    } while (0)
#define CHECK_EQ(a, b)                                                                                  \
    do {                                                                                                \
        if (!((a) == (b))) check::fail(__FILE__, __LINE__, std::string(#a " == " #b));                  \
    } while (0)
// An exception of any type passes.
#define CHECK_THROWS(expr)                                                                 \
    do {                                                                                   \
        bool thrown = false;                                                               \
        try {                                                                              \
            (void)(expr);                                                                  \
        } catch (...) {                                                                    \
            thrown = true;                                                                 \
        }                                                                                  \
        if (!thrown) check::fail(__FILE__, __LINE__, std::string("throws: " #expr));       \
    } while (0)
