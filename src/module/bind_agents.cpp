// Function tools and sub-agents.
#include "engine/reply.hpp"
#include "module/host.hpp"
#include "module/bindings.hpp"
#include "module/convert.hpp"
#include "module/python_function.hpp"
#include "module/python_permission.hpp"

namespace quorvel {
namespace {

// The Python object wrapping `owner` (the one the method was called on).
template <class T>
py::object python_self(T& owner) {
    // With the reference policy pybind11 looks up the Python object already registered for this
    // address and returns it, neither copying the owner nor taking ownership. It therefore needs
    // an owner that Python already wraps, as is the case inside a bound method.
    return py::cast(&owner, py::return_value_policy::reference);
}

// This overload and the next give both kinds of owner one call, so the templates below need no
// case for each: an Engine takes the tool itself, while a SubAgent's tool goes into its own
// `tools` registry.
void add_function_tool(Engine& e, std::shared_ptr<FunctionTool> tool) { e.add_tool(std::move(tool)); }
void add_function_tool(SubAgent& s, std::shared_ptr<FunctionTool> tool) { register_function_tool(s.tools, std::move(tool)); }

// The decorator holds a strong reference to its owner's Python object, so applying it
// after the developer dropped the owner still registers into a live registry.
template <class Owner>
py::cpp_function make_decorator(Owner& owner, std::string name, std::string description, py::object schema,
                                const char* doc) {
    py::object self = python_self(owner);
    // The docstring is exactly `doc`, without a generated signature line.
    py::options options;
    // The setting holds for as long as `options` lives, so the object must still exist while the
    // cpp_function below is built. It ends with this function and does not affect other bindings.
    options.disable_function_signatures();
    return py::cpp_function(
        [self = std::move(self), name = std::move(name), description = std::move(description),
         schema = std::move(schema)](py::object func) {
            Owner& target = self.template cast<Owner&>();
            // The captured name, description and schema are copied, not moved, so one decorator
            // can be applied more than once.
            add_function_tool(target, make_python_function_tool(func, name, description, schema));
            // Returning the function itself leaves the decorated name in the developer's module an
            // ordinary callable.
            return func;
        },
        py::name("tool_decorator"), py::doc(doc), py::arg("func"), py::pos_only());
}

// Gives a class the two ways to register, tool() as a decorator and register_tool() as a direct
// call; both end in add_function_tool(). `decorator_doc` is captured as a bare pointer and used on
// each later call of tool(), so it must outlive the binding, as a string literal does. The other
// two texts may be null.
template <class Class, class Owner>
void def_function_tools(Class& cls, const char* tool_doc, const char* register_doc, const char* decorator_doc) {
    cls.def(
        "tool",
        [decorator_doc](Owner& owner, std::string name, std::string description, py::object schema) {
            return make_decorator(owner, std::move(name), std::move(description), std::move(schema), decorator_doc);
        },
        py::arg("name"), py::arg("description"), py::kw_only(), py::arg("schema") = py::none(), tool_doc);
    cls.def(
        "register_tool",
        [](Owner& owner, py::object func, std::string name, std::string description, py::object schema) {
            add_function_tool(owner, make_python_function_tool(std::move(func), std::move(name),
                                                               std::move(description), schema));
        },
        py::arg("func"), py::kw_only(), py::arg("name"), py::arg("description"), py::arg("schema") = py::none(),
        register_doc);
}

// A py::list made with a size starts with unset slots, so each index must be filled before Python
// sees the list. Every call builds a new list, and changing it in Python leaves `values` as it
// was.
py::list to_py_list(const std::vector<json>& values) {
    py::list out(values.size());
    std::size_t i = 0;
    for (const json& v : values) out[i++] = json_to_py(v);
    return out;
}

}  // namespace

// The template arguments pair each Python class with its C++ owner type, which also selects the
// matching add_function_tool() overload.
void bind_function_tools(EngineClass& engine, SubAgentClass& subagent) {
    def_function_tools<EngineClass, Engine>(engine, "Return a decorator that registers a Python function as a tool",
                                            "Register a tool directly without a decorator (Python function)",
                                            "quorvel tool decorator");
    def_function_tools<SubAgentClass, SubAgent>(subagent, nullptr, nullptr, "quorvel subagent tool decorator");
}

void bind_subagent(SubAgentClass& cls, EngineClass& engine) {
    cls.def(py::init([](std::string description, py::object model, const py::object& cwd) {
                // The agent is made as a shared_ptr because add_subagent() below takes one: the
                // engine and the Python object can then share the same agent, and either may be
                // dropped first. The model goes through host::hold() here and comes back through
                // host::held() in the `model` property.
                auto agent = std::make_shared<SubAgent>(std::move(description), host::hold(std::move(model)));
                agent->cwd = workdir_from(cwd);
                return agent;
            }),
            py::arg("description"), py::arg("model"), py::kw_only(), py::arg("cwd") = py::none())
        .def_property(
            "cwd", [](const SubAgent& s) { return workdir_path(s.working_dir().get()); },
            [](SubAgent& s, const py::object& cwd) { s.cwd = workdir_from(cwd); },
            "None(default: the parent engine's cwd) | directory: where this sub-agent's work happens, for its "
            "tools and whoever drives it. Reads back its own directory, else its parent's, else None")
        .def(
            "step",
            [](SubAgent& s, py::object content) {
                // The scope is opened before the content is converted, so the agent counts as busy
                // during the conversion as well as the step. It ends when the lambda is left, also
                // by an exception.
                BusyFlag::Scope stepping(s.busy());
                return s.step(py_to_json(content));
            },
            py::arg("content"),
            "Process model response. True=done (result auto-forwarded to parent), False=continue")
        .def("reset", &SubAgent::reset, "Reset messages and state to Idle")
        .def_readwrite("release_gil", &SubAgent::release_gil,
                       "Same switch as Engine.release_gil; a sub-agent's tools are Python functions, which run "
                       "under the interpreter lock either way")
        .def("tool_schemas", [](const SubAgent& s) { return json_to_py(s.tool_schemas()); })
        .def("is_running", &SubAgent::is_running)
        .def_property_readonly("messages", [](const SubAgent& s) { return to_py_list(s.messages); })
        .def_property_readonly(
            "messages_with_system",
            [](const SubAgent& s) {
                // One slot more than there are messages: two messages give a list of three, with
                // the description at index 0 and the messages from index 1. The system entry
                // exists only in this list and is not added to s.messages.
                py::list out(s.messages.size() + 1);
                out[0] = json_to_py(message("system", s.description));
                std::size_t i = 1;
                for (const json& m : s.messages) out[i++] = json_to_py(m);
                return out;
            },
            "Message list with description prepended as the system role.\n"
            "Usage: my_model(sub.messages_with_system, sub.tool_schemas())")
        .def_property_readonly("description", [](const SubAgent& s) { return to_py_str(s.description); })
        .def_property_readonly("system_prompt", [](const SubAgent& s) { return to_py_str(s.description); })
        .def_property_readonly("model", [](const SubAgent& s) { return host::held(s.model); })
        .def_property_readonly("last_answer",
                               [](const SubAgent& s) -> py::object {
                                   // None means that there is no answer yet; an answer that is an
                                   // empty string is returned as "".
                                   if (!s.last_answer) return py::none();
                                   return to_py_str(*s.last_answer);
                               })
        .def_property(
            "permission", [](const SubAgent& s) { return permission_object(s.permission); },
            [](SubAgent& s, py::object hook) { s.permission = make_permission(std::move(hook)); },
            "None(default) | callable(name, input) asked before each of this subagent's own tool calls")
        .def("__repr__", &SubAgent::repr);

    engine
        .def(
            "add_subagent",
            [](Engine& e, std::string name, std::shared_ptr<SubAgent> subagent) {
                // pybind11 accepts None for a shared_ptr argument and passes it as null, so it has
                // to be turned away here, before the agent is registered.
                if (!subagent) throw py::type_error("add_subagent() needs a SubAgent, not None");
                add_subagent(e, std::move(name), std::move(subagent));
            },
            py::arg("name"), py::arg("subagent"), "Register a subagent")
        .def(
            "active_subagents",
            [](const Engine& e) {
                // The list is a snapshot: an agent that starts or stops later does not change a
                // list already returned.
                py::list out;
                for (auto& agent : active_subagents(e)) out.append(py::cast(agent));
                return out;
            },
            "List of subagents currently in Running state");
}

}  // namespace quorvel
