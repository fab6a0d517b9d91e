#pragma once
// The results by which the built-in tools refuse what a sandbox does not allow.
#include <string>

namespace quorvel {

inline std::string outside_sandbox(const std::string& path) { return "Error: Path outside the sandbox: " + path; }

inline constexpr const char* kNetworkOffInSandbox = "Error: Network access is off in this sandbox";

}  // namespace quorvel
