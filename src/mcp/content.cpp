#include "mcp/content.hpp"

#include <cstdint>

#include "engine/format.hpp"

namespace quorvel {
namespace {

std::string string_member(const json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The size of base64 data once decoded; white space and padding do not count.
std::uint64_t decoded_size(const std::string& data) {
    std::uint64_t symbols = 0;
    for (unsigned char c : data)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
            c == '-' || c == '_')
            ++symbols;
    return symbols / 4 * 3 + (symbols % 4 == 0 ? 0 : symbols % 4 - 1);
}

// "image/png, 1,398 bytes", or the size alone when no media type is given.
std::string binary_text(const json& object, const char* data_key) {
    std::string mime = string_member(object, "mimeType");
    std::uint64_t size = decoded_size(string_member(object, data_key));
    return (mime.empty() ? "" : mime + ", ") + with_thousands(size) + (size == 1 ? " byte" : " bytes");
}

// A block the server marked for the user's eyes only (annotations.audience names the
// user and not the assistant).
bool for_user_only(const json& block) {
    if (!block.is_object()) return false;
    auto annotations = block.find("annotations");
    if (annotations == block.end() || !annotations->is_object()) return false;
    auto audience = annotations->find("audience");
    if (audience == annotations->end() || !audience->is_array()) return false;
    bool user = false;
    for (const json& who : *audience) {
        if (who == "assistant") return false;
        if (who == "user") user = true;
    }
    return user;
}

}  // namespace

std::string mcp_result_text(const json& result) {
    if (!result.is_object()) return result.dump();
    std::string out;
    bool has_text = false;
    bool only_text = true;  // no block of another kind (an image, a resource)
    bool after_line = false;  // the last piece was a line of its own
    auto add_line = [&](const std::string& line) {
        if (!out.empty() && out.back() != '\n') out += '\n';
        out += line;
        after_line = true;
    };
    auto add_text = [&](const std::string& text) {
        if (text.empty()) return;
        if (after_line && out.back() != '\n') out += '\n';
        out += text;
        after_line = false;
        has_text = true;
    };

    bool hidden = false;  // a block was left out as the user's alone
    auto content = result.find("content");
    if (content != result.end() && content->is_array()) {
        for (const json& block : *content) {
            if (for_user_only(block)) {
                hidden = true;
                continue;
            }
            std::string type = block.value("type", std::string());
            if (type != "text") only_text = false;
            if (type == "text") {
                add_text(block.value("text", std::string()));
            } else if (type == "image" || type == "audio") {
                add_line("[" + type + ": " + binary_text(block, "data") + "]");
            } else if (type == "resource" && block.contains("resource") && block["resource"].is_object()) {
                const json& resource = block["resource"];
                std::string uri = string_member(resource, "uri");
                if (resource.contains("blob")) {
                    add_line("[resource: " + uri + ", " + binary_text(resource, "blob") + "]");
                } else {
                    add_line("[resource: " + uri + "]");
                    add_text(string_member(resource, "text"));
                    after_line = true;  // the resource's text ends apart from whatever follows
                }
            } else if (type == "resource_link") {
                add_line("[resource_link: " + string_member(block, "name") + ", " + string_member(block, "uri") + "]");
            } else {
                add_line(block.dump());  // a kind not known here is shown as it came
            }
        }
    }
    // Structured content often repeats the blocks, base64 data and all: it stands in
    // only for a result that is text alone and has none.
    if (!has_text && only_text) {
        auto structured = result.find("structuredContent");
        if (structured != result.end() && !structured->is_null()) add_line(structured->dump());
    }
    if (out.empty() && hidden) return "[content for the user only]";
    return out.empty() ? result.dump() : out;
}

std::string mcp_resource_text(const json& result) {
    auto contents = result.is_object() ? result.find("contents") : result.end();
    if (!result.is_object() || contents == result.end() || !contents->is_array() || contents->empty())
        return result.dump();
    json blocks = json::array();
    for (const json& entry : *contents) {
        if (for_user_only(entry)) continue;
        blocks.push_back({{"resource", entry}, {"type", "resource"}});
    }
    if (blocks.empty()) return "[content for the user only]";
    return mcp_result_text({{"content", std::move(blocks)}});
}

}  // namespace quorvel
