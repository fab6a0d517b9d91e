#pragma once
// Landlock rulesets for confined children: read and execute in the readable trees,
// everything in the writable ones, with the highest ABI the kernel offers.
#include <string>
#include <vector>

#include "sys/fd.hpp"

namespace quorvel::sys {

// The kernel's Landlock ABI version, or 0 when it has none (or it is disabled).
int landlock_abi();

struct LandlockRuleset {
    UniqueFd fd;        // the ruleset, or none with `error` saying why
    int abi = 0;
    std::string error;
};

// `readable` null means everything. Missing paths are skipped.
LandlockRuleset make_landlock_ruleset(const std::vector<std::string>* readable,
                                      const std::vector<std::string>& writable);

// Enforces the ruleset on the calling process (async-signal-safe). 0 or an errno.
int landlock_enforce(int ruleset_fd);

}  // namespace quorvel::sys
