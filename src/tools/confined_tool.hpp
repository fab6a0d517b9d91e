#pragma once
// A native built-in tool that confines itself inside a sandbox and resolves relative
// paths against the engine's working directory: one body serves every call.
#include <string>

#include "engine/tool_base.hpp"

namespace quorvel {

class ConfinedTool : public ToolBase {
public:
    std::string call(const json& input) final { return run(input, {}); }
    std::string call_sandboxed(const json& input, const sys::Sandbox& sandbox) final { return run(input, {&sandbox, nullptr}); }
    std::string call_at(const json& input, const Place& at) final { return run(input, at); }
    bool native() const final { return true; }

protected:
    // Relative paths resolve against `at.cwd` (the process's working directory when it
    // is null); `at.sandbox` is null outside one.
    virtual std::string run(const json& input, const Place& at) = 0;
};

}  // namespace quorvel
