#include "tools/web_fetch.hpp"

#include "engine/args.hpp"
#include "engine/host.hpp"
#include "sys/sandbox.hpp"
#include "tools/sandbox_text.hpp"

namespace quorvel {
namespace {

constexpr int kTimeoutSeconds = 30;
constexpr int kDefaultMaxLength = 20000;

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
    try {
        WebPage page = current_host().fetch_page(url, kTimeoutSeconds);
        if (page.content_type.empty() || page.content_type.find("html") != std::string::npos)
            text = current_host().html_to_text(page.text);
        else
            text = std::move(page.text);
        text = cut(std::move(text), max_length);
    } catch (const std::exception& e) {
        return std::string("Error: ") + e.what();
    }
    if (text.empty()) return "(empty response)";
    return text;
}

// These run inside this process, where no namespace reaches: a sandbox without
// network refuses them instead.
std::string WebFetchTool::call_sandboxed(const json& input, const sys::Sandbox& sandbox) {
    if (!sandbox.spec().network) return kNetworkOffInSandbox;
    return call(input);
}

}  // namespace quorvel
