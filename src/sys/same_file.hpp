#pragma once
// Which file a path names, so that two spellings of one file can be told to be one.
#include <optional>
#include <string>

namespace quorvel::sys {

// A key equal for every path (relative to the working directory, or absolute) that
// names the same file: an existing file's device and inode, whatever links, "..",
// hard links or bind mounts lead to it; for a file yet to be made (also behind a
// dangling symbolic link), the deepest existing directory on its way, resolved the same
// way, and the rest of the path as the kernel would walk it once the missing
// directories exist. Nothing for an empty path, one holding a NUL byte, a loop of
// links, or a working directory that cannot be found.
std::optional<std::string> file_identity(const std::string& path);

}  // namespace quorvel::sys
