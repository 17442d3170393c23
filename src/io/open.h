// Opening a source of any format varlo reads: a WAV or RF64 file, or a FLAC
// stream, told apart by their first bytes whatever their names.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "base/result.h"
#include "io/io.h"
#include "io/wav.h"

namespace varlo {

struct OpenedSource {
    WavInfo info;                         // what the header says
    std::unique_ptr<FrameSource> source;  // its frames, from the first
};

// The stream of a source: standard input for "-", else the file at path,
// opened for reading (closed on exec).  A path that cannot be opened, or
// that is a directory, is an Errc::read error, "cannot open input file."
// with the system's reason ("Is a directory"), naming the path.  The caller
// closes what is not standard input.
Result<std::FILE*> opensourcefile(const std::string& path);

// Reads the header of the stream fp stands at the start of.  name is how
// the source is named in warnings.  The errors are readheader's (for a
// stream that is neither WAV nor FLAC too) or a FLAC stream's.
Result<OpenedSource> opensource(std::FILE* fp, const std::string& name);

}  // namespace varlo
