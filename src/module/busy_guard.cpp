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

struct Wrapped {
    Dispatch original;
    bool busy_rule;  // false for the type's own dunders (repr), reachable from anywhere
};

// Each wrapped function, by its record. Filled while the module is imported, only read
// afterwards.
std::unordered_map<const py::detail::function_record*, Wrapped>& wrapped() {
    static std::unordered_map<const py::detail::function_record*, Wrapped> map;
    return map;
}

void check(const Engine& e) { e.busy().check(); }
void check(const SubAgent& s) {
    s.busy().check();
    // A sub-agent's run ends in its parent's pending results.
    if (const Engine* parent = s.parent_engine()) parent->busy().check();
}

// The object behind `self`, or null when it is not one of ours (the function refuses
// it). An instance made without __init__ (through __new__) has none: refused here, as
// the function would run on memory that holds no object.
template <class T>
const T* self_of(py::handle self) {
    if (!py::isinstance<T>(self)) return nullptr;
    auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
    auto held = inst->get_value_and_holder(py::detail::get_type_info(typeid(T)), false);
    if (!held || !held.holder_constructed())
        throw py::type_error(std::string(Py_TYPE(self.ptr())->tp_name) + ".__init__() was not called");
    return self.cast<const T*>();
}

template <class T>
py::handle guarded(py::detail::function_call& call) {
    const Wrapped& function = wrapped().at(&call.func);
    if (call.args.size() > 0)
        if (const T* self = self_of<T>(call.args[0]); self && function.busy_rule)
            check(*self);  // RuntimeError("Engine is busy: ...")
    return function.original(call);
}

template <class T>
void wrap(py::handle function, bool busy_rule) {
    py::handle f = py::detail::get_function(function);
    if (!f || !PyCFunction_Check(f.ptr())) return;  // not a bound function (a plain attribute)
    for (auto* rec = py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(f.ptr())); rec;
         rec = rec->next) {
        if (rec->impl == &guarded<T>) continue;
        wrapped().emplace(rec, Wrapped{rec->impl, busy_rule});
        rec->impl = &guarded<T>;
    }
}

// Every method and property of the class itself. Names beginning with "_" (the type's
// dunders, such as repr) stay reachable from any thread; __init__ and pybind11's own
// are left as they are.
template <class T>
void guard(py::handle cls) {
    py::dict members(cls.attr("__dict__"));
    for (auto [key, member] : members) {
        const std::string name = py::str(key).cast<std::string>();
        if (name == "__init__" || name == "__new__" || name.starts_with("_pybind11")) continue;
        const bool busy_rule = !name.starts_with('_');
        if (PyObject_TypeCheck(member.ptr(), &PyProperty_Type)) {
            wrap<T>(member.attr("fget"), busy_rule);
            wrap<T>(member.attr("fset"), busy_rule);
        } else {
            wrap<T>(member, busy_rule);
        }
    }
}

}  // namespace

void guard_engine_methods(EngineClass& cls) { guard<Engine>(cls); }
void guard_subagent_methods(SubAgentClass& cls) { guard<SubAgent>(cls); }

}  // namespace quorvel
