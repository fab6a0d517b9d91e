#include "tools/web_fetch.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <tuple>
#include <utility>

#include "engine/args.hpp"
#include "engine/host.hpp"
#include "sys/sandbox.hpp"
#include "tools/sandbox_text.hpp"

namespace quorvel {
namespace {

constexpr int kTimeoutSeconds = 30;
constexpr int kDefaultMaxLength = 20000;
// The body read: kMaxBody, or four bytes per character asked for, never past the ceiling.
constexpr std::size_t kMaxBody = std::size_t{10} << 20;
constexpr std::size_t kMaxBodyCeiling = std::size_t{256} << 20;

// ASCII case-insensitive search for `word` in `s` from `from`; npos when absent.
std::size_t find_nocase(std::string_view s, std::string_view word, std::size_t from) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = s.find('<', from); i != std::string_view::npos; i = s.find('<', i + 1)) {
        if (s.size() - i < word.size()) return std::string_view::npos;
        std::size_t k = 1;
        while (k < word.size() && lower(s[i + k]) == word[k]) ++k;
        if (k == word.size()) return i;
    }
    return std::string_view::npos;
}

// The nearer of two words' next occurrences, with its length; npos when neither is there.
std::pair<std::size_t, std::size_t> find_either(std::string_view s, std::string_view a, std::string_view b,
                                                std::size_t from) {
    std::size_t x = find_nocase(s, a, from), y = find_nocase(s, b, from);
    return x <= y ? std::pair{x, a.size()} : std::pair{y, b.size()};
}

// Script and style elements (with their content, up to the first closing tag of
// either kind) become a space, then so does every other tag. One pass each: once no
// closing tag (or no '>') is left, no later opening one can match either.
std::string strip_tags(std::string_view in) {
    std::string blocks;
    std::size_t pos = 0;
    for (;;) {
        auto [open, open_len] = find_either(in, "<script", "<style", pos);
        std::size_t close = std::string_view::npos, close_len = 0;
        if (open != std::string_view::npos)
            std::tie(close, close_len) = find_either(in, "</script>", "</style>", open + open_len);
        if (close == std::string_view::npos) break;
        blocks.append(in.substr(pos, open - pos)).push_back(' ');
        pos = close + close_len;
    }
    blocks.append(in.substr(pos));

    std::string out;
    out.reserve(blocks.size());
    pos = 0;
    for (std::size_t lt = blocks.find('<'); lt != std::string::npos; lt = blocks.find('<', lt + 1)) {
        std::size_t gt = blocks.find('>', lt + 1);
        if (gt == std::string::npos) break;
        if (gt == lt + 1) continue;  // "<>" is no tag
        out.append(blocks, pos, lt - pos).push_back(' ');
        pos = gt + 1;
        lt = gt;
    }
    out.append(blocks, pos);
    return out;
}

// The scheme a URL names ("" when the text has none): letters, then letters, digits,
// '+', '-' or '.', then ':'.
std::string url_scheme(const std::string& url) {
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (url.empty() || !alpha(url[0])) return {};
    for (std::size_t i = 1; i < url.size(); ++i) {
        char c = url[i];
        if (c == ':') return url.substr(0, i);
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
    }
    return {};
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

    std::string scheme = url_scheme(url);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!scheme.empty() && scheme != "http" && scheme != "https") return "Error: Unsupported URL scheme: " + scheme;
    // Enough body for the text asked for, within a hard ceiling.
    const std::size_t max_body = std::min<std::size_t>(
        kMaxBodyCeiling, std::max<std::size_t>(kMaxBody, 4 * static_cast<std::size_t>(std::max(max_length, 0))));

    // Past the arguments every failure is the tool's ordinary result.
    std::string text;
    bool page_cut = false;
    try {
        WebPage page = current_host().fetch_page(url, kTimeoutSeconds, max_body);
        if (page.timed_out)
            return "Error: Fetch timed out after " + std::to_string(kTimeoutSeconds) + " seconds: " + url;
        page_cut = page.cut;
        // Tags go first, entities are decoded after, then white space is collapsed.
        if (page.content_type.empty() || page.content_type.find("html") != std::string::npos)
            text = current_host().unescape_html(strip_tags(page.text));
        else
            text = std::move(page.text);
        text = cut(std::move(text), max_length);
    } catch (const std::exception& e) {
        return std::string("Error: ") + e.what();
    }
    if (page_cut) text += "\n\n[...page cut: stopped reading after " + std::to_string(max_body) + " bytes]";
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
