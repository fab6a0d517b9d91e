#pragma once
// The records the engine keeps beside its conversation.
#include <optional>
#include <string>

namespace quorvel {

struct PendingResult {
    std::string tool_use_id;
    std::optional<std::string> content;  // absent while the result is outstanding
    bool is_error = false;
};

}  // namespace quorvel
