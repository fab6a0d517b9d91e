#pragma once
// An opt-in sandbox for what the model asks the engine to do: the file tools open
// paths only beneath the allowed trees, and confined children (Bash, MCP stdio
// servers) run under resource limits, without network, and under Landlock rules.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sys/confine.hpp"
#include "sys/fd.hpp"

namespace quorvel::sys {

struct SandboxLimits {
    std::optional<std::uint64_t> processes, cpu_seconds, file_bytes, memory_bytes;
};

struct SandboxSpec {
    std::string root;
    std::vector<std::string> writable{"/tmp"};
    std::optional<std::vector<std::string>> readable;  // none: everything
    bool network = false;
    SandboxLimits limits;
    // Variables passed to confined children beyond the clean set; no value: the
    // host's, when it has one.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

// The host's variables a confined child starts with (LC_* is every LC_ variable).
extern const char* const kCleanEnvironment[];

class Sandbox {
public:
    // Every path must exist; std::invalid_argument names one that does not.
    explicit Sandbox(SandboxSpec spec);
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const SandboxSpec& spec() const { return spec_; }
    // What is in force, one line per part.
    std::string describe() const;
    // Regular files with more than one link beneath the root, counted by a walk that
    // stops after `max_entries` entries (nullopt then).
    std::optional<std::size_t> multiply_linked_files(std::size_t max_entries) const;
    bool reads_everything() const { return !spec_.readable; }

    // Opens `path` (relative to the working directory, or absolute) with open(2)
    // `flags`, resolved beneath a tree that allows `write` or reading. -1 with errno;
    // EXDEV means outside the sandbox. Where only some trees are readable, a regular
    // file with several hard links is not opened for reading (EXDEV): another of its
    // names may lie outside.
    int open(const std::string& path, bool write, int flags, mode_t mode = 0) const;
    // Opens the directory holding `path`'s last element (O_PATH) and sets `name` to
    // that element; with `create_missing`, missing directories are made on the way.
    int open_parent(const std::string& path, bool write, bool create_missing, std::string& name) const;

    // What a confined child does before exec, and why none can start here if so.
    const ChildPlan& child_plan() const { return plan_; }

private:
    struct Tree {
        std::string path;  // canonical, without a trailing slash (but "/")
        UniqueFd fd;
        bool write;
    };
    int open_in_trees(const std::string& abs, bool write, int flags, mode_t mode) const;
    int make_dirs(const Tree& tree, const std::string& relative) const;

    SandboxSpec spec_;
    std::vector<Tree> trees_;  // longest path first
    std::vector<std::string> canonical_writable_, canonical_readable_;
    UniqueFd landlock_, userns_, mntns_, netns_;
    int landlock_abi_ = 0;
    bool unix_by_landlock_ = false;
    std::vector<std::string> hidden_;  // terminals hidden in the mount namespace
    ChildPlan plan_;
};

}  // namespace quorvel::sys
