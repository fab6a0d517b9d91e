/*
 * Lets a Python callable serve as a tool. Registration takes the caller's schema or derives one
 * from the signature, and wraps the callable together with it. Each later call turns the JSON
 * input into keyword arguments, runs the function and returns its result as text. A failure
 * becomes an outcome with its flag set, except an interrupt, which is passed on.
 */
#include "module/python_function.hpp"

#include "engine/errors.hpp"
#include "module/host.hpp"
#include "module/convert.hpp"

namespace quorvel {

PythonFunction::PythonFunction(py::object func) : func_(host::hold(std::move(func))) {}

ToolOutcome PythonFunction::invoke(const json& input) {
    try {
        py::dict kwargs;
        if (input.is_object() || input.is_array()) {
            // items(): member names for an object, decimal indexes for an array.
            for (const auto& item : input.items()) kwargs[to_py_str(item.key())] = json_to_py(item.value());
        } else if (!input.is_null()) {
            // A bare number, string or boolean travels as one keyword argument; null passes no
            // arguments.
            kwargs[py::str("")] = json_to_py(input);
        }
        // A local reference: the function may replace its own registration while it runs.
        py::object func = host::held(func_);
        py::object result = func(**kwargs);
        return {host::text_of(result), false};
    } catch (py::error_already_set& e) {
        // Comes first, so that an interrupt leaves invoke instead of becoming an error text.
        host::rethrow_if_interrupt(e);
        return {"Error (Python): " + host::error_text(e), true};
    } catch (const std::exception& e) {
        return {std::string("Error: ") + e.what(), true};
    }
}

json derive_input_schema(py::handle func) {
    py::module_ inspect = host::import("inspect");
    py::object empty = inspect.attr("Parameter").attr("empty");
    // The copy into a dict keeps the order in which the parameters were declared.
    py::dict parameters = py::dict(inspect.attr("signature")(func).attr("parameters"));

    json properties = json::object();
    json required = json::array();
    for (auto [key, param] : parameters) {
        std::string name = host::text_of(key);
        const char* type = "string";
        py::object annotation = param.attr("annotation");
        if (!annotation.is(empty)) {
            // A substring test on the annotation's text: "<class 'int'>", "list[int]", "Point".
            std::string text = host::text_of(annotation);
            // The first match wins: "dict[int, float]" gives integer because "int" is tested
            // before "float", and "<class 'str'>" matches nothing and stays string.
            if (text.find("int") != std::string::npos)
                type = "integer";
            else if (text.find("float") != std::string::npos)
                type = "number";
            else if (text.find("bool") != std::string::npos)
                type = "boolean";
        }
        properties[name] = json{{"type", type}};
        // For f(a, b=1) only "a" is required. The name is moved here, after its last use as a key.
        if (py::object(param.attr("default")).is(empty)) required.push_back(std::move(name));
    }
    return json{{"properties", std::move(properties)}, {"required", std::move(required)}, {"type", "object"}};
}

std::shared_ptr<FunctionTool> make_python_function_tool(py::object func, std::string name, std::string description,
                                                        py::handle schema) {
    // The schema is derived while func is still held here; it is moved away only in the return
    // below.
    json input_schema = schema.is_none() ? derive_input_schema(func) : py_to_json(schema);
    return std::make_shared<FunctionTool>(std::move(name), std::move(description), std::move(input_schema),
                                          std::make_shared<PythonFunction>(std::move(func)));
}

}  // namespace quorvel
