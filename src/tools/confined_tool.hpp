#pragma once
// A native built-in tool that confines itself inside a sandbox: one body serves the
// plain call and the sandboxed one.
#include <string>

#include "engine/tool_base.hpp"

namespace quorvel {

class ConfinedTool : public ToolBase {
public:
    std::string call(const json& input) final { return run(input, nullptr); }
    std::string call_sandboxed(const json& input, const sys::Sandbox& sandbox) final { return run(input, &sandbox); }
    bool native() const final { return true; }

protected:
    // `sandbox` is null outside one.
    virtual std::string run(const json& input, const sys::Sandbox* sandbox) = 0;
};

}  // namespace quorvel
