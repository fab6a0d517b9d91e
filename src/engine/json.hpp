#pragma once
// The one JSON value type of the engine: objects keep their keys in byte-wise sorted order.
#include <nlohmann/json.hpp>

namespace quorvel {
using json = nlohmann::json;
}
