#include "tools/web_fetch.hpp"

#include <optional>

#include "engine/args.hpp"
#include "engine/host.hpp"

namespace quorvel {
namespace {

namespace py = pybind11;

constexpr int kTimeoutSeconds = 30;
constexpr int kDefaultMaxLength = 20000;

// Script and style elements go first (with their content), then every other tag;
// entities are decoded after the tags are gone, then white space is collapsed.
// count and flags are passed by keyword: the interpreter deprecates them positionally.
std::string html_to_text(py::handle text) {
    py::module_ re = host::import("re");
    py::module_ html = host::import("html");
    const int flags = re.attr("DOTALL").cast<int>() | re.attr("IGNORECASE").cast<int>();
    py::object sub = re.attr("sub");
    py::object out = sub("<(script|style)[\\s\\S]*?</(script|style)>", " ", text, py::arg("count") = 0,
                         py::arg("flags") = flags);
    out = sub("<[^>]+>", " ", out);
    out = html.attr("unescape")(out);
    out = sub("\\s+", " ", out);
    out = out.attr("strip")();
    return out.cast<std::string>();
}

// The cut counts bytes of the UTF-8 text; a negative limit cuts nothing but still
// reports itself.
std::string cut(std::string text, int max_length) {
    if (static_cast<long long>(max_length) < static_cast<long long>(text.size())) {
        if (max_length >= 0) text.resize(static_cast<std::size_t>(max_length));
        text += "\n\n[...truncated at " + std::to_string(max_length) + " chars]";
    }
    return text;
}

}  // namespace

std::string WebFetchTool::description() {
    return "Fetches the contents of a web page from a URL and returns it as text.\n"
           "HTML is converted to plain text by stripping tags. Timeout: 30 seconds.";
}

json WebFetchTool::input_schema() {
    return json{{"type", "object"},
                {"properties",
                 {{"url", {{"type", "string"}, {"description", "URL to fetch"}}},
                  {"max_length",
                   {{"type", "integer"},
                    {"description", "Maximum number of characters to return (default 20000)"},
                    {"default", kDefaultMaxLength}}}}},
                {"required", json::array({"url"})}};
}

std::string WebFetchTool::call(const json& input) {
    const std::string url = args::required_string(input, "url");
    const int max_length = args::optional_int(input, "max_length", kDefaultMaxLength);

    // Past the arguments every failure is the tool's ordinary result.
    std::string text;
    std::optional<std::string> failure;
    try {
        failure = host::python_failure([&] {
            py::module_ urllib_request = host::import("urllib.request");
            host::UrlopenResult r = host::urlopen_read(urllib_request, py::str(url), kTimeoutSeconds);
            const std::string content_type = host::response_header(r, "Content-Type");
            py::object decoded = host::decode_utf8_replace(r.body);
            if (content_type.empty() || content_type.find("html") != std::string::npos)
                text = html_to_text(decoded);
            else
                text = decoded.cast<std::string>();
        });
        if (!failure) text = cut(std::move(text), max_length);
    } catch (const std::exception& e) {
        return std::string("Error: ") + e.what();
    }
    if (failure) return "Error: " + *failure;
    if (text.empty()) return "(empty response)";
    return text;
}

}  // namespace quorvel
