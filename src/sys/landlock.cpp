/*
 * Turns lists of paths into a Landlock ruleset that a process can later put on itself. The ABI
 * version decides which rights the ruleset handles; a handled right is denied except where a rule
 * grants it, so a path without a rule gains nothing. Building yields either a ruleset with its
 * rules added or an error and no descriptor.
 */
#include "sys/landlock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quorvel::sys {
namespace {

// The kernel's structures and flags, spelled out for headers older than the kernel.
struct RulesetAttr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
};
struct PathBeneathAttr {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
} __attribute__((packed));

constexpr int kRulePathBeneath = 1;
constexpr unsigned kCreateRulesetVersion = 1U << 0;

constexpr std::uint64_t kExecute = 1ULL << 0, kWriteFile = 1ULL << 1, kReadFile = 1ULL << 2, kReadDir = 1ULL << 3;
constexpr std::uint64_t kAbi1All = (1ULL << 13) - 1;  // execute .. make_sym
constexpr std::uint64_t kRefer = 1ULL << 13;          // ABI 2
constexpr std::uint64_t kTruncate = 1ULL << 14;       // ABI 3
constexpr std::uint64_t kIoctlDev = 1ULL << 15;       // ABI 5
constexpr std::uint64_t kResolveUnix = 1ULL << 16;    // ABI 9
constexpr std::uint64_t kScopeAbstractUnix = 1ULL << 0, kScopeSignal = 1ULL << 1;  // ABI 6
constexpr std::uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

#ifndef SYS_landlock_create_ruleset
constexpr long SYS_landlock_create_ruleset = 444, SYS_landlock_add_rule = 445, SYS_landlock_restrict_self = 446;
#endif

// The kernel refuses a ruleset that names a right it does not know, hence the steps. ABI 4 gives
// bits 0 to 14, 0x7fff. kResolveUnix is left to the caller, which adds it only on request.
std::uint64_t all_fs_rights(int abi) {
    std::uint64_t rights = kAbi1All;
    if (abi >= 2) rights |= kRefer;
    if (abi >= 3) rights |= kTruncate;
    if (abi >= 5) rights |= kIoctlDev;
    return rights;
}

// Adds one rule; a path that is missing is skipped, a file gets only file rights.
bool add_rule(int ruleset, const std::string& path, std::uint64_t rights, std::uint64_t handled, std::string& error) {
    // A rule may grant only what the ruleset handles, or the kernel refuses it: on ABI 1 this
    // drops kTruncate from the /dev/null rule.
    rights &= handled;
    UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd) return true;
    struct stat st;
    // Directory rights on a file would be refused too. The read set 13 (1 + 4 + 8) becomes 5 here,
    // losing kReadDir.
    if (::fstat(fd.get(), &st) == 0 && !S_ISDIR(st.st_mode)) rights &= kFileRights;
    PathBeneathAttr attr{rights, fd.get()};
    if (::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &attr, 0) != 0) {
        error = "Landlock refused a rule for " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

int landlock_abi() {
    long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

LandlockRuleset make_landlock_ruleset(const std::vector<std::string>* readable,
                                      const std::vector<std::string>& writable, bool confine_unix) {
    LandlockRuleset out;
    out.abi = landlock_abi();
    if (out.abi == 0) {
        out.error = "Landlock is not available on this kernel";
        return out;
    }
    std::uint64_t all = all_fs_rights(out.abi);
    if (confine_unix && out.abi >= 9) {
        all |= kResolveUnix;
        out.unix_sockets = true;
    }
    // An older kernel takes this longer structure only while the fields it lacks are zero, so
    // scoped stays 0 below ABI 6. No network rights are handled, which leaves TCP unrestricted.
    RulesetAttr attr{all, 0, 0};
    // Signals and abstract sockets stay among the confined processes.
    if (out.abi >= 6) attr.scoped = kScopeAbstractUnix | kScopeSignal;
    out.fd.reset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
    if (!out.fd) {
        out.error = std::string("cannot create a Landlock ruleset: ") + std::strerror(errno);
        return out;
    }
    const std::uint64_t read = kExecute | kReadFile | kReadDir;
    bool ok = true;
    if (!readable) {
        ok = add_rule(out.fd.get(), "/", read, all, out.error);
    } else {
        // After the first failure no further rule is tried, so the error text stays that of the
        // first.
        for (const auto& path : *readable) ok = ok && add_rule(out.fd.get(), path, read, all, out.error);
    }
    for (const auto& path : writable) ok = ok && add_rule(out.fd.get(), path, all, all, out.error);
    // Commands write to /dev/null all the time; it keeps nothing.
    ok = ok && add_rule(out.fd.get(), "/dev/null", kReadFile | kWriteFile | kTruncate, all, out.error);
    if (!ok) out.fd.reset();
    return out;
}

// The kernel answers EPERM unless the caller has set no_new_privs or holds CAP_SYS_ADMIN in its
// user namespace. Once applied, the restriction cannot be lifted and passes to later children.
int landlock_enforce(int ruleset_fd) {
    if (::syscall(SYS_landlock_restrict_self, ruleset_fd, 0) != 0) return errno;
    return 0;
}

}  // namespace quorvel::sys
