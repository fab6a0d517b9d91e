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
    bool unix_sockets = false;  // connecting to path sockets is confined to the writable trees
};

// `readable` null means everything. Missing paths are skipped. With `confine_unix`,
// where the kernel can (ABI 9), path sockets may be reached only in the writable trees.
LandlockRuleset make_landlock_ruleset(const std::vector<std::string>* readable,
                                      const std::vector<std::string>& writable, bool confine_unix);

// Enforces the ruleset on the calling process (async-signal-safe). 0 or an errno.
int landlock_enforce(int ruleset_fd);

}  // namespace quorvel::sys
