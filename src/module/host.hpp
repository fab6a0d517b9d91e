#pragma once
// Calls into the interpreter, made in one place. Every call runs with the
// interpreter lock held by the caller; modules are imported when used, not cached.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/host.hpp"

namespace quorvel::host {

namespace py = pybind11;

// The module, imported now (not cached).
py::module_ import(const char* name);

// The text of a Python exception as error results embed it: type name, ": ",
// message, and after a blank line "At:" with one line per traceback frame.
std::string error_text(const py::error_already_set& e);

// A KeyboardInterrupt (or SystemExit) is not a tool failure: put it back as the
// pending Python error and unwind with quorvel::Interrupted. Any other error returns.
void rethrow_if_interrupt(py::error_already_set& e);

// The UTF-8 bytes of a str (subclasses included). A str that cannot be encoded
// (a lone surrogate) raises the interpreter's UnicodeEncodeError.
std::string utf8(py::handle s);

// A str's own UTF-8 text, or the UTF-8 text of str(obj) for anything else.
std::string text_of(py::handle obj);

// A strong reference to a Python object, held by code that knows nothing of Python.
// The reference is released with the lock held, and only while the interpreter lives.
std::shared_ptr<void> hold(py::object obj);
// The object behind a reference made by hold(); None for an empty one.
py::object held(const std::shared_ptr<void>& ref);
// Runs f; a Python failure becomes HostError carrying its error_text(), an interrupt
// quorvel::Interrupted. Native errors pass through untouched. `after` sees the failure
// once its text is taken.
template <class F, class After = void (*)(py::error_already_set&)>
auto as_host_error(F&& f, After after = [](py::error_already_set&) {}) -> decltype(f()) {
    try {
        return f();
    } catch (py::error_already_set& e) {
        rethrow_if_interrupt(e);
        std::string text = error_text(e);
        after(e);
        throw HostError(text);
    }
}

// Installs the interpreter as the core's host.
void install_python_host();

}  // namespace quorvel::host
