#pragma once
// What a confined child does to itself between fork and exec. Everything is prepared
// beforehand in the parent, so the child makes only async-signal-safe calls.
#include <sys/resource.h>

#include <string>

#include "sys/fd.hpp"

namespace quorvel::sys {

struct ChildPlan {
    struct Limit {
        int resource;
        rlim_t value;
    };
    Limit limits[4];
    int limit_count = 0;
    // A user namespace (mapping our own ids) and a network namespace with only a
    // loopback interface, made once by make_isolated_namespaces, that the child
    // enters; -1 for none.
    int userns_fd = -1;
    int netns_fd = -1;
    int landlock_fd = -1;  // a prepared Landlock ruleset, or -1 for none
    // Why no child can be confined here (a confinement the kernel refused); empty
    // when one can. spawn() then starts nothing.
    std::string refusal;
};

// Makes a new user namespace, mapping only our own user and group ids, and a network
// namespace in it whose loopback interface is up, and keeps them by descriptors:
// entering them costs a child far less than making its own. A helper child makes
// them (it writes its own id maps) and exits once they are held. 0, or an errno with
// `error` saying what failed.
int make_isolated_namespaces(UniqueFd& userns, UniqueFd& netns, std::string& error);

// The steps, in the order the child takes them.
enum ChildStep { kStepSession = 1, kStepNamespace, kStepIdMaps, kStepLimits, kStepNoNewPrivs, kStepLandlock, kStepExec };

// Applies the plan to the calling (freshly forked) process. 0, or the errno of the
// failed step, which `step` names.
int confine_self(const ChildPlan& plan, int& step);

// What a failed step could not do, for a refusal: "cannot create ...".
std::string child_step_text(int step, int err);

}  // namespace quorvel::sys
