// The files of a run: which names lead to one file, the destination written
// beside itself and renamed into place, and the files that must not outlive
// a run that fails or is interrupted.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "cli/cli.h"
#include "io/wav.h"

namespace varlo {

// ---- Files removed when the run ends early ------------------------------------------
// The one piece of process-wide mutable state: a signal handler can reach
// nothing else.  Each slot holds a path, or an empty string; the handler only
// reads the slots and calls unlink, which is async-signal-safe.

namespace {

constexpr int heldslots = 4;
char held[heldslots][PATH_MAX];

const int caught[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

extern "C" void ondeadlysignal(int sig) {
    removeheld();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void onterminate() {
    removeheld();
    std::abort();
}

// Signals that would remove held files are blocked while a slot changes and
// while a held file is created, so that no file is made without being held.
struct SignalBlock {
    sigset_t old;
    SignalBlock() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : caught) sigaddset(&set, s);
        ::sigprocmask(SIG_BLOCK, &set, &old);
    }
    ~SignalBlock() { ::sigprocmask(SIG_SETMASK, &old, nullptr); }
};

bool holdlocked(const std::string& path) {
    if (path.size() >= PATH_MAX) return false;
    for (auto& slot : held)
        if (slot[0] == '\0') {
            std::memcpy(slot, path.c_str(), path.size() + 1);
            return true;
        }
    return false;
}

void releaselocked(const std::string& path) {
    for (auto& slot : held)
        if (path == slot) slot[0] = '\0';
}

}  // namespace

void removeheld() {
    for (auto& slot : held)
        if (slot[0] != '\0') ::unlink(slot);
}

void releasefile(const std::string& path) {
    SignalBlock block;
    releaselocked(path);
}

void catchsignals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = ondeadlysignal;
    sigemptyset(&sa.sa_mask);
    for (int s : caught) sigaddset(&sa.sa_mask, s);
    // A signal the run was started with ignored (SIGHUP under nohup, SIGINT
    // in a background job) stays ignored.
    for (int s : caught) {
        struct sigaction was;
        if (::sigaction(s, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
        ::sigaction(s, &sa, nullptr);
    }
    std::set_terminate(onterminate);
}

std::FILE* createheld(const std::string& path, bool hold) {
    SignalBlock block;
    if (hold && !holdlocked(path)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    // Never through a link, never over anything that is there: the name is
    // the run's own from here on, and removed when the run ends.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    std::FILE* fp = fd >= 0 ? ::fdopen(fd, "w+b") : nullptr;
    if (!fp) {
        const int err = errno;
        if (fd >= 0) {
            ::close(fd);
            ::unlink(path.c_str());
        }
        if (hold) releaselocked(path);
        errno = err;
    }
    return fp;
}

void holdsignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : caught) sigaddset(&set, s);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

// ---- Which file a name leads to --------------------------------------------------------

namespace {

std::string parentof(const std::string& p) {
    const size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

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

// ---- The destination ------------------------------------------------------------------

namespace {

// Names that stand for the process's own streams are written as they are,
// whatever they lead to.
bool streamname(const std::string& name) {
    return name == "/dev/stdout" || name == "/dev/stderr" || name.rfind("/dev/fd/", 0) == 0 ||
           name.rfind("/proc/self/fd/", 0) == 0;
}

Error cannotopen(int err) { return witherrno(makeerror(Errc::write, "cannot open output file.\n"), err); }

// A stream opened for writing can take the patch at the end when it is a
// regular file written from its start, not in append mode (where every write
// lands at the end).
// The process's file mode creation mask, read without changing it where
// the system says it (setting it to read it back would change it for every
// other thread meanwhile).
mode_t currentumask() {
#ifdef __linux__
    if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(f);
        if (found) return mode_t(mask);
    }
#endif
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

bool canpatch(std::FILE* fp) {
    struct stat st;
    const int fd = fileno(fp);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && !(flags & O_APPEND) && ::lseek(fd, 0, SEEK_CUR) == 0;
}

}  // namespace

Status checkoutput(const std::string& name) {
    if (name == stdioname || streamname(name)) return {};
    const Resolved r = resolve(name);
    // A trailing slash, a loop of links, a directory that is not there: the
    // name cannot become a regular file.
    if (r.err) return cannotopen(r.err);
    struct stat st;
    const bool exists = ::stat(r.path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) return {};
    // The new file is made in the destination's directory.
    const std::string dir = parentof(r.path);
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return cannotopen(errno);
    if (!exists) return {};
    // A file that may not be written keeps its protection: the rename would
    // replace it all the same.
    if (::access(r.path.c_str(), W_OK) != 0) return cannotopen(errno);
    // In a sticky directory only the file's owner, the directory's owner or
    // root may replace it.
    struct stat ds;
    const uid_t me = ::geteuid();
    if (::stat(dir.c_str(), &ds) == 0 && (ds.st_mode & S_ISVTX) && me != 0 && st.st_uid != me &&
        ds.st_uid != me)
        return withdetail(makeerror(Errc::write, "cannot open output file.\n"),
                          "it may be written but not replaced: it belongs to another user, in a directory where "
                          "only a file's owner may replace it");
    return {};
}

Result<OutputFile> openoutput(const std::string& name, bool hold) {
    OutputFile o;
    o.hold = hold;
    if (name == stdioname) {
        o.fp = stdout;
        o.patch = canpatch(o.fp);
        return o;
    }
    if (Status ok = checkoutput(name); !ok) return ok.error();
    const bool stream = streamname(name);
    o.target = stream ? name : resolvepath(name);
    struct stat st;
    const bool exists = ::stat(o.target.c_str(), &st) == 0;
    if (stream || (exists && !S_ISREG(st.st_mode))) {
        // A device, a FIFO, a directory (which fails to open) or a stream.
        o.fp = std::fopen(name.c_str(), "wb");
        if (!o.fp) return cannotopen(errno);
        o.patch = canpatch(o.fp);
        return o;
    }
    const std::string dir = parentof(o.target);

    // The set-user-ID, set-group-ID and sticky bits are not handed on: the
    // new file may have another owner than the one they were given for.
    mode_t mode;
    if (exists) {
        mode = st.st_mode & 0777;
    } else {
        mode = 0666 & ~currentumask();
    }
    // A short name, so that any name the file system takes for the
    // destination works.
    std::string temp = (dir == "/" ? "" : dir) + "/.varlo-XXXXXX";
    if (temp.size() >= PATH_MAX) return cannotopen(ENAMETOOLONG);
    int fd = -1;
    {
        SignalBlock block;
        fd = ::mkstemp(temp.data());
        if (fd >= 0 && hold && !holdlocked(temp)) {
            ::close(fd);
            ::unlink(temp.c_str());
            return cannotopen(ENAMETOOLONG);
        }
    }
    if (fd < 0) return cannotopen(errno);
    o.temp = temp;
    if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
        // The old file's owner and group where the run may give them (root
        // may; an owner may give its own groups); said when it may not.
        if (::fchown(fd, st.st_uid, st.st_gid) != 0) (void)::fchown(fd, uid_t(-1), st.st_gid);
        struct stat ns;
        if (::fstat(fd, &ns) == 0 && (ns.st_uid != st.st_uid || ns.st_gid != st.st_gid))
            o.warning = "Warning: the new " + name + " belongs to user " + std::to_string(ns.st_uid) + ", group " +
                        std::to_string(ns.st_gid) + "; the file it replaces belongs to user " +
                        std::to_string(st.st_uid) + ", group " + std::to_string(st.st_gid) +
                        ", which this run may not give it.\n";
    }
    if (::fchmod(fd, mode) != 0 || !(o.fp = ::fdopen(fd, "wb"))) {
        const int err = errno;
        ::close(fd);
        return cannotopen(err);
    }
    o.patch = true;
    return o;
}

void writeahead(OutputFile& o) {
#ifdef __linux__
    if (o.temp.empty() || !o.fp) return;
    if (std::fflush(o.fp) != 0) return;
    const long long end = ::lseek(fileno(o.fp), 0, SEEK_CUR);
    // Every few megabytes, so that the calls cost nothing beside the writes.
    if (end < o.written + (4LL << 20)) return;
    ::sync_file_range(fileno(o.fp), o.written, end - o.written, SYNC_FILE_RANGE_WRITE);
    o.written = end;
#else
    (void)o;
#endif
}

Status finishoutput(OutputFile& o, const OutputLayout& layout) {
    auto failed = [](int err) {
        return witherrno(makeerror(Errc::write, "Error: cannot write the output file.\n"), err);
    };
    if (o.patch) {
        if (Status st = patchheader(o.fp, layout); !st) return st;
    }
    if (std::fflush(o.fp) != 0 || std::ferror(o.fp)) return failed(errno);
    // On its disk before it takes the destination's name.
    if (!o.temp.empty() && ::fsync(fileno(o.fp)) != 0) return failed(errno);
    std::FILE* fp = o.fp;
    o.fp = nullptr;
    if (std::fclose(fp) != 0) return failed(errno);
    // Once the new file has the destination's name the run has succeeded:
    // a signal from here on must not end it with the status of a failure.
    if (o.hold) holdsignals();
    if (o.temp.empty()) return {};
    if (std::rename(o.temp.c_str(), o.target.c_str()) != 0) return failed(errno);
    if (o.hold) releasefile(o.temp);
    return {};
}

}  // namespace varlo
