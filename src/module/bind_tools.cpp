// ToolBase, its Python trampoline, and default_tools().
#include "module/host.hpp"
#include "module/bindings.hpp"
#include "module/convert.hpp"
#include "tools/builtin.hpp"

namespace quorvel {
namespace {

// get_override finds the Python object by its registered C++ type, which is ToolBase and not the
// trampoline, hence the cast. The result is empty when the subclass has no such method, and also
// when the override itself calls up through super(), which stops endless recursion.
py::function override_of(const PyToolBase* self, const char* name) {
    return py::get_override(static_cast<const ToolBase*>(self), name);
}

[[noreturn]] void pure_virtual(const char* name) {
    throw std::runtime_error(std::string("Tried to call pure virtual function \"quorvel::ToolBase::") + name + "\"");
}

}  // namespace

std::string PyToolBase::name() {
    // Taken before the lookup, so the caller need not hold the lock. Being declared first it is
    // also released last, after f has dropped its reference.
    py::gil_scoped_acquire gil;
    py::function f = override_of(this, "name");
    if (!f) pure_virtual("name");
    return f().cast<std::string>();
}

std::string PyToolBase::description() {
    py::gil_scoped_acquire gil;
    py::function f = override_of(this, "description");
    if (!f) pure_virtual("description");
    return f().cast<std::string>();
}

json PyToolBase::input_schema() {
    py::gil_scoped_acquire gil;
    py::function f = override_of(this, "input_schema");
    // Unlike name and description, a missing override is no error here: the schema is then an
    // empty object.
    if (!f) return json::object();
    return py_to_json(f());
}

std::string PyToolBase::call(const json& input) {
    py::gil_scoped_acquire gil;
    py::function f = override_of(this, "call");
    if (!f) return std::string();
    try {
        py::object result = f(json_to_py(input));
        // bytes are taken as they are, since str() would add the b prefix and quotes to the text.
        // Any other object goes through str(): 5 becomes "5" and None becomes "None".
        if (py::isinstance<py::str>(result) || py::isinstance<py::bytes>(result)) return result.cast<std::string>();
        return py::str(result).cast<std::string>();
    } catch (py::error_already_set& e) {
        // Doesn't return for KeyboardInterrupt or SystemExit, which leave as Interrupted; the bare
        // throw passes other Python errors on unchanged.
        host::rethrow_if_interrupt(e);
        throw;
    }
}

void bind_tool_base(ToolBaseClass& cls) {
    cls.def(py::init<>())
        .def("name", &ToolBase::name, "Return tool name (must be implemented)")
        .def("description", &ToolBase::description, "Return default description (must be implemented)")
        .def(
            "input_schema", [](ToolBase& t) { return json_to_py(t.input_schema()); },
            "Return input JSON schema (must be implemented)")
        .def(
            "call", [](ToolBase& t, py::object input) { return to_py_str(t.call(py_to_json(input))); }, py::arg("input"),
            "Execute tool \u2014 input is dict, return value is str (must be implemented)")
        .def("set_description", &ToolBase::set_description, py::arg("desc"), "Replace description at runtime")
        .def("effective_description", &ToolBase::effective_description,
             "Return current effective description (override if set, otherwise default)")
        .def(
            "schema", [](ToolBase& t) { return json_to_py(t.schema()); },
            "Return full schema dict including name/description/input_schema");
}

ToolStyle parse_tool_style(const std::string& name) {
    if (auto style = tool_style(name)) return *style;
    throw py::value_error("Unknown tool style: " + py::repr(to_py_str(name)).cast<std::string>() + " (accepted: " +
                          kToolStyles + ")");
}

void bind_default_tools(py::module_& m) {
    m.def(
        "default_tools",
        [](const std::string& style) {
            json out = json::array();
            // Schemas are appended in the order make_builtin_tools returns the tools. An unknown
            // style throws before that function is called.
            for (auto& tool : make_builtin_tools(parse_tool_style(style))) out.push_back(tool->schema());
            return json_to_py(out);
        },
        py::arg("style") = "full",
        "Schemas of the eight built-in tools with their default descriptions, in catalogue order.\n"
        "style: 'full'(default) | 'concise': the same schemas with short descriptions");
}

}  // namespace quorvel
