// Engine: conversation state, the step loop and the tool catalogue.
#include <climits>

#include "module/bindings.hpp"
#include "module/convert.hpp"
#include "module/host.hpp"
#include "module/python_permission.hpp"
#include "tools/builtin.hpp"

namespace quorvel {

// None becomes a null pointer, which workdir_path turns back into None. The constructor and the
// cwd setter both come through here, so a bad directory fails the same way in both.
std::shared_ptr<const sys::WorkDir> workdir_from(const py::object& value) {
    if (value.is_none()) return nullptr;
    // The file system's own bytes, whatever the name's encoding.
    std::string path = py::module_::import("os").attr("fsencode")(value).cast<std::string>();
    // WorkDir reports a path it will not take with std::invalid_argument, which leaves here as a
    // ValueError with the same text. Other exceptions pass through unchanged.
    try {
        return std::make_shared<const sys::WorkDir>(path);
    } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what());
    }
}

// The inverse of workdir_from: fsdecode undoes fsencode, so on POSIX a name whose bytes do not fit
// the encoding still comes back as a str that can be assigned again. The pointer is only borrowed
// for the call.
py::object workdir_path(const sys::WorkDir* cwd) {
    if (!cwd) return py::none();
    return py::module_::import("os").attr("fsdecode")(py::bytes(cwd->path()));
}

// The setters written here as lambdas convert and check their argument before they hand it to the
// engine, so a refused value leaves the old setting in place. The messages setter is the
// exception: it empties the conversation first.
void bind_engine(EngineClass& cls) {
    cls.def(py::init([](std::string system_prompt, py::object tools, int max_turns, const std::string& tool_style,
                        const py::object& cwd) {
                // The style and the directory are parsed before the engine exists, so an error in
                // either is raised before any built-in tool is made.
                ToolStyle style = parse_tool_style(tool_style);
                auto workdir = workdir_from(cwd);
                // Only the boolean False disables the built-in tools; a list is accepted for
                // compatibility and its contents are ignored.
                auto engine = std::make_unique<Engine>(std::move(system_prompt), max_turns);
                // This compares identity, not truth: tools=0, tools=None and tools=[] are not the
                // False object, so each of them still registers the built-ins.
                if (tools.ptr() != Py_False)
                    for (auto& tool : make_builtin_tools(style))
                        engine->add_tool(std::make_shared<ObjectTool>(ToolKind::Builtin, std::move(tool)));
                // A null workdir is passed on as it is and stands for the process's own directory,
                // looked up at each call.
                engine->set_cwd(std::move(workdir));
                return engine;
            }),
            py::arg("system_prompt") = "", py::arg("tools") = true, py::arg("max_turns") = -1, py::kw_only(),
            py::arg("tool_style") = "full", py::arg("cwd") = py::none(),
            "tools: True(default, enables builtins) | False | list[dict](compat, enables builtins)\n"
            "  (only False disables the built-ins; a list's contents are ignored: use remove_tool to choose)\n"
            "max_turns: -1(default, unlimited) | positive int -> ValueError when step count with tool_use exceeds limit\n"
            "tool_style: 'full'(default) | 'concise': the same built-in tools with short descriptions\n"
            "cwd: None(default, the process's working directory at each call) | directory: see Engine.cwd")
        .def(
            "add", [](Engine& e, std::string role, py::object content) { e.add(std::move(role), py_to_json(content)); },
            py::arg("role"), py::arg("content"), "Add a message to the conversation. role: 'user' | 'assistant'")
        .def(
            "step",
            [](Engine& e, py::object content) {
                // Marked before the lock can be let go: another thread sees the step at once.
                BusyFlag::Scope stepping(e.busy());
                // A done engine refuses the reply before converting it.
                if (e.done()) return e.step(json());
                // The conversion happens while stepping is alive, so the engine counts as busy for
                // the whole of it and not just for the step proper.
                return e.step(py_to_json(content));
            },
            py::arg("content"),
            "Process model response. True=done, False=continue. Raises ValueError if called after done")
        .def("reset", &Engine::reset, "Reset conversation history + SubAgent state")
        .def_property(
            "system_prompt", [](const Engine& e) { return system_prompt_with_instructions(e); },
            [](Engine& e, std::string prompt) { e.set_system_prompt(std::move(prompt)); })
        .def_property(
            "messages",
            [](const Engine& e) {
                // A new list is built on each read, so engine.messages.append(x) changes only that
                // copy. To change the conversation, the edited list has to be assigned back.
                py::list out(e.messages().size());
                std::size_t i = 0;
                for (const json& m : e.messages()) out[i++] = json_to_py(m);
                return out;
            },
            [](Engine& e, py::list value) {
                // What converted before a failure is kept.
                e.set_messages({});
                // Items gather in a local vector, so until the conversion ends the engine holds an
                // empty conversation, neither the old one nor a half of the new one.
                std::vector<json> messages;
                messages.reserve(value.size());
                try {
                    for_each_item(value, [&](py::handle item) { messages.push_back(py_to_json(item)); });
                } catch (...) {
                    // With three messages of which the third cannot be converted, the engine ends
                    // up with the first two and the caller gets the error. The conversation from
                    // before the assignment is gone either way.
                    e.set_messages(std::move(messages));
                    throw;
                }
                e.set_messages(std::move(messages));
            },
            "Conversation message list. Can be replaced directly (e.g. after compact)")
        .def_property("release_gil", &Engine::release_gil, &Engine::set_release_gil,
                      "True: native tool work (Bash, Read, Write, Edit, Grep, Glob, MCP waits) runs without the "
                      "interpreter lock; Python tools take it back. Default False")
        .def_property("threads", &Engine::threads, &Engine::set_threads,
                      "Worker threads for the tool calls of one reply and for Grep/Glob (default 1). Above 1 "
                      "implies release_gil during the step")
        .def_property(
            "cwd", [](const Engine& e) { return workdir_path(e.cwd().get()); },
            [](Engine& e, const py::object& cwd) { e.set_cwd(workdir_from(cwd)); },
            "None(default) | directory: what the built-in tools resolve relative paths against, where Bash starts, "
            "and the default path of Grep and Glob. None: the process's working directory at the time of each "
            "call. Read back as an absolute path with links resolved; ValueError for a path that is no directory")
        .def_property_readonly("done", [](const Engine& e) { return e.done(); })
        .def_property_readonly("last_answer",
                               [](const Engine& e) -> py::object {
                                   // Only a missing answer reads as None; an answer that is an
                                   // empty text is still a str.
                                   if (!e.last_answer()) return py::none();
                                   return to_py_str(*e.last_answer());
                               })
        .def_property_readonly(
            "max_turns", [](const Engine& e) { return e.max_turns(); }, "Configured max_turns value (-1=unlimited)")
        .def_property_readonly(
            "turn_count", [](const Engine& e) { return e.turn_count(); },
            "Number of step() calls so far that included tool_use")
        .def(
            "tool_schemas", [](const Engine& e, bool include_builtins) { return json_to_py(e.tool_schemas(include_builtins)); },
            py::arg("include_builtins") = true, "All tool schemas. If include_builtins=False, returns only custom+subagent tools")
        .def_property_readonly("tool_names",
                               [](const Engine& e) {
                                   // Built anew on each read, so taking a name out of this list
                                   // unregisters nothing; remove_tool does that.
                                   py::list out;
                                   for (const auto& n : e.tool_names()) out.append(to_py_str(n));
                                   return out;
                               })
        .def("set_tool_description", &Engine::set_tool_description, py::arg("tool_name"), py::arg("description"),
             "Replace the description of a builtin tool at runtime.\n"
             "tool_name: 'Read','Write','Edit','Bash','Grep','Glob','WebFetch','WebSearch'")
        .def("get_tool_description", &Engine::get_tool_description, py::arg("tool_name"),
             "Return the current description of a builtin tool (override or default)")
        .def("remove_tool", &Engine::remove_tool, py::arg("name"),
             "Remove whatever tool is registered under name, built-ins included. Returns whether one was removed.\n"
             "A function or ToolBase registered afterwards under a removed built-in's name answers to it.")
        .def_property(
            "permission", [](const Engine& e) { return permission_object(e.permission()); },
            [](Engine& e, py::object hook) { e.set_permission(make_permission(std::move(hook))); },
            "None(default) | callable(name, input) asked before every tool call:\n"
            "None/True runs it, a dict runs it with that input, False refuses, a str refuses with that reason")
        .def_property(
            "max_result_bytes", [](const Engine& e) { return e.result_limits().max_bytes; },
            [](Engine& e, py::object value) {
                // In Python bool is a subclass of int, so True passes the first test. Without the
                // second one it would set a cap of one byte.
                if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value))
                    throw py::type_error("max_result_bytes must be an int, 0 (no cap) or a positive number of bytes, not " +
                                         py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
                // The value stays a Python int, which has no upper bound, until its range is
                // known. Casting first would fail on 2**63 with a less helpful error than the one
                // below.
                py::int_ bytes = value.cast<py::int_>();
                if (bytes < py::int_(0) || bytes > py::int_(LLONG_MAX))
                    throw py::value_error("max_result_bytes must be 0 (no cap) or a positive number of bytes up to 2**63 - 1");
                // The limits are set as a whole, so the current ones are copied and one field is
                // changed. Starting from an empty ResultLimits would drop the directory set
                // through result_dir.
                ResultLimits limits = e.result_limits();
                // The range check leaves 0 to LLONG_MAX, so neither the cast to long long nor the
                // one to an unsigned size can change the number.
                limits.max_bytes = static_cast<std::size_t>(bytes.cast<long long>());
                e.set_result_limits(std::move(limits));
            },
            "0(default, no cap) | n: a longer tool result keeps its head and tail around a line saying how much was left out")
        .def_property(
            "result_dir",
            [](const Engine& e) -> py::object {
                // An empty spill_dir stands for no directory, which is why None is stored as an
                // empty string by the setter and read back as None here.
                if (e.result_limits().spill_dir.empty()) return py::none();
                return to_py_str(e.result_limits().spill_dir);
            },
            [](Engine& e, py::object dir) {
                // The counterpart of the max_result_bytes setter: copying the current limits first
                // keeps the byte cap while the directory changes.
                ResultLimits limits = e.result_limits();
                // os.fspath lets a path object through as well as a plain string and raises
                // TypeError for anything else, before the engine's limits are touched.
                limits.spill_dir = dir.is_none() ? std::string() : host::utf8(host::import("os").attr("fspath")(dir));
                e.set_result_limits(std::move(limits));
            },
            "None(default) | directory: the full text of each cut result is saved to a new file there, named in the result")
        .def("__repr__", &Engine::repr);
}

// Takes the same road as the built-ins, an ObjectTool given to add_tool, but marked Contrib. The
// shared_ptr moves into that wrapper, so the engine's entry helps to keep the native tool object
// alive.
void bind_engine_register_toolbase(EngineClass& cls) {
    cls.def(
        "register_tool", [](Engine& e, std::shared_ptr<ToolBase> tool) {
            e.add_tool(std::make_shared<ObjectTool>(ToolKind::Contrib, std::move(tool)));
        },
        py::arg("tool"),
        "Register a tool object that inherits from ToolBase, written in Python or natively (the contrib interface)");
}

}  // namespace quorvel
