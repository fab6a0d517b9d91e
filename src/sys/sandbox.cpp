/*
 * Turns a sandbox specification into descriptors of the allowed trees, beneath which this process
 * opens paths, and a plan that confined children apply to themselves before exec. The constructor
 * does all the setup, and the const methods then work from what it stored. A path is made
 * absolute, tried in the trees that hold it, and tried once more with its links resolved if it
 * falls outside them. Between these methods EXDEV means "outside the sandbox". A bad path throws,
 * while a confinement step that fails leaves its reason in the plan's refusal.
 */
#include "sys/sandbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sys/beneath.hpp"
#include "sys/landlock.hpp"

namespace quorvel::sys {

// The null pointer ends the constructor's copy loop, so new names go before it.
const char* const kCleanEnvironment[] = {"PATH", "HOME", "LANG", "LC_*", "TERM", "TZ",
                                         "USER", "LOGNAME", "SHELL", "TMPDIR", nullptr};

namespace {

// Beyond this many entries, the root is not walked for hard links.
constexpr std::size_t kLinkWalkEntries = 20000;

// `path` made absolute against the working directory, with empty and "." elements
// dropped; ".." is kept for the resolution beneath a tree to judge.
std::string absolute(const std::string& path) {
    std::string base;
    if (path.empty() || path[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd)) base = cwd;
    }
    // For an absolute path `base` is empty and the doubled slash is dropped as an empty element.
    // With working directory /w, "./a//b/" becomes "/w/./a//b/" and then "/w/a/b".
    std::string joined = base + "/" + path, out;
    std::size_t i = 0;
    while (i < joined.size()) {
        std::size_t j = joined.find('/', i);
        if (j == std::string::npos) j = joined.size();
        if (j > i && !(j - i == 1 && joined[i] == '.')) {
            out += '/';
            out.append(joined, i, j - i);
        }
        i = j + 1;
    }
    return out.empty() ? "/" : out;
}

// The part of `abs` below `tree`, or nullopt when it is not below it.
std::optional<std::string> below(const std::string& tree, const std::string& abs) {
    // "/" already ends in the slash that the test below looks for after the tree's name, so it
    // needs its own case.
    if (tree == "/") return abs.substr(1);
    if (abs == tree) return std::string();
    // The slash test keeps "/work2" from passing as below "/work"; "/work/a/b" gives "a/b".
    if (abs.size() > tree.size() && abs.compare(0, tree.size(), tree) == 0 && abs[tree.size()] == '/')
        return abs.substr(tree.size() + 1);
    return std::nullopt;
}

// `abs` with its longest existing leading part resolved by the kernel: a path that
// reaches a tree through a symbolic link elsewhere (an alias of the workspace).
std::string canonical_guess(const std::string& abs) {
    // Elements move from `head` to `tail` until realpath succeeds. If /alias links to /work and
    // has no "new", "/alias/new/f" fails twice, "/alias" resolves, and the tail "new/f" makes
    // "/work/new/f". The result only selects a tree and a relative path, which are then resolved
    // again from the tree's descriptor.
    std::string head = abs, tail;
    while (true) {
        char* real = ::realpath(head.c_str(), nullptr);
        if (real) {
            std::string out = real;
            std::free(real);
            if (!tail.empty()) out += (out == "/" ? "" : "/") + tail;
            return out;
        }
        std::size_t slash = head.rfind('/');
        if (slash == std::string::npos || head == "/") return abs;
        tail = head.substr(slash + 1) + (tail.empty() ? "" : "/" + tail);
        head = slash == 0 ? "/" : head.substr(0, slash);
    }
}

// Resolves a file as readily as a directory; add_tree checks the type afterwards. `what` names the
// path's role in the message.
std::string canonical_dir(const std::string& path, const char* what) {
    if (path.empty() || path.find('\0') != std::string::npos)
        throw std::invalid_argument(std::string("Sandbox ") + what + " must be a path");
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) throw std::invalid_argument(std::string("Sandbox ") + what + " does not exist: " + path);
    std::string out = real;
    std::free(real);
    return out;
}

std::string join(const std::vector<std::string>& paths) {
    std::string out;
    for (const auto& p : paths) out += (out.empty() ? "" : ", ") + p;
    return out.empty() ? "(none)" : out;
}

}  // namespace

Sandbox::Sandbox(SandboxSpec spec) : spec_(std::move(spec)) {
    auto add_tree = [&](const std::string& path, bool write, const char* what) {
        std::string real = canonical_dir(path, what);
        if (write) {
            canonical_writable_.push_back(real);
        } else {
            // Recorded before the type check, so a readable file still reaches the Landlock rules
            // although it gets no Tree.
            canonical_readable_.push_back(real);
        }
        // O_PATH needs no read permission on the directory, and the descriptor keeps naming the
        // same directory if its path is later renamed.
        UniqueFd fd(::open(real.c_str(), O_PATH | O_CLOEXEC));
        if (!fd) throw std::invalid_argument(std::string("Sandbox ") + what + " cannot be opened: " + path);
        struct stat st;
        if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            if (write) throw std::invalid_argument(std::string("Sandbox ") + what + " is not a directory: " + path);
            return;  // a readable file: only Landlock rules name files
        }
        trees_.push_back(Tree{real, std::move(fd), write});
    };
    // The root must be added first: describe and multiply_linked_files take
    // canonical_writable_.front() as the workspace.
    add_tree(spec_.root, true, "root");
    for (const auto& p : spec_.writable) add_tree(p, true, "writable path");
    if (spec_.readable)
        for (const auto& p : *spec_.readable) add_tree(p, false, "readable path");
    // Longest first, so a nested tree is tried before the one around it. The sort is stable and
    // writable trees were added first, so a path listed as both is tried as writable first.
    std::stable_sort(trees_.begin(), trees_.end(),
                     [](const Tree& a, const Tree& b) { return a.path.size() > b.path.size(); });

    // The child's plan, complete before any fork.
    auto limit = [&](int resource, const std::optional<std::uint64_t>& value) {
        if (!value) return;
        // RLIM_INFINITY would mean no limit at all, so a value that large is lowered by one and
        // stays a limit.
        rlim_t v = *value >= RLIM_INFINITY ? RLIM_INFINITY - 1 : static_cast<rlim_t>(*value);
        plan_.limits[plan_.limit_count++] = ChildPlan::Limit{resource, v};
    };
    limit(RLIMIT_NPROC, spec_.limits.processes);
    limit(RLIMIT_CPU, spec_.limits.cpu_seconds);
    limit(RLIMIT_FSIZE, spec_.limits.file_bytes);
    limit(RLIMIT_AS, spec_.limits.memory_bytes);
    // The terminals are hidden unless a readable path names one (or lies in /dev/pts).
    NamespaceRequest request;
    // The sense is reversed: the request is set when the spec does not allow the network.
    request.network = !spec_.network;
    for (const std::string& terminal : terminal_paths()) {
        bool named = false;
        // The terminal path plays the tree here: for "/dev/pts", a readable "/dev/pts/3" counts as
        // naming it, but a readable "/dev" does not. When everything is readable the list is
        // empty, and every terminal is hidden.
        for (const auto& r : canonical_readable_) named = named || below(terminal, r).has_value();
        if (!named) request.hide.push_back(terminal);
    }
    // The plan borrows descriptor numbers that the members own, so it must not be used after this
    // Sandbox is gone. `request.hide` is moved only on success, which leaves hidden_ empty after a
    // failure.
    if (make_isolated_namespaces(request, userns_, mntns_, netns_, plan_.refusal) == 0) {
        plan_.userns_fd = userns_.get();
        plan_.mntns_fd = mntns_.get();
        plan_.netns_fd = netns_.get();
        hidden_ = std::move(request.hide);
        plan_.hidden_terminals = hidden_;
    }
    LandlockRuleset rules = make_landlock_ruleset(spec_.readable ? &canonical_readable_ : nullptr,
                                                  canonical_writable_, !spec_.network);
    landlock_abi_ = rules.abi;
    if (rules.fd) {
        landlock_ = std::move(rules.fd);
        plan_.landlock_fd = landlock_.get();
    } else if (plan_.refusal.empty()) {
        // Reached only without an earlier refusal, so a namespace failure remains the reason
        // reported.
        plan_.refusal = rules.error;
    }
    // Without network, a path socket outside the writable trees must stay out of reach.
    // Where Landlock cannot see path sockets, no Unix socket is made at all.
    unix_by_landlock_ = rules.unix_sockets;
    if (!spec_.network && !unix_by_landlock_) {
        // An empty filter means none exists for this architecture; the plan then refuses to start
        // children instead of leaving the sockets open to them.
        plan_.seccomp = unix_socket_filter();
        if (plan_.seccomp.empty() && plan_.refusal.empty())
            plan_.refusal = "cannot confine Unix sockets on this architecture";
    }
    for (const char* const* name = kCleanEnvironment; *name; ++name) plan_.env_names.emplace_back(*name);
    plan_.env_extra = spec_.env;
    // Writable trees are readable too, so both lists are joined. With everything readable,
    // exec_trees stays unset.
    if (spec_.readable) {
        plan_.exec_trees = canonical_readable_;
        plan_.exec_trees->insert(plan_.exec_trees->end(), canonical_writable_.begin(), canonical_writable_.end());
    }
}

std::optional<std::size_t> Sandbox::multiply_linked_files(std::size_t max_entries) const {
    // Directories by descriptor, opened beneath the one before without following links.
    std::vector<int> pending;
    int top = ::open(canonical_writable_.front().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return std::size_t{0};
    pending.push_back(top);
    std::size_t entries = 0, linked = 0;
    bool complete = true;
    while (!pending.empty()) {
        int fd = pending.back();
        pending.pop_back();
        // Once the limit is passed, the loop goes on only to close the descriptors still pending.
        // A successful fdopendir takes over `fd`, which closedir then closes; otherwise it is
        // closed here.
        DIR* dir = complete ? ::fdopendir(fd) : nullptr;
        if (!dir) {
            ::close(fd);
            continue;
        }
        while (const dirent* entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            // Counts entries of every kind over the whole walk, not per directory. With a limit of
            // 3, three entries are fine and the fourth ends the walk.
            if (++entries > max_entries) {
                complete = false;
                break;
            }
            struct stat st;
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            // Names are counted, not inodes: one file with two names beneath the root adds two.
            if (S_ISREG(st.st_mode) && st.st_nlink > 1) ++linked;
            if (S_ISDIR(st.st_mode)) {
                // O_NOFOLLOW makes this fail if the directory was replaced by a symbolic link
                // since fstatat.
                int sub = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub >= 0) pending.push_back(sub);
            }
        }
        ::closedir(dir);
    }
    if (!complete) return std::nullopt;
    return linked;
}

int Sandbox::open_in_trees(const std::string& abs, bool write, int flags, mode_t mode) const {
    bool matched = false;
    for (const Tree& tree : trees_) {
        // A write passes over read-only trees, so with /work writable and /work/docs readable,
        // /work/docs/a is still written through /work.
        if (write && !tree.write) continue;
        auto rel = below(tree.path, abs);
        if (!rel) continue;
        matched = true;
        int fd = open_beneath(tree.fd.get(), *rel, flags, mode);
        // Only EXDEV, a resolution that leaves this tree, moves on to the next one. Any other
        // error, such as ENOENT, is final.
        if (fd >= 0 || errno != EXDEV) return fd;
    }
    if (!matched) errno = EXDEV;
    return -1;
}

int Sandbox::open(const std::string& path, bool write, int flags, mode_t mode) const {
    // c_str() would end at the NUL and open a different, shorter path.
    if (path.find('\0') != std::string::npos) {
        errno = ENOENT;
        return -1;
    }
    // Without a readable list, reads skip the trees altogether; writes never take this way.
    if (!write && reads_everything()) return ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    std::string abs = absolute(path);
    int fd = open_in_trees(abs, write, flags, mode);
    // The path may reach a tree through a link outside it. If /alias links to /work, "/alias/f"
    // lies below no tree, but its resolved form "/work/f" does.
    if (fd < 0 && errno == EXDEV) {
        std::string real = canonical_guess(abs);
        errno = EXDEV;  // realpath may have left another errno behind
        if (real != abs) fd = open_in_trees(real, write, flags, mode);
    }
    // Where only some trees are readable, a file with another name may be that name's
    // file outside them.
    struct stat st;
    // fstat looks at the file already opened, so the file checked is the file returned. O_PATH
    // descriptors are exempt, as they cannot be read from.
    if (fd >= 0 && !write && (flags & O_PATH) == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_nlink > 1) {
        ::close(fd);
        // Set after close, which may itself change errno.
        errno = EXDEV;
        return -1;
    }
    return fd;
}

// Returns 0 or an errno value, not -1. For "a/b", the first pass makes "a" in the tree and the
// second makes "b" inside the descriptor of "a". `dir` starts as a duplicate so that resetting it
// leaves the tree's own descriptor open.
int Sandbox::make_dirs(const Tree& tree, const std::string& relative) const {
    // Each level is created inside the one before, found again beneath the tree.
    UniqueFd dir(::fcntl(tree.fd.get(), F_DUPFD_CLOEXEC, 0));
    std::size_t i = 0;
    while (i < relative.size()) {
        std::size_t j = relative.find('/', i);
        if (j == std::string::npos) j = relative.size();
        std::string prefix = relative.substr(0, j), name = relative.substr(i, j - i);
        int fd = open_beneath(tree.fd.get(), prefix, O_PATH | O_DIRECTORY);
        if (fd < 0 && errno == ENOENT) {
            // EEXIST is no failure, since another process may have made the directory meanwhile;
            // opening it again decides.
            if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return errno;
            fd = open_beneath(tree.fd.get(), prefix, O_PATH | O_DIRECTORY);
        }
        if (fd < 0) return errno;
        dir.reset(fd);
        i = j + 1;
    }
    return 0;
}

int Sandbox::open_parent(const std::string& path, bool write, bool create_missing, std::string& name) const {
    if (path.empty() || path.find('\0') != std::string::npos) {
        errno = ENOENT;
        return -1;
    }
    std::string abs = absolute(path);
    std::size_t slash = abs.rfind('/');
    name = abs.substr(slash + 1);
    std::string parent = slash == 0 ? "/" : abs.substr(0, slash);
    // The name is empty only for "/", because absolute drops trailing slashes: "dir/" gives "dir".
    // A final ".." names no entry within its parent.
    if (name.empty() || name == "..") {
        errno = EISDIR;
        return -1;
    }
    int fd = open(parent, write, O_PATH | O_DIRECTORY);
    if (fd >= 0 || errno != ENOENT || !create_missing) return fd;
    // The parent as spelled comes first, then with its links resolved, as in open.
    for (const std::string& candidate : {parent, canonical_guess(parent)}) {
        for (const Tree& tree : trees_) {
            if (write && !tree.write) continue;
            auto rel = below(tree.path, candidate);
            if (!rel) continue;
            // EXDEV leaves the next tree or candidate to try; any other error ends the call.
            if (int err = make_dirs(tree, *rel)) {
                errno = err;
                if (err != EXDEV) return -1;
                continue;
            }
            // Opened anew through open, so the result passes the same checks as a parent that
            // already existed.
            return open(parent, write, O_PATH | O_DIRECTORY);
        }
    }
    errno = EXDEV;
    return -1;
}

// Walks the workspace for hard links on each call, so the cost grows with its entries, up to the
// walk's limit.
std::string Sandbox::describe() const {
    std::string out = "Sandbox in force:\n";
    out += "- workspace (read and write): " + canonical_writable_.front() + "\n";
    out += "- also writable: " +
           join(std::vector<std::string>(canonical_writable_.begin() + 1, canonical_writable_.end())) + "\n";
    out += "- readable: " + (spec_.readable ? join(canonical_readable_) + " and the writable paths" : "everything") +
           "\n";
    out += "- Read, Write, Edit, Grep, Glob: paths resolved beneath these trees only (symbolic links, '..' and "
           "/proc magic links cannot leave them; Grep and Glob do not follow symbolic links)\n";
    out += "- Bash and MCP stdio servers: ";
    if (!plan_.refusal.empty()) {
        out += "refused (" + plan_.refusal + ")\n";
    } else {
        out += "descriptors 0-2 only; new session; own user, mount";
        if (plan_.netns_fd >= 0) out += " and network namespace (loopback only)";
        else out += " namespace";
        out += "; own PID namespace per command (everything it started ends with it)";
        if (plan_.limit_count > 0) {
            out += "; limits:";
            // Both arrays must keep the same order. The values shown are those requested, before
            // the constructor lowers any.
            const char* names[] = {"processes", "cpu_seconds", "file_bytes", "memory_bytes"};
            const std::optional<std::uint64_t>* values[] = {&spec_.limits.processes, &spec_.limits.cpu_seconds,
                                                            &spec_.limits.file_bytes, &spec_.limits.memory_bytes};
            for (int i = 0; i < 4; ++i)
                if (*values[i]) out += std::string(" ") + names[i] + "=" + std::to_string(**values[i]);
        }
        out += "; no new privileges; Landlock ABI " + std::to_string(landlock_abi_) +
               " (read and execute where readable, write only in the writable paths";
        if (landlock_abi_ >= 6) out += "; signals and abstract sockets scoped";
        out += ")\n";
        // Up to four names are listed; six become the first name "and 5 terminal devices in /dev".
        std::string hidden = hidden_.size() <= 4 ? join(hidden_)
                                                 : hidden_.front() + " and " + std::to_string(hidden_.size() - 1) +
                                                       " terminal devices in /dev";
        out += "- terminals: " + (hidden_.empty() ? std::string("none hidden") : "hidden (" + hidden + ")") +
               "; a hidden terminal on the standard descriptors becomes /dev/null\n";
        out += "- Unix sockets with a path: ";
        if (spec_.network) out += "not confined (network is on)\n";
        else if (unix_by_landlock_) out += "only in the writable paths (Landlock)\n";
        else out += "none can be made (a seccomp filter refuses socket(AF_UNIX) and datagram socketpairs)\n";
    }
    // Names are compared literally, so an extra LC_ALL is listed beside "LC_*", while an extra
    // PATH is not repeated.
    std::vector<std::string> passed(plan_.env_names);
    for (const auto& [name, value] : spec_.env)
        if (std::find(passed.begin(), passed.end(), name) == passed.end()) passed.push_back(name);
    out += "- environment: " + join(passed) + " (where set)\n";
    out += "- hard links: ";
    // Tests whether there is a count, not its value: zero is still reported as "0 regular files".
    if (auto linked = multiply_linked_files(kLinkWalkEntries))
        out += std::to_string(*linked) + " regular file" + (*linked == 1 ? "" : "s") +
               " in the workspace with more than one link (Bash writes through them)\n";
    else
        out += "not counted (the workspace holds more than " + std::to_string(kLinkWalkEntries) + " entries)\n";
    out += std::string("- network: ") +
           (spec_.network ? "allowed" : "off for Bash and MCP stdio servers; WebFetch and WebSearch refused") + "\n";
    return out;
}

}  // namespace quorvel::sys
