#pragma once
// The two conversions every value crossing between Python and the engine goes through.
#include <pybind11/pybind11.h>

#include <string>

#include "engine/json.hpp"

namespace quorvel {

namespace py = pybind11;

// Deeper values raise RecursionError instead of overflowing the native stack.
inline constexpr int kMaxNestingDepth = 1000;
// Reading back allows a few more levels: the engine stores what it accepted inside
// its own containers (message, content list, block, input), and a value that was
// accepted must never become unreadable there.
inline constexpr int kMaxReadNestingDepth = kMaxNestingDepth + 16;

// An int beyond 64 bits becomes a float, as a JSON parser would read it.
json py_to_json(py::handle obj);
py::object json_to_py(const json& value);

// Visits the items of a list, holding each one and re-reading the size every time:
// a str() called during a conversion may shrink or grow the list.
template <class F>
void for_each_item(const py::list& list, F&& use) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i));
        use(item);
    }
}

// A byte string as Python text; invalid UTF-8 becomes U+FFFD.
py::str to_py_str(const std::string& bytes);

}  // namespace quorvel
