// Keeps other threads out of an Engine or SubAgent while one of its steps runs. The
// check sits in attribute lookup, so every method and property is covered at once.
#include "module/bindings.hpp"

namespace quorvel {
namespace {

// Dunder names (the type, repr, introspection) stay reachable from anywhere.
bool is_dunder(PyObject* name) {
    return PyUnicode_Check(name) && PyUnicode_GetLength(name) > 1 && PyUnicode_READ_CHAR(name, 0) == '_' &&
           PyUnicode_READ_CHAR(name, 1) == '_';
}

void check(const Engine& e) { e.busy().check(); }
void check(const SubAgent& s) {
    s.busy().check();
    // A sub-agent's run ends in its parent's pending results.
    if (const Engine* parent = s.parent_engine()) parent->busy().check();
}

template <class T>
bool allowed(PyObject* self, PyObject* name) {
    if (is_dunder(name)) return true;
    T* obj = nullptr;
    try {
        obj = py::handle(self).cast<T*>();
    } catch (const py::cast_error&) {
        return true;  // not constructed yet: nothing to guard
    }
    if (obj == nullptr) return true;
    try {
        check(*obj);
    } catch (const std::runtime_error& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return false;
    }
    return true;
}

template <class T>
PyObject* guarded_getattro(PyObject* self, PyObject* name) {
    return allowed<T>(self, name) ? PyObject_GenericGetAttr(self, name) : nullptr;
}

template <class T>
int guarded_setattro(PyObject* self, PyObject* name, PyObject* value) {
    return allowed<T>(self, name) ? PyObject_GenericSetAttr(self, name, value) : -1;
}

template <class T>
py::custom_type_setup guard() {
    return py::custom_type_setup([](PyHeapTypeObject* heap) {
        heap->ht_type.tp_getattro = &guarded_getattro<T>;
        heap->ht_type.tp_setattro = &guarded_setattro<T>;
    });
}

}  // namespace

py::custom_type_setup engine_thread_guard() { return guard<Engine>(); }
py::custom_type_setup subagent_thread_guard() { return guard<SubAgent>(); }

}  // namespace quorvel
