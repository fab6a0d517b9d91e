/*
 * Converts between Python objects and JSON by walking the value recursively. py_to_json enters
 * to_json and json_to_py enters to_py, each at depth 0, and containers are checked against a depth
 * limit before their items are converted. On the way in, a type without a JSON counterpart is
 * stored as its text; on the way out, string values are decoded leniently but object keys
 * strictly. No lock is taken here, so the caller must hold the interpreter lock.
 */
#include "module/convert.hpp"

#include <cstdint>
#include <limits>

namespace quorvel {
namespace {

[[noreturn]] void cast_failure(py::handle obj) {
    throw py::cast_error("Unable to cast Python instance of type " + py::str(py::type::handle_of(obj)).cast<std::string>() +
                         " to C++ type 'nlohmann::json'");
}

[[noreturn]] void too_deep(const char* direction, int limit = kMaxNestingDepth) {
    PyErr_Format(PyExc_RecursionError, "maximum nesting depth (%d) exceeded while converting %s", limit, direction);
    throw py::error_already_set();
}

// Raw UTF-8 of a str; lone surrogates are a cast failure.
std::string utf8_of(py::handle s) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (!data) {
        // Clears the UnicodeEncodeError, so that it isn't still pending when the cast error is
        // thrown in its place.
        PyErr_Clear();
        cast_failure(s);
    }
    return std::string(data, static_cast<std::size_t>(size));
}

// An int beyond the signed 64-bit range (which a model may write, as in an offset of
// 2**63+1) as a JSON parser would hold it: unsigned while it fits, else a float, and
// past the float range the largest float of its sign (an infinity would not survive
// the next request's JSON). The argument reader saturates each.
json huge_int(PyObject* o, int sign) {
    if (sign > 0) {
        unsigned long long u = PyLong_AsUnsignedLongLong(o);
        // The all-ones value doubles as the error mark, so only a pending error tells a failure
        // from a true 2**64-1. 2**63+1 stays exact as an unsigned number, while 2**64 fails and
        // goes on to the float below.
        if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return static_cast<std::uint64_t>(u);
        PyErr_Clear();
    }
    double d = PyLong_AsDouble(o);
    // -1.0 is likewise both a value and the error mark. Only an overflow is replaced: 10**400
    // becomes about 1.8e308, the largest double.
    if (d == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        d = sign > 0 ? std::numeric_limits<double>::max() : -std::numeric_limits<double>::max();
    }
    return d;
}

std::string bytes_of(py::handle b) {
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

json to_json(py::handle obj, int depth) {
    PyObject* o = obj.ptr();
    if (o == Py_None) return nullptr;
    // Has to come before the int test: bool is a subclass of int, and True would be stored as the
    // number 1.
    if (Py_IS_TYPE(o, &PyBool_Type)) return o == Py_True;
    if (PyLong_Check(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        // overflow is 1 or -1 when the value is out of range, and huge_int takes it as the sign.
        // When it is 0, a result of -1 is a failure only if an error is pending.
        if (overflow == 0) {
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            return static_cast<std::int64_t>(v);
        }
        return huge_int(o, overflow);
    }
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
    if (PyUnicode_Check(o)) return utf8_of(obj);
    if (PyBytes_Check(o)) return bytes_of(obj);
    if (PyDict_Check(o)) {
        // The outermost container has depth 0, so 1000 nested ones pass and the 1001st throws;
        // scalars aren't counted.
        if (depth >= kMaxNestingDepth) too_deep("to JSON");
        json out = json::object();
        // Hold a reference to the dict's items while converting: a value's str() may mutate it.
        py::list items = py::reinterpret_steal<py::list>(PyDict_Items(o));
        if (!items) throw py::error_already_set();
        for (py::handle item : items) {
            PyObject* k = PyTuple_GET_ITEM(item.ptr(), 0);
            PyObject* v = PyTuple_GET_ITEM(item.ptr(), 1);
            std::string name;
            if (PyUnicode_Check(k))
                name = utf8_of(k);
            else if (PyBytes_Check(k))
                name = bytes_of(k);
            else
                cast_failure(k);
            // A str key and a bytes key with the same bytes share one entry, and the later one
            // wins: {"a": 1, b"a": 2} gives {"a": 2}.
            out[std::move(name)] = to_json(v, depth + 1);
        }
        return out;
    }
    if (PyList_Check(o) || PyTuple_Check(o)) {
        if (depth >= kMaxNestingDepth) too_deep("to JSON");
        json out = json::array();
        // The direct access reads the object's own storage, so subclasses, which may define their
        // own __iter__, are iterated instead.
        if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
            Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
            out.get_ref<json::array_t&>().reserve(static_cast<std::size_t>(n));
            // Re-read the size each time: a str() further down may shrink a list.
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) {
                py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(o, i));
                out.push_back(to_json(item, depth + 1));
            }
        } else {
            for (py::handle item : obj) out.push_back(to_json(item, depth + 1));
        }
        return out;
    }
    // Anything else is stored as its str(): the set {1} becomes the string "{1}".
    PyObject* s = PyObject_Str(o);
    if (!s) throw py::error_already_set();
    py::object text = py::reinterpret_steal<py::object>(s);
    return utf8_of(text);
}

[[noreturn]] void alloc_failure(const char* what) {
    PyErr_Clear();
    throw std::runtime_error(std::string("Could not allocate ") + what + " object!");
}

PyObject* decode_replace(const std::string& s) {
    PyObject* out = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
    // The "replace" handler turns bad bytes into U+FFFD without an error, so a failure here has
    // another cause, such as memory running out; an empty string then takes the text's place.
    if (!out) {
        PyErr_Clear();
        out = PyUnicode_FromStringAndSize("", 0);
        if (!out) alloc_failure("string");
    }
    return out;
}

// Returns a new reference; throws with no reference leaked.
PyObject* to_py(const json& v, int depth) {
    switch (v.type()) {
        case json::value_t::null:
        case json::value_t::binary:
        case json::value_t::discarded:
            Py_RETURN_NONE;
        case json::value_t::boolean:
            if (v.get_ref<const json::boolean_t&>()) Py_RETURN_TRUE;
            Py_RETURN_FALSE;
        case json::value_t::number_integer: {
            PyObject* o = PyLong_FromLongLong(v.get_ref<const json::number_integer_t&>());
            if (!o) alloc_failure("int");
            return o;
        }
        case json::value_t::number_unsigned: {
            PyObject* o = PyLong_FromUnsignedLongLong(v.get_ref<const json::number_unsigned_t&>());
            if (!o) alloc_failure("int");
            return o;
        }
        case json::value_t::number_float: {
            PyObject* o = PyFloat_FromDouble(v.get_ref<const json::number_float_t&>());
            if (!o) alloc_failure("float");
            return o;
        }
        case json::value_t::string:
            return decode_replace(v.get_ref<const json::string_t&>());
        case json::value_t::array: {
            if (depth >= kMaxReadNestingDepth) too_deep("from JSON", kMaxReadNestingDepth);
            const auto& arr = v.get_ref<const json::array_t&>();
            PyObject* list = PyList_New(static_cast<Py_ssize_t>(arr.size()));
            if (!list) alloc_failure("list");
            // Owns the list while it is filled, so a throw from a nested to_py frees it with the
            // items so far; slots not yet filled are null, which a list's deallocation allows.
            py::object guard = py::reinterpret_steal<py::object>(list);
            Py_ssize_t i = 0;
            for (const json& item : arr) PyList_SET_ITEM(list, i++, to_py(item, depth + 1));
            return guard.release().ptr();
        }
        case json::value_t::object: {
            if (depth >= kMaxReadNestingDepth) too_deep("from JSON", kMaxReadNestingDepth);
            PyObject* dict = PyDict_New();
            if (!dict) alloc_failure("dict");
            py::object guard = py::reinterpret_steal<py::object>(dict);
            for (const auto& [key, item] : v.get_ref<const json::object_t&>()) {
                // Strict, unlike string values: replacing bad bytes could make two different keys
                // equal, and one entry would overwrite the other. Bad UTF-8 raises instead.
                PyObject* k = PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "strict");
                if (!k) throw py::error_already_set();
                py::object kguard = py::reinterpret_steal<py::object>(k);
                py::object value = py::reinterpret_steal<py::object>(to_py(item, depth + 1));
                if (PyDict_SetItem(dict, k, value.ptr()) != 0) throw py::error_already_set();
            }
            return guard.release().ptr();
        }
    }
    Py_RETURN_NONE;
}

}  // namespace

json py_to_json(py::handle obj) { return to_json(obj, 0); }

py::object json_to_py(const json& value) { return py::reinterpret_steal<py::object>(to_py(value, 0)); }

py::str to_py_str(const std::string& bytes) { return py::reinterpret_steal<py::str>(decode_replace(bytes)); }

}  // namespace quorvel
