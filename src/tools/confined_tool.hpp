#pragma once
// A native built-in tool that confines itself inside a sandbox: one body serves the
// plain call and the sandboxed one.
#include <optional>
#include <string>

#include "engine/tool_base.hpp"

namespace quorvel {

class ConfinedTool : public ToolBase {
public:
    std::string call(const json& input) final { return run(input, nullptr); }
    std::string call_sandboxed(const json& input, const sys::Sandbox& sandbox) final { return run(input, &sandbox); }
    bool native() const final { return true; }

protected:
    // For a tool that writes the file its `file_path` names (Write, Edit).
    static std::optional<std::string> file_path_of(const json& input) {
        if (!input.is_object()) return std::nullopt;
        auto found = input.find("file_path");
        if (found == input.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    }
    // `sandbox` is null outside one.
    virtual std::string run(const json& input, const sys::Sandbox* sandbox) = 0;
};

}  // namespace quorvel
