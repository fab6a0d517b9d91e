// Sandbox: the opt-in confinement of the built-in tools and MCP stdio servers.
#include <memory>
#include <stdexcept>

#include "engine/errors.hpp"
#include "module/bindings.hpp"
#include "module/convert.hpp"

namespace quorvel {
namespace {

std::vector<std::string> path_list(py::handle value, const char* what) {
    if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value))
        throw UsageError(std::string(what) + " must be a list of paths, not a single string");
    std::vector<std::string> out;
    for (py::handle item : py::iter(value)) out.push_back(py::str(py::module_::import("os").attr("fspath")(item)).cast<std::string>());
    return out;
}

std::shared_ptr<sys::Sandbox> make_sandbox(py::object root, py::object writable, py::object readable, bool network,
                                           py::object limits) {
    sys::SandboxSpec spec;
    spec.root = py::str(py::module_::import("os").attr("fspath")(root)).cast<std::string>();
    spec.writable = path_list(writable, "writable");
    if (!readable.is_none()) spec.readable = path_list(readable, "readable");
    spec.network = network;
    if (!limits.is_none()) {
        for (auto [key, value] : py::cast<py::dict>(limits)) {
            std::string name = py::cast<std::string>(key);
            std::optional<std::uint64_t>* slot = name == "processes"      ? &spec.limits.processes
                                                 : name == "cpu_seconds"  ? &spec.limits.cpu_seconds
                                                 : name == "file_bytes"   ? &spec.limits.file_bytes
                                                 : name == "memory_bytes" ? &spec.limits.memory_bytes
                                                                          : nullptr;
            if (!slot)
                throw UsageError("Unknown sandbox limit: " + name +
                                 " (expected processes, cpu_seconds, file_bytes or memory_bytes)");
            if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value) || value.cast<py::int_>() < py::int_(1))
                throw UsageError("Sandbox limit " + name + " must be a positive integer");
            *slot = value.cast<py::int_>() > py::int_(UINT64_MAX) ? UINT64_MAX : value.cast<std::uint64_t>();
        }
    }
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

void bind_sandbox(SandboxClass& cls, EngineClass& engine) {
    cls.def(py::init(&make_sandbox), py::arg("root"), py::arg("writable") = py::make_tuple("/tmp"),
            py::arg("readable") = py::none(), py::arg("network") = false, py::arg("limits") = py::none(),
            "root: the workspace (read and write)\n"
            "writable: further paths that may be written (default [\"/tmp\"])\n"
            "readable: None (default: everything) | list of paths that may be read and executed\n"
            "network: False (default: no network for Bash and MCP stdio servers) | True\n"
            "limits: dict with any of processes, cpu_seconds, file_bytes, memory_bytes")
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
        .def("describe", &sys::Sandbox::describe, "What the sandbox enforces on this machine, one line per part.")
        .def("__repr__", [](const sys::Sandbox& s) {
            return "Sandbox(root=" + json(s.spec().root).dump() + ", network=" + (s.spec().network ? "True" : "False") +
                   ")";
        });

    engine.def_property(
        "sandbox", [](const Engine& e) { return std::const_pointer_cast<sys::Sandbox>(e.sandbox()); },
        [](Engine& e, std::shared_ptr<sys::Sandbox> sandbox) { e.set_sandbox(std::move(sandbox)); },
        "The Sandbox the built-in tools and MCP stdio servers run in, or None (the default)");
}

}  // namespace quorvel
