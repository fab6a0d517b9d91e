/*
 * Keeps one unowned host pointer for the process; installing null makes current_host() throw
 * again.
 */
#include "engine/host.hpp"

namespace quorvel {
namespace {
Host* installed = nullptr;
}

Host& current_host() {
    if (!installed) throw std::logic_error("no host interpreter is installed");
    return *installed;
}

void install_host(Host* h) { installed = h; }

}  // namespace quorvel
