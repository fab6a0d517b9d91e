/*
 * Bridges C++ code and Python objects: it turns objects into UTF-8 text, separates interrupts from
 * ordinary errors, and lets code without Python types own a reference through a shared_ptr<void>.
 */
#include "module/host.hpp"

#include "engine/errors.hpp"

namespace quorvel::host {

py::module_ import(const char* name) { return py::module_::import(name); }

std::string error_text(const py::error_already_set& e) { return e.what(); }

void rethrow_if_interrupt(py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) {
        // The error goes back to the interpreter before the throw, as Interrupted is given none of
        // it.
        e.restore();
        throw Interrupted{};
    }
}

std::string utf8(py::handle s) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (!data) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
}

std::string text_of(py::handle obj) {
    if (PyUnicode_Check(obj.ptr())) return utf8(obj);
    PyObject* s = PyObject_Str(obj.ptr());
    if (!s) throw py::error_already_set();
    py::object text = py::reinterpret_steal<py::object>(s);
    return utf8(text);
}

namespace {
void release(void* p) {
    PyObject* obj = static_cast<PyObject*>(p);
    if (!obj || !Py_IsInitialized()) return;  // after shutdown the object is gone with the interpreter
    py::gil_scoped_acquire gil;
    Py_DECREF(obj);
}
}  // namespace

// obj.release() hands over the reference without lowering its count; the deleter lowers it once,
// when the last copy goes.
std::shared_ptr<void> hold(py::object obj) { return std::shared_ptr<void>(obj.release().ptr(), &release); }

py::object held(const std::shared_ptr<void>& ref) {
    if (!ref) return py::none();
    // Borrowing adds a reference, so the result stays valid after ref is gone.
    return py::reinterpret_borrow<py::object>(static_cast<PyObject*>(ref.get()));
}

}  // namespace quorvel::host
