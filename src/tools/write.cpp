/*
 * Writes a string over a file, making missing parent directories first. The path is checked, then
 * the directories are made, through the sandbox when there is one and through std::filesystem
 * otherwise, and last a FileReplacer opens, writes and commits. Each step that fails returns its
 * error text at once, so the target is not opened after a failed directory step.
 */
#include "tools/write.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "engine/args.hpp"
#include "sys/sandbox.hpp"
#include "sys/workdir.hpp"
#include "tools/file_io.hpp"
#include "tools/sandbox_text.hpp"

namespace quorvel {

std::string WriteTool::description() {
    return "Creates or overwrites a file. Intermediate directories are created automatically.\n"
           "If the file already exists it is completely overwritten.";
}

json WriteTool::input_schema() {
    json props = json::object();
    props["file_path"] = {{"type", "string"}, {"description", "Path to the file to write"}};
    props["content"] = {{"type", "string"}, {"description", "Content to write to the file"}};
    return {{"type", "object"}, {"properties", props}, {"required", json::array({"file_path", "content"})}};
}

std::string WriteTool::run(const json& input, const Place& at) {
    const sys::Sandbox* sandbox = at.sandbox;
    std::string file_path = args::required_string(input, "file_path");
    std::string content = args::required_string(input, "content");

    // A NUL byte would cut the path short and name another file.
    if (file_path.find('\0') != std::string::npos) return "Error: Cannot open for writing: " + file_path;

    std::filesystem::path parent = std::filesystem::path(file_path).parent_path();
    if (sandbox) {
        // The missing directories are made beneath a writable tree, or not at all.
        std::string name;
        // Only the directories are wanted, so the descriptor is closed at once. On failure errno
        // picks the answer: EXDEV is reported as outside the sandbox, EISDIR falls through to the
        // open below, and the rest become a directory error.
        int dir = sandbox->open_parent(sys::at_cwd(at.cwd, file_path), true, true, name);
        if (dir >= 0) {
            ::close(dir);
        } else if (errno == EXDEV) {
            return outside_sandbox(file_path);
        } else if (errno != EISDIR) {
            return "Error: Cannot create directory: " + std::generic_category().message(errno);
        }
    } else if (!parent.empty()) {
        std::error_code ec;
        // This overload reports through ec instead of throwing, and directories that already exist
        // are no error.
        std::filesystem::create_directories(sys::at_cwd(at.cwd, parent.string()), ec);
        if (ec) return "Error: Cannot create directory: " + ec.message();
    }

    fileio::FileReplacer out;
    if (!out.open(file_path, at))
        return out.outside_sandbox() ? outside_sandbox(file_path) : "Error: Cannot open for writing: " + file_path;
    out.write(content);
    // The outcome is known only from commit, so the OK text has to come after it.
    if (!out.commit()) return "Error: Write failed for: " + file_path;
    return "OK: Written " + std::to_string(content.size()) + " bytes to " + file_path;
}

}  // namespace quorvel
