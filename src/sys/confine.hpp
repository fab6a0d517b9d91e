#pragma once
// What a confined child does to itself before exec. Everything is prepared beforehand
// in the parent, so the child makes only async-signal-safe calls.
#include <linux/filter.h>
#include <sys/resource.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sys/fd.hpp"

namespace quorvel::sys {

struct ChildPlan {
    struct Limit {
        int resource;
        rlim_t value;
    };
    Limit limits[4];
    int limit_count = 0;
    // A user namespace (mapping our own ids), a mount namespace in it where the host's
    // terminals are hidden, and, without network, a network namespace with only a
    // loopback interface; made once by make_isolated_namespaces and entered by each
    // child, which then starts the program as the only process of a PID namespace of
    // its own. -1 for none.
    int userns_fd = -1;
    int mntns_fd = -1;
    int netns_fd = -1;
    int landlock_fd = -1;  // a prepared Landlock ruleset, or -1 for none
    // A seccomp program the child installs last (Unix sockets without network on
    // kernels whose Landlock cannot confine them); empty for none.
    std::vector<sock_filter> seccomp;
    // The environment: the host's variables of these names (a name ending in '*' is
    // a prefix), then these pairs (a missing value passes the host's, if it has one).
    std::vector<std::string> env_names;
    std::vector<std::pair<std::string, std::optional<std::string>>> env_extra;
    // The terminals hidden in the mount namespace: one of them on a standard
    // descriptor is replaced by /dev/null.
    std::vector<std::string> hidden_terminals;
    // The canonical trees a program may be run from; none: everywhere.
    std::optional<std::vector<std::string>> exec_trees;
    // Why no child can be confined here (a confinement the kernel refused); empty
    // when one can. spawn() then starts nothing.
    std::string refusal;
};

struct NamespaceRequest {
    bool network = false;  // a network namespace of its own (loopback only)
    // Paths to hide in the mount namespace: a directory gets an empty read-only
    // tmpfs over it, anything else /dev/null bound over it.
    std::vector<std::string> hide;
};

// A user namespace mapping only our own user and group ids, a mount namespace in it
// with `hide` hidden, and a network namespace if asked, held by descriptors: entering
// them costs a child far less than making its own. The user and mount namespaces are
// made once per process for each `hide` (and ids), and shared by the sandboxes that ask
// for the same; each network namespace is new. Helper children make them and exit once
// they are held. 0, or an errno with `error` saying what failed.
int make_isolated_namespaces(const NamespaceRequest& request, UniqueFd& userns, UniqueFd& mntns, UniqueFd& netns,
                             std::string& error);

// The terminal devices of this machine a process of ours could open for reading: the
// pseudo-terminal directory and the readable terminal devices in /dev.
std::vector<std::string> terminal_paths();

// A seccomp program, for this architecture, that refuses (EACCES) new Unix sockets:
// socket(AF_UNIX), and socketpair(AF_UNIX) of datagram type, which could still be
// pointed at a path; io_uring, which would make sockets past the filter, is refused
// (ENOSYS). Empty where the architecture is not known here.
std::vector<sock_filter> unix_socket_filter();

// The steps, in the order the child takes them.
enum ChildStep {
    kStepSession = 1,
    kStepNamespace,
    kStepIdMaps,
    kStepMounts,
    kStepEnter,
    kStepDirectory,
    kStepPidNamespace,
    kStepDescriptors,
    kStepLimits,
    kStepNoNewPrivs,
    kStepLandlock,
    kStepSeccomp,
    kStepExec
};

// What a failed step could not do, for a refusal: "cannot create ...".
std::string child_step_text(int step, int err);

}  // namespace quorvel::sys
