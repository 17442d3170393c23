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
#include "wav/wav.h"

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

std::FILE* openheld(const std::string& path, const char* mode) {
    SignalBlock block;
    if (!holdlocked(path)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    std::FILE* fp = std::fopen(path.c_str(), mode);
    if (!fp) {
        const int err = errno;
        releaselocked(path);
        errno = err;
    }
    return fp;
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

}  // namespace

std::string resolvepath(const std::string& name) {
    std::string p = trimslashes(name);
    // Symbolic links are followed one at a time, so that a dangling one leads
    // to the path of the file it would create.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        char target[PATH_MAX];
        const ssize_t n = ::readlink(p.c_str(), target, sizeof target - 1);
        if (n <= 0) break;
        target[n] = '\0';
        p = trimslashes(target[0] == '/' ? std::string(target) : parentof(p) + "/" + target);
    }
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf)) return buf;
    // A file that does not exist yet is the name in its resolved directory.
    if (::realpath(parentof(p).c_str(), buf)) {
        std::string dir = buf;
        return (dir == "/" ? "" : dir) + "/" + leafof(p);
    }
    return p;
}

FileId fileid(const std::string& name) {
    FileId id;
    struct stat st;
    if (::stat(name.c_str(), &st) == 0) {
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    id.path = resolvepath(name);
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
bool canpatch(std::FILE* fp) {
    struct stat st;
    const int fd = fileno(fp);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && !(flags & O_APPEND) && ::lseek(fd, 0, SEEK_CUR) == 0;
}

}  // namespace

Result<OutputFile> openoutput(const std::string& name) {
    OutputFile o;
    if (name == stdioname) {
        o.fp = stdout;
        o.patch = canpatch(o.fp);
        return o;
    }
    o.target = resolvepath(name);
    struct stat st;
    const bool exists = ::stat(o.target.c_str(), &st) == 0;
    if (streamname(name) || (exists && !S_ISREG(st.st_mode))) {
        // A device, a FIFO, a directory (which fails to open) or a stream.
        o.fp = std::fopen(name.c_str(), "wb");
        if (!o.fp) return cannotopen(errno);
        o.patch = canpatch(o.fp);
        return o;
    }
    // A file that may not be written keeps its protection: the rename would
    // replace it all the same.
    if (exists && ::access(o.target.c_str(), W_OK) != 0) return cannotopen(errno);

    mode_t mode;
    if (exists) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    const std::string dir = parentof(o.target);
    std::string temp = (dir == "/" ? "" : dir) + "/." + leafof(o.target) + ".varlo-XXXXXX";
    if (temp.size() >= PATH_MAX) return cannotopen(ENAMETOOLONG);
    int fd = -1;
    {
        SignalBlock block;
        fd = ::mkstemp(temp.data());
        if (fd >= 0 && !holdlocked(temp)) {
            ::close(fd);
            ::unlink(temp.c_str());
            return cannotopen(ENAMETOOLONG);
        }
    }
    if (fd < 0) return cannotopen(errno);
    o.temp = temp;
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
    if (o.temp.empty()) return {};
    if (std::rename(o.temp.c_str(), o.target.c_str()) != 0) return failed(errno);
    releasefile(o.temp);
    return {};
}

}  // namespace varlo
