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

// Reads the header of the stream fp stands at the start of.  name is how
// the source is named in warnings.  The errors are readheader's (for a
// stream that is neither WAV nor FLAC too) or a FLAC stream's.
Result<OpenedSource> opensource(std::FILE* fp, const std::string& name);

}  // namespace varlo
