// The destination written beside itself and renamed into place, the files
// a run creates for itself, and the guard that removes them when the
// process ends before the run does.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "base/result.h"
#include "io/wav.h"

namespace varlo {

// Who removes the files a run is writing if the process ends before the
// run does: the command line implements it with its signal handlers; an
// embedder passes none (a failed run still removes what it made).
class FileGuard {
public:
    virtual ~FileGuard() = default;
    // Makes a file and holds it, as one step: make creates the file at path
    // (filling path in, as mkstemp does) and returns its descriptor, or -1
    // with errno set; the path made is held from then on, and nothing can
    // end the process between the two.  A name whose making failed is never
    // held.  The descriptor, or -1 with errno: make's, or ENAMETOOLONG when
    // the guard cannot hold the path (the file made is then removed).
    virtual int hold(std::string& path, const std::function<int(std::string&)>& make) = 0;
    // The file is no longer the guard's to remove: it is in place under
    // another name, or removed already.
    virtual void release(const std::string& path) = 0;
    // The output is about to take the destination's name: from here on the
    // run has succeeded, and nothing may turn that into a failure.
    virtual void commit() = 0;
};

// Creates path for reading and writing with mode 0600 only when nothing at
// all has that name (no file, no link, not even a dangling one: O_EXCL and
// O_NOFOLLOW, in the call that creates it), held by guard when there is
// one.  Null with errno on failure (EEXIST when something is there).
std::FILE* createexclusive(const std::string& path, FileGuard* guard);

// The destination.  A regular file (or a name that does not exist yet) is
// written to a new hidden file beside it (".varlo-XXXXXX"), held by the
// guard, and renamed over it by finishoutput, with the old file's
// permission bits (less set-user-ID, set-group-ID and sticky) and, where
// the run may give them, its owner and group; anything else (a device, a
// FIFO, the process's own streams) is written directly, and its header is
// patched only when it turns out to be a regular file written from its
// start.  A name that cannot be a regular file (a trailing slash, a loop of
// links) and a file that could not be replaced are refused before anything
// is created.
struct OutputFile {
    std::FILE* fp = nullptr;
    std::string target;  // the file it leads to
    std::string temp;    // the file written, when not written directly
    std::string warning;  // what the new file cannot keep of the old one, or empty
    bool patch = false;  // the header's sizes are patched at the end
    FileGuard* guard = nullptr;  // holds temp, and is told when the output takes its name
    long long written = 0;  // bytes handed to the system for writing back so far
};
// Whether name can be opened as the destination, found without creating
// anything: what openoutput refuses before it creates its file.
Status checkoutput(const std::string& name);
// "-" is standard output.  guard may be null.
Result<OutputFile> openoutput(const std::string& name, FileGuard* guard);
// While a conversion runs: hands what has been written so far to the
// system to write back to disk without waiting for it, so that the sync at
// the end has little left to do.  Only for a file that will be synced; any
// failure is left for finishoutput to find.
void writeahead(OutputFile& o);
// Patches the header (when it can be), flushes, syncs, closes and renames
// into place; the guard's commit comes just before the rename.
Status finishoutput(OutputFile& o, const OutputLayout& layout);

}  // namespace varlo
