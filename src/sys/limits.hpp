#pragma once
#include <cstddef>

namespace quorvel::sys {

// The most a child's output stream may hand us in one piece (one MCP message, one
// command's output): beyond it memory, not the data, would decide the outcome.
inline constexpr std::size_t kStreamCeilingBytes = std::size_t{256} << 20;

// The symbolic links one path resolution may follow, as the kernel allows on one walk.
inline constexpr int kMaxLinks = 40;

}  // namespace quorvel::sys
