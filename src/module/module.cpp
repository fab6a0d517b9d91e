// The module entry. Classes, in registration order:
//   ToolBase  - the tool interface, subclassable from Python (trampoline PyToolBase)
//   Engine    - the conversation, the tool catalogue and the step loop
//   SubAgent  - a delegated conversation the parent model sees as a tool
//   Compact   - token estimate and summarisation of long conversations
//   Sandbox   - the opt-in confinement of the built-in tools and MCP stdio servers
// and the functions default_tools(), read_only() and copy_tree().
#include "engine/errors.hpp"
#include "module/bindings.hpp"
#include "sys/clock.hpp"
#include "module/host.hpp"
#include "module/python_permission.hpp"

namespace quorvel {
namespace {

// Whether this thread holds the interpreter lock.
bool lock_held() { return PyThreadState_GetUnchecked() != nullptr; }

bool python_interrupt_pending() {
    if (lock_held()) return PyErr_CheckSignals() != 0;
    // The lock was let go (release_gil): take it back for a look, at most every 20 ms,
    // so that a tight native loop does not queue for it behind the program's threads.
    thread_local double next_look = 0;
    const double now = sys::monotonic_now();
    if (now < next_look) return false;
    next_look = now + 0.02;
    PyGILState_STATE state = PyGILState_Ensure();
    const bool raised = PyErr_CheckSignals() != 0;
    PyGILState_Release(state);
    return raised;
}

void* release_interpreter() { return lock_held() ? PyEval_SaveThread() : nullptr; }
void reacquire_interpreter(void* state) {
    if (state) PyEval_RestoreThread(static_cast<PyThreadState*>(state));
}

void* set_error_aside() { return PyErr_GetRaisedException(); }
// Whatever the clean-up raised meanwhile gives way to the error set aside.
void restore_error(void* error) { PyErr_SetRaisedException(static_cast<PyObject*>(error)); }

}  // namespace
}  // namespace quorvel

PYBIND11_MODULE(_quorvel, m) {
    using namespace quorvel;
    m.doc() = "quorvel \u2014 LLM agent app harness engine (native core)";
    m.attr("__version__") = "0.1.0";

    set_interrupt_check(&python_interrupt_pending);
    set_blocking_hooks(&release_interpreter, &reacquire_interpreter);
    set_aside_hooks(&set_error_aside, &restore_error);
    host::install_python_host();
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const UsageError& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const Interrupted&) {
            // The signal handler's exception is already pending.
            if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
        }
    });

    ToolBaseClass tool_base(m, "ToolBase",
                            "\nBase class for quorvel contrib tools.\n\nSubclass in Python to create custom tools.\n\n"
                            "Example:\n    class MyTool(quorvel.ToolBase):\n        def name(self): return \"MyTool\"\n"
                            "        def description(self): return \"...\"\n"
                            "        def input_schema(self): return {\"type\": \"object\", \"properties\": {}}\n"
                            "        def call(self, input_json): return \"result\"\n\n    engine.register_tool(MyTool())\n");
    EngineClass engine(m, "Engine",
                       "One agent conversation: the messages, the tools the model may call and the step loop.\n\n"
                       "Call your model with system_prompt, messages and tool_schemas(), pass the reply's content\n"
                       "to step(), and repeat until step() returns True; last_answer then holds the final text.");
    SubAgentClass subagent(m, "SubAgent",
                           "\nDeveloper-defined subagent.\n\ndescription: serves as parent LLM tool schema + child "
                           "system_prompt\nmodel: (messages, tools) -> response_content callable\n");
    CompactClass compact(m, "Compact",
                         "\nContext compact utility.\n\nThe developer invokes the LLM directly.\n"
                         "This class provides token estimation, compact prompt generation, and response parsing.\n");

    SandboxClass sandbox(m, "Sandbox",
                         "Opt-in confinement for what the model asks the engine to do. Set engine.sandbox to one:\n"
                         "the file tools then refuse paths outside root, writable and readable, and Bash and MCP\n"
                         "stdio servers run under resource limits, without network and under Landlock rules.");

    bind_tool_base(tool_base);
    bind_engine(engine);
    bind_function_tools(engine, subagent);
    bind_engine_register_toolbase(engine);
    bind_subagent(subagent, engine);
    bind_mcp(engine);
    bind_mcp_errors(m);
    bind_compact(compact, engine);
    bind_sandbox(sandbox, engine);
    bind_default_tools(m);
    bind_read_only(m);
    bind_copy_tree(m);
    guard_engine_methods(engine);
    guard_subagent_methods(subagent);
}
