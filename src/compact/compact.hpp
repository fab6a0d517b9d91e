#pragma once
#include <string>

#include "engine/json.hpp"

namespace quorvel {

// Token estimate, summarisation prompt and summary extraction for long conversations.
class Compact {
public:
};

}  // namespace quorvel
