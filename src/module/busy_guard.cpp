// Keeps other threads out of an Engine or SubAgent while one of its steps runs. The
// rule is checked where each method and property runs, not where it is looked up: a
// method bound before the step began, or called through the class, is refused all the
// same. Every function of the class's own goes through one wrapper that checks its
// `self` first, then calls the function as bound.
#include <unordered_map>

#include "module/bindings.hpp"

namespace quorvel {
namespace {

using Dispatch = py::handle (*)(py::detail::function_call&);

// The dispatcher each wrapped function had, by its record. Filled while the module is
// imported, only read afterwards.
std::unordered_map<const py::detail::function_record*, Dispatch>& originals() {
    static std::unordered_map<const py::detail::function_record*, Dispatch> map;
    return map;
}

void check(const Engine& e) { e.busy().check(); }
void check(const SubAgent& s) {
    s.busy().check();
    // A sub-agent's run ends in its parent's pending results.
    if (const Engine* parent = s.parent_engine()) parent->busy().check();
}

template <class T>
py::handle guarded(py::detail::function_call& call) {
    if (call.args.size() > 0) {
        const T* self = nullptr;
        try {
            self = call.args[0].cast<const T*>();
        } catch (const py::cast_error&) {
            // not one of ours (the function will refuse it), or not constructed yet
        }
        if (self) check(*self);  // a refusal raises RuntimeError("Engine is busy: ...")
    }
    return originals().at(&call.func)(call);
}

template <class T>
void wrap(py::handle function) {
    py::handle f = py::detail::get_function(function);
    if (!f || !PyCFunction_Check(f.ptr())) return;  // not a bound function (a plain attribute)
    for (auto* rec = py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(f.ptr())); rec;
         rec = rec->next) {
        if (rec->impl == &guarded<T>) continue;
        originals().emplace(rec, rec->impl);
        rec->impl = &guarded<T>;
    }
}

// Every method and property of the class itself; names beginning with "_" (the type,
// repr and introspection, pybind11's own) stay reachable from anywhere.
template <class T>
void guard(py::handle cls) {
    py::dict members(cls.attr("__dict__"));
    for (auto [name, member] : members) {
        if (py::str(name).cast<std::string>().starts_with('_')) continue;
        if (PyObject_TypeCheck(member.ptr(), &PyProperty_Type)) {
            wrap<T>(member.attr("fget"));
            wrap<T>(member.attr("fset"));
        } else {
            wrap<T>(member);
        }
    }
}

}  // namespace

void guard_engine_methods(EngineClass& cls) { guard<Engine>(cls); }
void guard_subagent_methods(SubAgentClass& cls) { guard<SubAgent>(cls); }

}  // namespace quorvel
