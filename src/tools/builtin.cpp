/*
 * Builds the built-in tools in either of two description styles. make_builtin_tools() calls add()
 * once per tool class, and add() creates either the class itself or Concise wrapped around it.
 * Since Concise derives from the tool and overrides description() alone, name, schema and
 * behaviour are the same in both styles. tool_style() turns a style's name into the enum value
 * that make_builtin_tools() takes.
 */
#include "tools/builtin.hpp"

#include "tools/bash.hpp"
#include "tools/edit.hpp"
#include "tools/glob.hpp"
#include "tools/grep.hpp"
#include "tools/read.hpp"
#include "tools/web_fetch.hpp"
#include "tools/web_search.hpp"
#include "tools/write.hpp"

namespace quorvel {
namespace {

// A built-in tool with a short description: everything else is the tool's own.
template <class T>
class Concise final : public T {
public:
    explicit Concise(const char* text) : text_(text) {}
    std::string description() override { return text_; }

private:
    // Only the pointer is kept, so the text must outlive the tool; the string literals passed
    // below do.
    const char* text_;
};

// T cannot be deduced from the arguments, so each call names it. It must be default-constructible
// and not final; `concise` goes unused in the full style.
template <class T>
void add(std::vector<std::unique_ptr<ToolBase>>& tools, ToolStyle style, const char* concise) {
    if (style == ToolStyle::concise)
        tools.push_back(std::make_unique<Concise<T>>(concise));
    else
        tools.push_back(std::make_unique<T>());
}

}  // namespace

// The match is exact and case-sensitive: "Full" or an empty name gives nullopt.
std::optional<ToolStyle> tool_style(std::string_view name) {
    if (name == "full") return ToolStyle::full;
    if (name == "concise") return ToolStyle::concise;
    return std::nullopt;
}

// The concise texts keep what a model needs to call each tool well: what it returns,
// the defaults that shape the result, and the rules that make a call fail.
std::vector<std::unique_ptr<ToolBase>> make_builtin_tools(ToolStyle style) {
    std::vector<std::unique_ptr<ToolBase>> tools;
    add<ReadTool>(tools, style,
                  "Reads a file; returns its lines as \"N<tab>text\". offset (0-based) and limit (default 2000) "
                  "pick the lines; a cut read says where to continue.");
    add<WriteTool>(tools, style, "Creates or overwrites a file with content, making missing parent directories.");
    add<EditTool>(tools, style,
                  "Replaces old_string with new_string in a file. old_string must match exactly (Read output minus "
                  "the line-number prefix) and be unique unless replace_all is true.");
    // The default of 120000 also stands in BashTool's input schema and in run_command(); change
    // all three together.
    add<BashTool>(tools, style,
                  "Runs a command via /bin/sh -c; returns stdout+stderr and a non-zero exit code. timeout in ms "
                  "(default 120000, 0 = none).");
    add<GrepTool>(tools, style,
                  "Regex search (PCRE2) of file contents; prefer it to grep/rg in Bash. Filter by glob or type. "
                  "output_mode: files_with_matches (default), content (-A/-B/-C context) or count. multiline: true "
                  "lets a match span lines.");
    add<GlobTool>(tools, style,
                  "Finds files whose paths match a glob (e.g. \"**/*.py\") under path (default \".\"), newest "
                  "first.");
    add<WebFetchTool>(tools, style, "Fetches a URL and returns it as text (HTML tags stripped); 30 s timeout.");
    add<WebSearchTool>(tools, style, "Searches the web; returns results with title, URL and summary.");
    return tools;
}

}  // namespace quorvel
