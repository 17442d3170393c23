// Which file a name leads to: names resolved through their links, and files
// compared as files, so that every spelling, link and not-yet-existing path
// of one file is that file.
#pragma once

#include <cstdio>
#include <string>

namespace varlo {

// The name that stands for standard input as the source and standard output
// as the destination.
inline constexpr const char* stdioname = "-";

// The path a name resolves to: symbolic links followed one at a time, dot
// segments and trailing slashes taken away.  A name that does not exist yet
// resolves through its directory; a dangling symbolic link to its target's
// path.  err is the system's reason why the name cannot be a regular file
// (0 when it can): ENOTDIR or EISDIR for a trailing slash, ELOOP for a loop
// of links, ENOENT for a directory that is not there.
struct Resolved {
    std::string path;
    int err = 0;
};
Resolved resolve(const std::string& name);
std::string resolvepath(const std::string& name);

// The directory part of a path ("." for a bare name, "/" for the root's
// entries).
std::string parentof(const std::string& path);

// Who a name is: the device and inode of the existing file it resolves to,
// and that path.
struct FileId {
    bool exists = false;
    unsigned long long dev = 0, ino = 0;
    std::string path;
};
FileId fileid(const std::string& name);
FileId fileid(std::FILE* fp);  // an open file (no path)
// The same existing file, or, when neither exists, the same path.
bool samefile(const FileId& a, const FileId& b);

}  // namespace varlo
