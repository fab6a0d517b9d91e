#pragma once
// The binding layer: each area adds its members to the classes declared in module.cpp.
#include <pybind11/pybind11.h>

#include "agents/subagent.hpp"
#include "compact/compact.hpp"
#include "engine/engine.hpp"
#include "engine/tool_base.hpp"
#include "sys/sandbox.hpp"
#include "sys/workdir.hpp"
#include "tools/builtin.hpp"

namespace quorvel {

namespace py = pybind11;

// Forwards ToolBase's operations to the overrides of a Python subclass. The life
// support keeps the Python object alive for as long as an engine holds the tool.
class PyToolBase : public ToolBase, public py::trampoline_self_life_support {
public:
    std::string name() override;
    std::string description() override;
    json input_schema() override;
    std::string call(const json& input) override;
};

using ToolBaseClass = py::class_<ToolBase, PyToolBase, py::smart_holder>;
using EngineClass = py::class_<Engine>;
using SubAgentClass = py::class_<SubAgent, py::smart_holder>;
using CompactClass = py::class_<Compact>;
using SandboxClass = py::class_<sys::Sandbox, std::shared_ptr<sys::Sandbox>>;

// Once every member is bound: each method and property of an Engine or SubAgent
// refuses a thread other than the one inside a step of it ("Engine is busy: ...").
void guard_engine_methods(EngineClass& cls);
void guard_subagent_methods(SubAgentClass& cls);

void bind_tool_base(ToolBaseClass& cls);
void bind_engine(EngineClass& cls);
// register_tool(func, *, name, description, schema=None) and tool(...) on both owners.
// Bound before the ToolBase overload so that overload resolution tries it first.
void bind_function_tools(EngineClass& engine, SubAgentClass& subagent);
void bind_engine_register_toolbase(EngineClass& cls);
void bind_subagent(SubAgentClass& cls, EngineClass& engine);
void bind_mcp(EngineClass& engine);
// The engine's system prompt followed by the instructions of the MCP servers added
// with instructions=True.
std::string system_prompt_with_instructions(const Engine& e);
// _quorvel.MCPAuthRequired and the MCP transports' end at interpreter exit.
void bind_mcp_errors(py::module_& m);
void bind_compact(CompactClass& cls, EngineClass& engine);
void bind_sandbox(SandboxClass& cls, EngineClass& engine);
void bind_default_tools(py::module_& m);
void bind_copy_tree(py::module_& m);

// A str, bytes or os.PathLike as a path, in the filesystem's bytes; anything else is
// a TypeError naming `what`.
std::string fs_path(py::handle value, const std::string& what);

// A working directory from Python: None (none), or a path (str, bytes, os.PathLike);
// ValueError when it names no directory. And its path back (None for none).
std::shared_ptr<const sys::WorkDir> workdir_from(const py::object& value);
py::object workdir_path(const sys::WorkDir* cwd);

// A tool style by name; ValueError naming the accepted ones otherwise.
ToolStyle parse_tool_style(const std::string& name);

}  // namespace quorvel
