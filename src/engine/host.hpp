#pragma once
// Calls into the host interpreter's standard library, made in one place. Every call
// runs with the interpreter lock held by the caller; modules are imported when used.
#include <pybind11/pybind11.h>

#include <string>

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

}  // namespace quorvel::host
