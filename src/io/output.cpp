// The destination written beside itself and renamed into place, and the
// files a run creates for itself.
#include "io/output.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "io/paths.h"
#include "io/wav.h"

namespace varlo {

namespace {

// Makes a file through make, held by guard when there is one.
int makefile(std::string& path, FileGuard* guard, const std::function<int(std::string&)>& make) {
    return guard ? guard->hold(path, make) : make(path);
}

}  // namespace

std::FILE* createexclusive(const std::string& path, FileGuard* guard) {
    std::string made = path;
    // Never through a link, never over anything that is there: the name is
    // the run's own from here on, and removed when the run ends.
    const int fd = makefile(made, guard, [](std::string& p) {
        return ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (fd < 0) return nullptr;
    std::FILE* fp = ::fdopen(fd, "w+b");
    if (!fp) {
        const int err = errno;
        ::close(fd);
        ::unlink(made.c_str());
        if (guard) guard->release(made);
        errno = err;
    }
    return fp;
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

Result<OutputFile> openoutput(const std::string& name, FileGuard* guard) {
    OutputFile o;
    o.guard = guard;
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
        o.fp = std::fopen(name.c_str(), "wbe");
        if (!o.fp) return cannotopen(errno);
        o.patch = canpatch(o.fp);
        return o;
    }
    const std::string dir = parentof(o.target);

    // The set-user-ID, set-group-ID and sticky bits are not handed on: the
    // new file may have another owner than the one they were given for.
    const mode_t mode = exists ? st.st_mode & 0777 : 0666 & ~currentumask();
    // A short name, so that any name the file system takes for the
    // destination works.
    std::string temp = (dir == "/" ? "" : dir) + "/.varlo-XXXXXX";
    if (temp.size() >= PATH_MAX) return cannotopen(ENAMETOOLONG);
    const int fd = makefile(temp, guard, [](std::string& p) { return ::mkostemp(p.data(), O_CLOEXEC); });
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
    // The mode after the owner: a change of owner may clear bits of the mode.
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
    if (fp != stdout && std::fclose(fp) != 0) return failed(errno);
    // Once the new file has the destination's name the run has succeeded:
    // nothing from here on may end it as a failure.
    if (o.guard) o.guard->commit();
    if (o.temp.empty()) return {};
    if (std::rename(o.temp.c_str(), o.target.c_str()) != 0) return failed(errno);
    if (o.guard) o.guard->release(o.temp);
    return {};
}

}  // namespace varlo
