#include "tools/glob_pattern.hpp"

#include <cstring>

namespace quorvel {

std::string glob_to_regex(std::string_view glob) {
    std::string out = "^";
    out.reserve(glob.size() * 2 + 2);
    const std::size_t n = glob.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = glob[i];
        if (c == '{') {
            out += '(';
            ++i;
            for (; i < n && glob[i] != '}'; ++i) {
                const char g = glob[i];
                if (g == ',') {
                    out += '|';
                } else {
                    if (std::strchr(".^$|()?*+{}[]\\", g) && g != '\0') out += '\\';
                    out += g;
                }
            }
            out += ')';  // also when the group runs to the end of the pattern
        } else if (c == '?') {
            out += "[^/\\\\]";
        } else if (c == '*') {
            if (i + 1 < n && glob[i + 1] == '*') {
                out += ".*";
                ++i;
                if (i + 1 < n && (glob[i + 1] == '/' || glob[i + 1] == '\\')) ++i;
            } else {
                out += "[^/\\\\]*";
            }
        } else {
            if (c != '\0' && std::strchr(".^$|()+{}[]\\", c)) out += '\\';
            out += c;
        }
    }
    out += '$';
    return out;
}

namespace {

// The bytes after the last wildcard or group, unless an unclosed "{" swallows them.
std::string literal_suffix(std::string_view glob) {
    std::size_t open = glob.rfind('{');
    if (open != std::string_view::npos && glob.find('}', open) == std::string_view::npos) return "";
    std::size_t cut = glob.find_last_of("*?}");
    if (cut == std::string_view::npos) return std::string(glob);
    std::string_view tail = glob.substr(cut + 1);
    // "**/" swallows its separator: the "/" is not required.
    if (!tail.empty() && (tail[0] == '/' || tail[0] == '\\') && cut >= 1 && glob[cut] == '*' && glob[cut - 1] == '*')
        tail.remove_prefix(1);
    return std::string(tail);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool ends_with_caseless(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    const char* p = s.data() + (s.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i)
        if (lower(p[i]) != lower(suffix[i])) return false;
    return true;
}

}  // namespace

bool GlobMatcher::compile(std::string_view glob) {
    suffix_ = literal_suffix(glob);
    // Only what follows the last separator is shared with the file name ("d/e.rs"
    // still requires a name ending in "e.rs", but never one ending in "d/e.rs").
    if (std::size_t slash = suffix_.rfind('/'); slash != std::string::npos) suffix_.erase(0, slash + 1);
    Regex::Options options;
    options.caseless = true;
    return regex_.compile(glob_to_regex(glob), options);
}

bool GlobMatcher::full(std::string_view s) {
    // The expression is anchored at both ends; a limit (impossible for translated
    // globs, which cannot nest repetitions) counts as no match.
    return regex_.search(s.data(), s.size()) == Regex::Status::match;
}

bool GlobMatcher::matches(std::string_view relative, std::string_view name) {
    if (!ends_with_caseless(name, suffix_)) return false;
    // Either target may match; the name is the cheaper test.
    return full(name) || full(relative);
}

}  // namespace quorvel
