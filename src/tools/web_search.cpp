/*
 * Turns a query into a plain-text list of hits, from Brave when the host's environment holds
 * BRAVE_API_KEY and from DuckDuckGo otherwise. The arguments are read first, then the key, and the
 * presence of the key alone picks the service. Both searches go through current_host(), gather
 * their hits with add_block and turn a HostError into an error text; the Brave one also passes
 * whatever it returns through redact. The sandboxed entry point tests the network setting before
 * any of this.
 */
#include "tools/web_search.hpp"

#include <cstdio>
#include <optional>

#include "engine/args.hpp"
#include "engine/host.hpp"
#include "sys/sandbox.hpp"
#include "tools/sandbox_text.hpp"

namespace quorvel {
namespace {

constexpr int kTimeoutSeconds = 30;
constexpr int kDefaultNumResults = 10;
constexpr const char* kBraveUrl = "https://api.search.brave.com/res/v1/web/search";
constexpr const char* kDuckDuckGoUrl = "https://html.duckduckgo.com/html/";
constexpr const char* kBrowserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

// An empty field still leaves its line, so a hit keeps its shape: title T, no URL and summary S
// give "T", a blank line, "S" and "---".
void add_block(std::string& report, const std::string& title, const std::string& url, const std::string& summary) {
    report += title;
    report += '\n';
    report += url;
    report += '\n';
    report += summary;
    report += "\n---\n";
}

// Empty means that no hit was added, since add_block writes its separators even for a hit with
// empty fields.
std::string or_no_results(std::string report) { return report.empty() ? "(no results)" : report; }

// The body of a bytes repr as the interpreter writes it (no b prefix, no quotes),
// with or without the single quote escaped: the form a header value takes inside
// the opener's "Invalid header value" message.
std::string bytes_repr_body(const std::string& s, bool escape_quote) {
    std::string out;
    // Taken as unsigned so that a byte such as 0xC3 meets the c >= 0x7f test and prints as \xc3; a
    // negative char would widen to ffffffc3 in the format below.
    for (unsigned char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '\'' && escape_quote) out += "\\'";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 || c >= 0x7f) {
            // Backslash, x, two hex digits and the closing NUL fill exactly five bytes.
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else out += static_cast<char>(c);
    }
    return out;
}

void replace_all(std::string& text, const std::string& needle, const std::string& with) {
    // An empty needle matches at every position, so without this return the loop would insert text
    // without end.
    if (needle.empty()) return;
    // The search resumes after the inserted text, so a replacement that itself contains the needle
    // is not matched again.
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + with.size()))
        text.replace(at, needle.size(), with);
}

// The API key never appears in what the tool returns, whether the opener quotes it
// in an error message or the service echoes it back.
std::string redact(std::string text, const std::string& key) {
    const std::string mask = "[redacted]";
    replace_all(text, key, mask);
    // Both spellings are sought because a quote may stand bare or escaped: the key a'b is looked
    // for as a'b and as a\'b.
    replace_all(text, bytes_repr_body(key, false), mask);
    replace_all(text, bytes_repr_body(key, true), mask);
    return text;
}

std::string brave_search(const std::string& query, int num_results, const std::string& key) {
    std::string report;
    try {
        const HeaderList headers = {{"X-Subscription-Token", key}, {"Accept", "application/json"}};
        for (const SearchHit& hit : current_host().brave_search(kBraveUrl, query, num_results, headers, kTimeoutSeconds))
            add_block(report, hit.title, hit.url, hit.summary);
    } catch (const HostError& e) {
        // Only a HostError becomes a result; any other exception passes on to the caller.
        return redact(std::string("Error (Brave): ") + e.what(), key);
    }
    // Masking runs on the joined report, so titles, URLs and summaries are covered in one go.
    return redact(or_no_results(std::move(report)), key);
}

std::string duckduckgo_search(const std::string& query, int num_results) {
    std::string report;
    try {
        const HeaderList headers = {{"User-Agent", kBrowserAgent}, {"Accept-Language", "en-US,en;q=0.9"}};
        for (const SearchHit& hit :
             current_host().duckduckgo_search(kDuckDuckGoUrl, query, num_results, headers, kTimeoutSeconds)) {
            // A hit with neither title nor URL is dropped even if it has a summary; when all are
            // dropped, the report ends up as "(no results)".
            if (hit.title.empty() && hit.url.empty()) continue;
            add_block(report, hit.title, hit.url, hit.summary);
        }
    } catch (const HostError& e) {
        return std::string("Error (DuckDuckGo): ") + e.what();
    }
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
    // Read outside the try block, so whatever these calls throw reaches the caller instead of
    // becoming an "Error:" text.
    const std::string query = args::required_string(input, "query");
    const int num_results = args::optional_int(input, "num_results", kDefaultNumResults);

    std::optional<std::string> key;
    try {
        key = current_host().environ_get("BRAVE_API_KEY");
    } catch (const HostError& e) {
        // A failed lookup ends the call; it is not treated as an absent key, so DuckDuckGo is not
        // tried.
        return std::string("Error: ") + e.what();
    }
    // This tests presence, not content: a key that is held but empty still goes to Brave.
    if (!key) return duckduckgo_search(query, num_results);
    return brave_search(query, num_results, *key);  // a Brave failure never falls back
}

// These run inside this process, where no namespace reaches: a sandbox without
// network refuses them instead.
std::string WebSearchTool::call_sandboxed(const json& input, const sys::Sandbox& sandbox) {
    if (!sandbox.spec().network) return kNetworkOffInSandbox;
    return call(input);
}

}  // namespace quorvel
