#pragma once
// Glob patterns as the file tools understand them: translated once into an anchored
// regular expression and matched, ignoring ASCII case, against a file's path relative
// to the walked root and then against its file name.
#include <string>
#include <string_view>

#include "tools/regex.hpp"

namespace quorvel {

// "*" any run without a separator, "**" any run (a following "/" is consumed too),
// "?" one character but a separator, "{a,b}" alternatives whose contents are literal.
// Every other byte is literal, "[" and "]" included.
std::string glob_to_regex(std::string_view glob);

class GlobMatcher {
public:
    // False with the library's error text when the translated expression does not compile.
    bool compile(std::string_view glob);
    const std::string& error() const { return regex_.error(); }

    // The whole relative path (elements joined by "/") or else the whole file name.
    bool matches(std::string_view relative, std::string_view name);

private:
    bool full(std::string_view s);
    Regex regex_;
    // The literal text every match ends with: the file name and the relative path
    // share their last bytes, so a name without it rules out both at once.
    std::string suffix_;
};

}  // namespace quorvel
