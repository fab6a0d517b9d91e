/*
 * Puts a Python callable in charge of whether a tool call may run. make_permission wraps the
 * callable, decide calls it with the tool's name and input and maps what it returns to a Verdict,
 * and permission_object hands the same callable back. A hook that raises or returns an unexpected
 * type yields a Failed verdict, not permission. The ready-made read_only hook is recognised when
 * it is set, and the wrapper remembers that.
 */
#include "module/python_permission.hpp"

#include "module/convert.hpp"
#include "module/host.hpp"

namespace quorvel {
namespace {

// What the model reads when the hook failed: the exception's message, or its type
// when the message is empty.
std::string exception_message(py::error_already_set& e) {
    // Taking the text of an exception runs its own __str__, which may raise in turn; the type's
    // name is then used.
    try {
        std::string text = host::text_of(e.value());
        return text.empty() ? host::text_of(e.type().attr("__name__")) : text;
    } catch (py::error_already_set&) {
        return host::text_of(e.type().attr("__name__"));
    }
}

class PythonPermission final : public PermissionCheck {
public:
    PythonPermission(py::object hook, bool read_only) : hook_(host::hold(std::move(hook))), read_only_(read_only) {}

    Verdict decide(const std::string& name, const json& input) override {
        try {
            py::object result = host::held(hook_)(to_py_str(name), json_to_py(input));
            // Compared by identity, not truth: 1 or an empty list is neither True nor False and
            // ends as Failed below.
            if (result.is_none() || result.ptr() == Py_True) return {};
            if (result.ptr() == Py_False) return {Verdict::Kind::Deny, json(), std::nullopt};
            if (py::isinstance<py::str>(result)) return {Verdict::Kind::Deny, json(), host::utf8(result)};
            // A dict allows the call with changed input: it becomes the verdict's JSON value.
            if (py::isinstance<py::dict>(result)) return {Verdict::Kind::Replace, py_to_json(result), std::nullopt};
            return {Verdict::Kind::Failed, json(),
                    "the hook returned " + host::text_of(py::type::of(result).attr("__name__")) +
                        ", not None, a bool, a str or a dict"};
        } catch (py::error_already_set& e) {
            // An interrupt during the hook must not be recorded as a failed hook.
            host::rethrow_if_interrupt(e);
            return {Verdict::Kind::Failed, json(), exception_message(e)};
        } catch (const std::exception& e) {
            // Errors thrown in C++, for example by a conversion, count as a failed hook as well.
            return {Verdict::Kind::Failed, json(), e.what()};
        }
    }

    py::object hook() const { return host::held(hook_); }
    bool allows_read_only_tools() const override { return read_only_; }

private:
    std::shared_ptr<void> hook_;  // released with the interpreter lock held
    bool read_only_;              // the hook is read_only itself
};

}  // namespace

std::shared_ptr<PermissionCheck> make_permission(py::object hook) {
    if (hook.is_none()) return nullptr;
    if (!PyCallable_Check(hook.ptr())) throw py::type_error("permission must be a callable or None");
    // Only the very object stored in the module counts: a lambda that calls read_only does not get
    // the flag. The test runs before hook is moved away.
    bool read_only = hook.is(py::module_::import("_quorvel").attr("read_only"));
    return std::make_shared<PythonPermission>(std::move(hook), read_only);
}

py::object permission_object(const std::shared_ptr<PermissionCheck>& check) {
    // A null check or another kind of PermissionCheck makes the cast null and gives None.
    if (auto* python = dynamic_cast<PythonPermission*>(check.get())) return python->hook();
    return py::none();
}

void bind_read_only(py::module_& m) {
    m.def(
        "read_only",
        [](const std::string& name, py::object) -> py::object {
            // The verdict rests on the name alone; the input is accepted to fit the hook's
            // signature but not looked at.
            Verdict verdict = read_only_verdict(name);
            if (verdict.kind == Verdict::Kind::Allow) return py::bool_(true);
            return to_py_str(verdict.reason.value_or(""));
        },
        py::arg("name"), py::arg("input"),
        "Permission hook for read-only work: True for Read, Grep, Glob, WebFetch and WebSearch, "
        "a refusal with its reason for every other tool. Set as engine.permission, it also lets MCP "
        "tools run whose annotations say readOnlyHint: true.\n"
        "Usage: engine.permission = _quorvel.read_only");
}

}  // namespace quorvel
