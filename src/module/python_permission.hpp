#pragma once
// Control over tool calls from Python: the permission hook over a Python callable,
// the ready-made read-only hook, and the properties that set them.
#include <pybind11/pybind11.h>

#include <memory>

#include "engine/permission.hpp"

namespace quorvel {

namespace py = pybind11;

// None clears the hook; anything else must be callable (TypeError otherwise).
std::shared_ptr<PermissionCheck> make_permission(py::object hook);
// The callable behind a hook, or None.
py::object permission_object(const std::shared_ptr<PermissionCheck>& check);

// _quorvel.read_only(name, input): True for the tools that change nothing, else the reason.
void bind_read_only(py::module_& m);

}  // namespace quorvel
