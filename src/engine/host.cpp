#include "engine/host.hpp"

#include "engine/errors.hpp"

namespace quorvel::host {

py::module_ import(const char* name) { return py::module_::import(name); }

std::string error_text(const py::error_already_set& e) { return e.what(); }

void rethrow_if_interrupt(py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) {
        e.restore();
        throw Interrupted{};
    }
}

}  // namespace quorvel::host
