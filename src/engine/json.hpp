#pragma once
// The one JSON value type of the engine: objects keep their keys in byte-wise sorted order.
#include <nlohmann/json.hpp>

namespace quorvel {
using json = nlohmann::json;

// An object's member, or null when it has none (or is no object).
inline const json& member_or_null(const json& obj, const char* key) {
    static const json null_value;
    auto it = obj.find(key);
    return it == obj.end() ? null_value : *it;
}
}  // namespace quorvel
