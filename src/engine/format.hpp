#pragma once
#include <cstdint>
#include <string>

namespace quorvel {

// A count as texts show it to the model: "1,398,183".
inline std::string with_thousands(std::uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace quorvel
