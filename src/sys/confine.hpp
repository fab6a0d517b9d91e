#pragma once
// What a confined child does to itself between fork and exec. Everything is prepared
// beforehand in the parent, so the child makes only async-signal-safe calls.
#include <sys/resource.h>

#include <string>

namespace quorvel::sys {

struct ChildPlan {
    struct Limit {
        int resource;
        rlim_t value;
    };
    Limit limits[4];
    int limit_count = 0;
    // A new user namespace (mapping our own ids) and network namespace with only a
    // loopback interface.
    bool isolate_network = false;
    char uid_map[48] = {};
    char gid_map[48] = {};
    int landlock_fd = -1;  // a prepared Landlock ruleset, or -1 for none
};

// The steps, in the order the child takes them.
enum ChildStep { kStepSession = 1, kStepNamespace, kStepIdMaps, kStepLimits, kStepNoNewPrivs, kStepLandlock, kStepExec };

// Applies the plan to the calling (freshly forked) process. 0, or the errno of the
// failed step, which `step` names.
int confine_self(const ChildPlan& plan, int& step);

// What a failed step could not do, for a refusal: "cannot create ...".
std::string child_step_text(int step, int err);

}  // namespace quorvel::sys
