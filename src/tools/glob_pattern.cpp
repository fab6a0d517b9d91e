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

bool GlobMatcher::compile(std::string_view glob) {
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
    return full(relative) || full(name);
}

}  // namespace quorvel
