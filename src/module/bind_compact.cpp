// Compact and Engine.maybe_compact.
#include "engine/errors.hpp"
#include "module/host.hpp"
#include "engine/reply.hpp"
#include "module/bindings.hpp"
#include "module/convert.hpp"

namespace quorvel {
namespace {

// Each element is converted and used in turn, so an element's type error surfaces before
// a later element is converted. The size is re-read and the element held on every round:
// converting an element may run its str(), which may change the list.
template <class Use>
void for_each_message(const py::list& messages, Use use) {
    for_each_item(messages, [&](py::handle item) {
        // `m` is a fresh copy for this round, so `use` may alter it or move from it without
        // touching the caller's list.
        json m = py_to_json(item);
        use(m);
    });
}

int estimate(const py::list& messages) {
    // The bytes of all messages are summed first and converted once, so rounding happens a single
    // time and not for each message. An empty list passes 0.
    std::uint64_t bytes = 0;
    for_each_message(messages, [&](json& m) { bytes += content_bytes(m); });
    return tokens_from_bytes(bytes);
}

// Writes the messages in list order between the fixed header and footer; an empty list leaves just
// those two.
std::string prompt(const py::list& messages) {
    std::string out(kCompactPromptHeader);
    for_each_message(messages, [&](json& m) { append_prompt_message(out, m); });
    out += kCompactPromptFooter;
    return out;
}

// Converts to a Python list so that maybe_compact can use the same estimate() and prompt() as the
// Compact methods.
py::list messages_of(const Engine& e) {
    py::list out(e.messages().size());
    std::size_t i = 0;
    for (const json& m : e.messages()) out[i++] = json_to_py(m);
    return out;
}

// The text of the first "text" block of a normalised reply, or "".
std::string first_text(const json& blocks) {
    // The search stops at the first text block even if it has no "text", which then counts as "".
    // Blocks without a type are passed over.
    for (const json& block : blocks) {
        if (block.value("type", std::string()) == "text") return block.value("text", std::string());
    }
    return std::string();
}

}  // namespace

// The methods take a Compact but read nothing from it: each result depends on the arguments alone.
void bind_compact(CompactClass& cls, EngineClass& engine) {
    cls.def(py::init<>())
        .def(
            "estimate_tokens", [](const Compact&, const py::list& messages) { return estimate(messages); },
            py::arg("messages"),
            "Rough token count: UTF-8 bytes of the text content (text blocks, string tool results) divided by 3")
        .def(
            "should_compact",
            [](const Compact&, const py::list& messages, int threshold) { return estimate(messages) >= threshold; },
            py::arg("messages"), py::arg("threshold") = kDefaultCompactThreshold,
            "Whether the compact threshold has been exceeded")
        .def(
            "make_prompt", [](const Compact&, const py::list& messages) { return to_py_str(prompt(messages)); },
            py::arg("messages"), "Return the compact request prompt string")
        .def(
            "parse_response",
            [](const Compact&, const std::string& response_text) { return to_py_str(parse_response(response_text)); },
            py::arg("response_text"), "Extract the <result> tag content from the compact model response")
        .def(
            "apply",
            [](const Compact&, const py::list&, std::string summary) {
                // The messages argument is not read and the caller's list stays as it is; the
                // result is a new list with the summary as its single message.
                py::list out;
                out.append(json_to_py(summary_message(std::move(summary))));
                return out;
            },
            py::arg("messages"), py::arg("summary"), "Return a new message list with messages replaced by the summary");

    engine.def(
        "maybe_compact",
        [](Engine& e, py::object model_fn, int threshold) {
            py::list messages = messages_of(e);
            // Compaction starts at the threshold itself, in line with should_compact: with 100, an
            // estimate of 99 is skipped and 100 goes ahead.
            if (estimate(messages) < threshold) return false;
            // The model gets one user message holding the whole conversation as text, not the
            // messages themselves.
            py::list request;
            request.append(json_to_py(message("user", prompt(messages))));
            py::object reply;
            // Only the model call is covered. An error in converting or reading its reply goes to
            // the caller.
            try {
                reply = model_fn(request);
            } catch (py::error_already_set& err) {
                // A failing model leaves the conversation as it was; Ctrl-C still reaches the caller.
                host::rethrow_if_interrupt(err);
                return false;
            }
            json blocks = normalise_reply(py_to_json(reply));
            std::string summary = parse_response(first_text(blocks));
            std::vector<json> compacted;
            compacted.push_back(summary_message(std::move(summary)));
            // The engine is changed last, so an exception in any earlier step leaves its messages
            // untouched.
            e.set_messages(std::move(compacted));
            return true;
        },
        py::arg("model_fn"), py::arg("threshold") = kDefaultCompactThreshold,
        "If estimated tokens exceed threshold, compact messages using model_fn.\n"
        "Returns True=compacted, False=skipped. model_fn: (messages) -> content");
}

}  // namespace quorvel
