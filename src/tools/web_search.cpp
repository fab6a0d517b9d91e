#include "tools/web_search.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "engine/args.hpp"
#include "engine/host.hpp"

namespace quorvel {
namespace {

namespace py = pybind11;

constexpr int kTimeoutSeconds = 30;
constexpr int kDefaultNumResults = 10;
constexpr const char* kBraveUrl = "https://api.search.brave.com/res/v1/web/search";
constexpr const char* kDuckDuckGoUrl = "https://html.duckduckgo.com/html/";
constexpr const char* kBrowserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

void add_block(std::string& report, const std::string& title, const std::string& url, const std::string& summary) {
    report += title;
    report += '\n';
    report += url;
    report += '\n';
    report += summary;
    report += "\n---\n";
}

std::string or_no_results(std::string report) { return report.empty() ? "(no results)" : report; }

// The body of a bytes repr as the interpreter writes it (no b prefix, no quotes),
// with or without the single quote escaped: the form a header value takes inside
// the opener's "Invalid header value" message.
std::string bytes_repr_body(const std::string& s, bool escape_quote) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '\'' && escape_quote) out += "\\'";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 || c >= 0x7f) {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else out += static_cast<char>(c);
    }
    return out;
}

void replace_all(std::string& text, const std::string& needle, const std::string& with) {
    if (needle.empty()) return;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + with.size()))
        text.replace(at, needle.size(), with);
}

// The API key never appears in what the tool returns, whether the opener quotes it
// in an error message or the service echoes it back.
std::string redact(std::string text, const std::string& key) {
    const std::string mask = "[redacted]";
    replace_all(text, key, mask);
    replace_all(text, bytes_repr_body(key, false), mask);
    replace_all(text, bytes_repr_body(key, true), mask);
    return text;
}

std::string brave_search(const std::string& query, int num_results, const std::string& key) {
    std::string report;
    std::optional<std::string> failure = host::python_failure([&] {
        py::module_ urllib_request = host::import("urllib.request");
        py::module_ urllib_parse = host::import("urllib.parse");
        py::module_ json_module = host::import("json");
        const std::string quoted = urllib_parse.attr("quote")(query).cast<std::string>();
        const std::string url = std::string(kBraveUrl) + "?q=" + quoted + "&count=" + std::to_string(num_results);
        py::object request = host::http_request(urllib_request, url,
                                                {{"X-Subscription-Token", key}, {"Accept", "application/json"}});
        host::UrlopenResult r = host::urlopen_read(urllib_request, request, kTimeoutSeconds);
        py::object data = json_module.attr("loads")(host::decode_utf8_replace(r.body));
        py::object results = data.attr("get")("web", py::dict()).attr("get")("results", py::list());
        if (num_results <= 0) return;
        int taken = 0;
        for (py::handle item : results) {
            // A field that is not text (a null title) is a conversion error, not a
            // Python exception: it leaves the tool.
            const std::string title = item.attr("get")("title", "").cast<std::string>();
            const std::string link = item.attr("get")("url", "").cast<std::string>();
            const std::string description = item.attr("get")("description", "").cast<std::string>();
            add_block(report, title, link, description);
            if (++taken >= num_results) break;
        }
    });
    if (failure) return redact("Error (Brave): " + *failure, key);
    return redact(or_no_results(std::move(report)), key);
}

std::string duckduckgo_search(const std::string& query, int num_results) {
    std::string report;
    std::optional<std::string> failure = host::python_failure([&] {
        py::module_ urllib_request = host::import("urllib.request");
        py::module_ urllib_parse = host::import("urllib.parse");
        py::module_ re = host::import("re");
        const std::string quoted = urllib_parse.attr("quote_plus")(query).cast<std::string>();
        const std::string url = std::string(kDuckDuckGoUrl) + "?q=" + quoted;
        py::object request = host::http_request(urllib_request, url,
                                                {{"User-Agent", kBrowserAgent}, {"Accept-Language", "en-US,en;q=0.9"}});
        host::UrlopenResult r = host::urlopen_read(urllib_request, request, kTimeoutSeconds);
        py::object page = host::decode_utf8_replace(r.body);

        py::object findall = re.attr("findall");
        auto texts = [&](const char* pattern) {
            std::vector<std::string> found;
            for (py::handle s : findall(pattern, page)) found.push_back(s.cast<std::string>());
            return found;
        };
        const std::vector<std::string> titles = texts("class=\"result__a\"[^>]*>([\\s\\S]*?)</a>");
        const std::vector<std::string> urls = texts("class=\"result__url\"[^>]*>\\s*([\\s\\S]*?)</(?:span|a)>");
        const std::vector<std::string> snippets = texts("class=\"result__snippet\"[^>]*>([\\s\\S]*?)</(?:span|a)>");

        // Every tag becomes one space and only the outer white space goes; entities stay.
        py::object tag = re.attr("compile")("<[^>]+>");
        auto clean = [&](const std::string& s) {
            return tag.attr("sub")(" ", s).attr("strip")().cast<std::string>();
        };
        const long long n = std::min<long long>(num_results, static_cast<long long>(titles.size()));
        for (long long i = 0; i < n; ++i) {
            const auto at = static_cast<std::size_t>(i);
            const std::string title = clean(titles[at]);
            const std::string link = at < urls.size() ? clean(urls[at]) : std::string();
            const std::string summary = at < snippets.size() ? clean(snippets[at]) : std::string();
            if (title.empty() && link.empty()) continue;
            add_block(report, title, link, summary);
        }
    });
    if (failure) return "Error (DuckDuckGo): " + *failure;
    return or_no_results(std::move(report));
}

}  // namespace

std::string WebSearchTool::description() {
    return "Searches the web and returns a list of results (title/URL/summary).\n"
           "Uses the Brave Search API if the BRAVE_API_KEY environment variable is set, otherwise falls back to "
           "DuckDuckGo.";
}

json WebSearchTool::input_schema() {
    return json{{"type", "object"},
                {"properties",
                 {{"query", {{"type", "string"}, {"description", "Search query"}}},
                  {"num_results",
                   {{"type", "integer"},
                    {"description", "Number of results to return (default 10)"},
                    {"default", kDefaultNumResults}}}}},
                {"required", json::array({"query"})}};
}

std::string WebSearchTool::call(const json& input) {
    const std::string query = args::required_string(input, "query");
    const int num_results = args::optional_int(input, "num_results", kDefaultNumResults);

    std::optional<std::string> key;
    if (auto failure = host::python_failure([&] { key = host::environ_get("BRAVE_API_KEY"); }))
        return "Error: " + *failure;
    if (!key) return duckduckgo_search(query, num_results);
    return brave_search(query, num_results, *key);  // a Brave failure never falls back
}

}  // namespace quorvel
