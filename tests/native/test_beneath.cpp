// Opening beneath a directory: the kernel's resolution (openat2) and the walk used
// where the kernel lacks it must agree on every path, escapes included.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "check.hpp"
#include "sys/beneath.hpp"

using namespace quorvel;

namespace {

struct Outcome {
    bool opened;
    int error;       // errno when not opened
    dev_t dev;       // the file reached, when opened
    ino_t ino;
    bool operator==(const Outcome&) const = default;
};

Outcome outcome(int fd) {
    Outcome o{fd >= 0, fd >= 0 ? 0 : errno, 0, 0};
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
        o.dev = st.st_dev;
        o.ino = st.st_ino;
    }
    if (fd >= 0) ::close(fd);
    return o;
}

// base/ outside.txt, root/{dir/file, in -> dir/file, dirlink -> dir, up -> ../outside.txt,
// abs -> /etc/hostname, via -> dirlink/../dir/file, loop -> loop, proc -> /proc/self/root}
std::string make_tree() {
    char tmpl[] = "/tmp/quorvel-beneath-XXXXXX";
    std::string base = ::mkdtemp(tmpl);
    auto at = [&](const char* rel) { return base + "/" + rel; };
    ::close(::open(at("outside.txt").c_str(), O_CREAT | O_WRONLY, 0644));
    ::mkdir(at("root").c_str(), 0755);
    ::mkdir(at("root/dir").c_str(), 0755);
    ::close(::open(at("root/dir/file").c_str(), O_CREAT | O_WRONLY, 0644));
    const char* links[][2] = {{"dir/file", "root/in"},           {"dir", "root/dirlink"},
                              {"../outside.txt", "root/up"},     {"/etc/hostname", "root/abs"},
                              {"dirlink/../dir/file", "root/via"}, {"loop", "root/loop"},
                              {"/proc/self/root", "root/proc"}};
    for (auto& l : links) CHECK_EQ(::symlink(l[0], at(l[1]).c_str()), 0);
    return base;
}

}  // namespace

CASE(walk_beneath_agrees_with_the_kernel) {
    std::string base = make_tree();
    int root = ::open((base + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    CHECK(root >= 0);
    const char* paths[] = {"dir/file", "in",        "dirlink",   "dirlink/file", "via",         "dir/../in",
                           ".",        "",          "up",        "abs",          "../outside.txt", "dir/../../outside.txt",
                           "loop",     "proc",      "missing",   "dir/file/x",   "dirlink/../../outside.txt"};
    for (int flags : {O_RDONLY, O_PATH}) {
        for (const char* p : paths) {
            Outcome kernel = outcome(sys::open_beneath(root, p, flags));
            Outcome walked = outcome(sys::walk_beneath(root, p, flags));
            if (!(kernel == walked))
                check::fail(__FILE__, __LINE__, std::string("differs for ") + p + (flags == O_PATH ? " (O_PATH)" : ""));
        }
    }
    // The escapes are refused as such, not as missing files.
    for (const char* p : {"up", "abs", "../outside.txt", "proc", "dirlink/../../outside.txt"}) {
        errno = 0;
        CHECK(sys::walk_beneath(root, p, O_RDONLY) < 0 && errno == EXDEV);
    }
    ::close(root);
    std::system(("rm -rf " + base).c_str());
}
