// Sandbox: the opt-in confinement of the built-in tools and MCP stdio servers.
#include <memory>
#include <stdexcept>

#include "engine/errors.hpp"
#include "module/bindings.hpp"
#include "module/convert.hpp"

namespace quorvel {
namespace {

std::string type_name(py::handle value) { return py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>(); }

// Turns any iterable of paths, such as a list, tuple or generator, into filesystem byte strings,
// keeping order and duplicates. An empty iterable gives an empty vector, and the first bad entry
// throws.
std::vector<std::string> path_list(py::handle value, const char* what) {
    // A str or bytes is iterable too, so it has to be refused before the __iter__ test: "/tmp"
    // would otherwise be read as the four paths "/", "t", "m" and "p".
    if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value))
        throw UsageError(std::string(what) + " must be a list of paths, not a single string");
    if (!py::hasattr(value, "__iter__"))
        throw py::type_error(std::string("Sandbox ") + what + " must be a list of paths, not " + type_name(value));
    std::vector<std::string> out;
    for (py::handle item : py::iter(value)) out.push_back(fs_path(item, std::string("Sandbox ") + what + " entries"));
    return out;
}

// The factory behind Sandbox(...). Arguments are checked in the order root, writable, readable,
// network, limits, env, so with several bad ones the first in that order is reported. The Sandbox
// is built only after these checks have passed.
std::shared_ptr<sys::Sandbox> make_sandbox(py::object root, py::object writable, py::object readable, py::object network,
                                           py::object limits, py::object env) {
    sys::SandboxSpec spec;
    spec.root = fs_path(root, "Sandbox root");
    spec.writable = path_list(writable, "writable");
    // Left unset for None, which stands for everything; an empty list is a set value with no paths
    // in it, so the two must stay distinct.
    if (!readable.is_none()) spec.readable = path_list(readable, "readable");
    // Only a real bool is taken. Going by truth value would let a string such as "no" switch the
    // network on.
    if (!py::isinstance<py::bool_>(network))
        throw py::type_error("Sandbox network must be True or False, not " + type_name(network));
    spec.network = network.cast<bool>();
    if (!limits.is_none()) {
        if (!py::isinstance<py::dict>(limits))
            throw py::type_error("Sandbox limits must be a dict with any of processes, cpu_seconds, file_bytes, "
                                 "memory_bytes, not " + type_name(limits));
        for (auto [key, value] : py::cast<py::dict>(limits)) {
            std::string name = py::isinstance<py::str>(key) ? py::cast<std::string>(key) : py::repr(key).cast<std::string>();
            std::optional<std::uint64_t>* slot = name == "processes"      ? &spec.limits.processes
                                                 : name == "cpu_seconds"  ? &spec.limits.cpu_seconds
                                                 : name == "file_bytes"   ? &spec.limits.file_bytes
                                                 : name == "memory_bytes" ? &spec.limits.memory_bytes
                                                                          : nullptr;
            // The key's type is tested as well as the slot, since an object whose repr reads
            // processes would find a slot without being a str.
            if (!slot || !py::isinstance<py::str>(key))
                throw UsageError("Unknown sandbox limit: " + name +
                                 " (expected processes, cpu_seconds, file_bytes or memory_bytes)");
            // bool is a subclass of int in Python, so True would pass as 1 without its own test.
            // The comparisons run on Python ints and can't overflow: 0 and -5 are refused, while
            // 2**70 passes and is then stored as UINT64_MAX, as a cast to 64 bits would fail.
            if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value) || value.cast<py::int_>() < py::int_(1))
                throw UsageError("Sandbox limit " + name + " must be a positive integer");
            *slot = value.cast<py::int_>() > py::int_(UINT64_MAX) ? UINT64_MAX : value.cast<std::uint64_t>();
        }
    }
    if (!env.is_none()) {
        if (!py::isinstance<py::dict>(env))
            throw py::type_error("Sandbox env must be a dict of variable names to str (or None for the host's value), "
                                 "not " + type_name(env));
        for (auto [key, value] : py::cast<py::dict>(env)) {
            if (!py::isinstance<py::str>(key))
                throw py::type_error("Sandbox env names must be str, not " + type_name(key));
            std::string name = key.cast<std::string>();
            // In an environment entry the first '=' ends the name and a NUL ends the whole string,
            // so a name can hold neither. The message shows the name as a quoted JSON string,
            // which keeps an empty one visible.
            if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
                throw UsageError("Sandbox env name is not a variable name: " + json(name).dump());
            // None and "" differ: None is stored as nullopt, asking for the host's value, while ""
            // is stored as an empty string.
            if (value.is_none()) {
                spec.env.emplace_back(name, std::nullopt);
                continue;
            }
            if (!py::isinstance<py::str>(value))
                throw py::type_error("Sandbox env value of " + name + " must be str (or None for the host's value), not " +
                                     type_name(value));
            std::string text = value.cast<std::string>();
            // An environment string ends at its first NUL, so anything after it would be lost. The
            // message names the variable but leaves its value out.
            if (text.find('\0') != std::string::npos)
                throw UsageError("Sandbox env value of " + name + " holds a NUL byte");
            spec.env.emplace_back(name, std::move(text));
        }
    }
    // pybind11 would hand a std::invalid_argument to Python as a plain ValueError; rethrowing
    // keeps the constructor's text but reports it as a UsageError. Other exceptions pass
    // unchanged.
    try {
        return std::make_shared<sys::Sandbox>(std::move(spec));
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    }
}

py::list to_list(const std::vector<std::string>& paths) {
    py::list out;
    for (const auto& p : paths) out.append(to_py_str(p));
    return out;
}

}  // namespace

std::string fs_path(py::handle value, const std::string& what) {
    if (!py::isinstance<py::str>(value) && !py::isinstance<py::bytes>(value) && !py::hasattr(value, "__fspath__"))
        throw py::type_error(what + " must be a path (str, bytes or os.PathLike), not " + type_name(value));
    // os.fsencode returns bytes unchanged, encodes a str with the filesystem encoding and asks a
    // PathLike for its __fspath__. Whether the path exists isn't looked at here.
    return py::module_::import("os").attr("fsencode")(value).cast<std::string>();
}

void bind_sandbox(SandboxClass& cls, EngineClass& engine) {
    // The default for writable is evaluated once, here, and shared by later calls, so it is a
    // tuple, which no caller can change.
    cls.def(py::init(&make_sandbox), py::arg("root"), py::arg("writable") = py::make_tuple("/tmp"),
            py::arg("readable") = py::none(), py::arg("network") = false, py::arg("limits") = py::none(),
            py::arg("env") = py::none(),
            "root: the workspace (read and write)\n"
            "writable: further paths that may be written (default [\"/tmp\"])\n"
            "readable: None (default: everything) | list of paths that may be read and executed\n"
            "network: False (default: no network for Bash and MCP stdio servers) | True\n"
            "limits: dict with any of processes, cpu_seconds, file_bytes, memory_bytes\n"
            "env: dict of further variables for Bash and MCP stdio servers, which otherwise get only PATH, HOME,\n"
            "LANG, LC_*, TERM, TZ, USER, LOGNAME, SHELL and TMPDIR (a value of None passes the host's)")
        .def_property_readonly("root", [](const sys::Sandbox& s) { return s.spec().root; })
        .def_property_readonly("writable", [](const sys::Sandbox& s) { return to_list(s.spec().writable); })
        .def_property_readonly("readable",
                               [](const sys::Sandbox& s) -> py::object {
                                   if (!s.spec().readable) return py::none();
                                   return to_list(*s.spec().readable);
                               })
        .def_property_readonly("network", [](const sys::Sandbox& s) { return s.spec().network; })
        .def_property_readonly("limits",
                               [](const sys::Sandbox& s) {
                                   py::dict out;
                                   const auto& l = s.spec().limits;
                                   if (l.processes) out["processes"] = *l.processes;
                                   if (l.cpu_seconds) out["cpu_seconds"] = *l.cpu_seconds;
                                   if (l.file_bytes) out["file_bytes"] = *l.file_bytes;
                                   if (l.memory_bytes) out["memory_bytes"] = *l.memory_bytes;
                                   return out;
                               })
        .def_property_readonly("env",
                               [](const sys::Sandbox& s) {
                                   // Built anew on each access, so changing the dict from Python
                                   // leaves the sandbox as it was. A nullopt reads back as None,
                                   // the form the constructor takes.
                                   py::dict out;
                                   for (const auto& [name, value] : s.spec().env)
                                       out[to_py_str(name)] = value ? py::object(to_py_str(*value)) : py::none();
                                   return out;
                               })
        .def("describe", &sys::Sandbox::describe, "What the sandbox enforces on this machine, one line per part.")
        .def("__repr__", [](const sys::Sandbox& s) {
            return "Sandbox(root=" + json(s.spec().root).dump() + ", network=" + (s.spec().network ? "True" : "False") +
                   ")";
        });

    // The cast gives the pointer the non-const type that SandboxClass uses as its holder. An
    // engine without a sandbox yields a null pointer, which pybind11 turns into None.
    engine.def_property(
        "sandbox", [](const Engine& e) { return std::const_pointer_cast<sys::Sandbox>(e.sandbox()); },
        [](Engine& e, py::object value) {
            if (!value.is_none() && !py::isinstance<sys::Sandbox>(value))
                throw py::type_error("Engine.sandbox must be a Sandbox or None, not " + type_name(value));
            // None becomes a null pointer; otherwise the engine is handed a shared_ptr to the same
            // Sandbox that the Python object holds, not a copy.
            e.set_sandbox(value.is_none() ? nullptr : value.cast<std::shared_ptr<sys::Sandbox>>());
        },
        "The Sandbox the built-in tools and MCP stdio servers run in, or None (the default)");
}

}  // namespace quorvel
