/*
 * Replaces an exact string in a file, once or throughout. run() reads the whole file into memory,
 * finds the first match and, unless replace_all is set, refuses when a second one exists. Only
 * after these checks does it open a FileReplacer, stream unchanged stretches and replacements to
 * it in file order, and commit. Failures the code detects itself come back as text starting with
 * "Error:".
 */
#include "tools/edit.hpp"

#include <cstring>
#include <string_view>

#include "engine/args.hpp"
#include "tools/file_io.hpp"
#include "tools/sandbox_text.hpp"

namespace quorvel {
namespace {

// Position of the first occurrence of `needle` at or after `from`, or npos.
std::size_t find_bytes(std::string_view hay, std::string_view needle, std::size_t from) {
    // The first test keeps the subtraction in the second from wrapping around. With 5 bytes of
    // hay, from = 3 and a 3-byte needle, 3 > 2 gives npos.
    if (from > hay.size() || needle.size() > hay.size() - from) return std::string_view::npos;
    const char* base = hay.data();
    // The needle must not be empty, which run() ensures. Both searches work on lengths, so NUL
    // bytes in the file do not end them early.
    const void* hit = needle.size() == 1 ? std::memchr(base + from, needle[0], hay.size() - from)
                                         : ::memmem(base + from, hay.size() - from, needle.data(), needle.size());
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - base) : std::string_view::npos;
}

}  // namespace

std::string EditTool::description() {
    return "Performs exact string replacements in files.\n"
           "\n"
           "Usage:\n"
           "- You must use your `Read` tool at least once in the conversation before editing. This tool will error if "
           "you attempt an edit without reading the file.\n"
           "- When editing text from Read tool output, ensure you preserve the exact indentation (tabs/spaces) as it "
           "appears AFTER the line number prefix. The line number prefix format is: line number + tab. Everything "
           "after that is the actual file content to match. Never include any part of the line number prefix in the "
           "old_string or new_string.\n"
           "- ALWAYS prefer editing existing files in the codebase. NEVER write new files unless explicitly "
           "required.\n"
           "- Only use emojis if the user explicitly requests it. Avoid adding emojis to files unless asked.\n"
           "- The edit will FAIL if `old_string` is not unique in the file. Either provide a larger string with more "
           "surrounding context to make it unique or use `replace_all` to change every instance of `old_string`.\n"
           "- Use `replace_all` for replacing and renaming strings across the file. This parameter is useful if you "
           "want to rename a variable for instance.";
}

json EditTool::input_schema() {
    json props = json::object();
    props["file_path"] = {{"type", "string"}, {"description", "Path to the file to modify"}};
    props["old_string"] = {{"type", "string"}, {"description", "Original string to replace (must match exactly)"}};
    props["new_string"] = {{"type", "string"}, {"description", "Replacement string"}};
    props["replace_all"] = {
        {"type", "boolean"}, {"description", "Whether to replace all occurrences (default false)"}, {"default", false}};
    return {{"type", "object"},
            {"properties", props},
            {"required", json::array({"file_path", "old_string", "new_string"})}};
}

std::string EditTool::run(const json& input, const Place& at) {
    std::string file_path = args::required_string(input, "file_path");
    std::string old_string = args::required_string(input, "old_string");
    std::string new_string = args::required_string(input, "new_string");
    // This fallback repeats the default given in input_schema(); keep the two equal.
    bool replace_all = args::optional_bool(input, "replace_all", false);

    fileio::Bytes file;
    switch (fileio::read_file(file_path, file, at)) {
        case fileio::ReadStatus::ok: break;
        case fileio::ReadStatus::cannot_open: return "Error: Cannot open file: " + file_path;
        case fileio::ReadStatus::not_regular: return "Error: Not a regular file: " + file_path;
        case fileio::ReadStatus::outside_sandbox: return outside_sandbox(file_path);
    }
    // An empty needle would match without moving `pos` forward, so the replace_all loop below
    // would never end.
    if (old_string.empty()) return "Error: old_string must not be empty";

    // A view into `file`, not a copy: `file` must stay alive and unchanged until the last write
    // below.
    const std::string_view content = file.view();
    const std::size_t first = find_bytes(content, old_string, 0);
    if (first == std::string_view::npos) return "Error: old_string not found in " + file_path;
    // Searching from first + 1 rather than past the match also catches overlapping ones: "aa" in
    // "aaa" matches at 0 and 1, so the edit is refused. With replace_all the same text gets one
    // replacement, as the loop resumes after each match.
    if (!replace_all && find_bytes(content, old_string, first + 1) != std::string_view::npos) {
        return "Error: old_string appears multiple times. Provide more surrounding context to make it unique, or "
               "set replace_all=true.";
    }

    // The new content is streamed to the replacement file: the unchanged stretches
    // straight from the buffer read above, so no second copy of the file is built.
    fileio::FileReplacer out;
    if (!out.open(file_path, at))
        return out.outside_sandbox() ? outside_sandbox(file_path) : "Error: Cannot write file: " + file_path;
    std::size_t count = 0;
    std::size_t pos = 0;
    // For "a-b-c" with "-" replaced by "+", the hits are 1 and 3: the loop writes "a", "+", "b",
    // "+", leaves pos at 4 and count at 2, and the tail "c" follows. The search runs over the old
    // content, so a new_string that contains old_string is not matched again. Without replace_all
    // the loop ends after one pass.
    for (std::size_t hit = first; hit != std::string_view::npos;
         hit = replace_all ? find_bytes(content, old_string, pos) : std::string_view::npos) {
        out.write(content.substr(pos, hit - pos));
        out.write(new_string);
        pos = hit + old_string.size();
        ++count;
    }
    // `pos` is at most content.size(), so substr() cannot throw; the tail is empty when the last
    // match ends the file.
    out.write(content.substr(pos));
    // write() returns nothing: a failed write is remembered in the replacer and shows up here, so
    // this result must be checked before success is reported.
    if (!out.commit()) return "Error: Write failed for: " + file_path;
    return "OK: Replaced " + std::to_string(count) + " occurrence(s) in " + file_path;
}

}  // namespace quorvel
