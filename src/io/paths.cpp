// Which file a name leads to.
#include "io/paths.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace varlo {

namespace {

std::string leafof(const std::string& p) {
    const size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string trimslashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// Links followed on one name before it counts as a loop, as the system's
// own limit.
constexpr int maxhops = 40;

}  // namespace

std::string parentof(const std::string& p) {
    const size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

Resolved resolve(const std::string& name) {
    Resolved r;
    std::string p = trimslashes(name);
    // A name that ends in a slash names a directory: it can never be a
    // regular file, whatever stands there.
    if (p.size() < name.size()) r.err = ENOTDIR;
    // Symbolic links are followed one at a time, so that a dangling one leads
    // to the path of the file it would create.
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        if (hops == maxhops) {
            r.err = ELOOP;
            break;
        }
        char target[PATH_MAX];
        const ssize_t n = ::readlink(p.c_str(), target, sizeof target - 1);
        if (n <= 0) break;
        target[n] = '\0';
        p = trimslashes(target[0] == '/' ? std::string(target) : parentof(p) + "/" + target);
    }
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf)) {
        r.path = buf;
        struct stat st;
        if (r.err == ENOTDIR && ::stat(buf, &st) == 0 && S_ISDIR(st.st_mode)) r.err = EISDIR;
        return r;
    }
    const int leaferr = errno;
    // A file that does not exist yet is the name in its resolved directory.
    if (::realpath(parentof(p).c_str(), buf)) {
        const std::string dir = buf;
        r.path = (dir == "/" ? "" : dir) + "/" + leafof(p);
        if (leaferr != ENOENT && r.err == 0) r.err = leaferr;
    } else {
        r.path = p;
        if (r.err == 0) r.err = errno;
    }
    return r;
}

std::string resolvepath(const std::string& name) { return resolve(name).path; }

FileId fileid(const std::string& name) {
    FileId id;
    id.path = resolvepath(name);
    // The system's own lookup first (it follows the links of /dev/stdout and
    // /proc/self/fd to whatever stream they stand for), then the path the
    // name resolves to: a trailing slash does not hide the file before it.
    struct stat st;
    if (::stat(name.c_str(), &st) == 0 || ::stat(id.path.c_str(), &st) == 0) {
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    return id;
}

FileId fileid(std::FILE* fp) {
    FileId id;
    struct stat st;
    if (::fstat(fileno(fp), &st) == 0) {
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    return id;
}

bool samefile(const FileId& a, const FileId& b) {
    if (a.exists && b.exists) return a.dev == b.dev && a.ino == b.ino;
    if (a.exists || b.exists) return false;
    return a.path == b.path;
}

}  // namespace varlo
