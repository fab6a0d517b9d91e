#pragma once
// Function tools backed by Python callables: the callable behind a FunctionTool and
// the input schema derived from a callable's signature.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "agents/function_tool.hpp"
#include "engine/json.hpp"

namespace quorvel {

namespace py = pybind11;

// Calls the Python function with the tool_use input as keyword arguments.
class PythonFunction final : public FunctionCallable {
public:
    explicit PythonFunction(py::object func);
    ToolOutcome invoke(const json& input) override;

private:
    std::shared_ptr<void> func_;  // released with the interpreter lock held
};

// {"properties": {...}, "required": [...], "type": "object"} from inspect.signature(func).
// Python errors (a callable without a signature) propagate.
json derive_input_schema(py::handle func);

// The tool both owners' register_tool and decorators register: derives the schema when
// `schema` is None, converts it otherwise; either may raise, before anything is registered.
std::shared_ptr<FunctionTool> make_python_function_tool(py::object func, std::string name, std::string description,
                                                        py::handle schema);

}  // namespace quorvel
