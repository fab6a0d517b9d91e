#pragma once
#include <memory>
#include <string>

#include "engine/json.hpp"
#include "engine/result_cap.hpp"
#include "engine/tool.hpp"

namespace quorvel {

// The interface of a tool object: the built-in tools derive from it natively,
// developers derive from it in Python.
class ToolBase {
public:
    virtual ~ToolBase() = default;
    virtual std::string name() = 0;
    virtual std::string description() = 0;
    virtual json input_schema() = 0;
    // Runs the tool on the model's input; the text becomes the tool_result content.
    // An expected failure is an ordinary result beginning "Error: "; a thrown error
    // is wrapped by the adapter.
    virtual std::string call(const json& input) = 0;
    // True for a native tool whose call never reaches the host (see Tool::native).
    virtual bool native() const { return false; }
    // The same inside a sandbox. The built-in tools confine themselves; any other
    // tool's code runs as it is.
    virtual std::string call_sandboxed(const json& input, const sys::Sandbox&) { return call(input); }
    // Either of the above, where the engine runs it: the built-in tools also resolve
    // relative paths against the place's working directory; any other tool's code runs
    // as it is.
    virtual std::string call_at(const json& input, const Place& at) {
        return at.sandbox ? call_sandboxed(input, *at.sandbox) : call(input);
    }
    // The same, producing the text into `out`, which keeps only what the engine's cap
    // allows. A tool whose output can be huge overrides it to stay small as it reads.
    virtual void call_capped(const json& input, CappedText& out, const Place& at) { out.add(call_at(input, at)); }

    void set_description(std::string desc) { description_override = std::move(desc); }
    std::string effective_description() {
        return description_override.empty() ? description() : description_override;
    }
    // name(), then the description, then input_schema(), in this order.
    json schema() {
        json out = json::object();
        out["name"] = name();
        out["description"] = effective_description();
        out["input_schema"] = input_schema();
        return out;
    }

    std::string description_override;
};

// A built-in or contrib tool object as a Tool: a raised error becomes an error result
// with the kind's prefix ("Error: ", "Error (contrib): ").
class ObjectTool final : public Tool {
public:
    ObjectTool(ToolKind kind, std::shared_ptr<ToolBase> object) : kind_(kind), object_(std::move(object)) {}
    ToolKind kind() const override { return kind_; }
    std::string name() override { return object_->name(); }
    json schema() override { return object_->schema(); }
    std::optional<ToolOutcome> invoke(const ToolCall& call) override;
    ToolBase* object() override { return object_.get(); }
    bool native() override { return object_->native(); }

private:
    ToolKind kind_;
    std::shared_ptr<ToolBase> object_;
};

}  // namespace quorvel
