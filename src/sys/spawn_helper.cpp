// The start helper: what the host's child of a confined command becomes once it has
// entered the sandbox's namespaces and unshared its PID namespace. A small program of
// its own, so that the processes which carry the command (and fork to do so) copy
// this address space, never the host's. Its command line is written by
// helper_arguments; its environment is the program's.
#include <unistd.h>

#include <cerrno>

#include "sys/confined_exec.hpp"

extern char** environ;

int main(int argc, char** argv) {
    using namespace quorvel::sys;
    ConfinedStart start;
    ChildPlan::Limit limits[sizeof(ChildPlan::limits) / sizeof(ChildPlan::Limit)];
    sock_filter filter[256];
    int step = read_helper_arguments(argc, argv, start, limits, filter, sizeof filter / sizeof filter[0]);
    start.env = environ;
    default_signal_dispositions(true);
    if (step != 0) {
        // Nothing is run but by the plan it was given.
        if (start.report >= 0) send_report(start.report, step, EINVAL);
        _exit(127);
    }
    run_in_pid_namespace(start);
}
