// The converters.
#pragma once

#include <cstdint>
#include <cstdio>

namespace varlo {

// ---- Converters --------------------------------------------------------------
// Common contract: fpi stands at the first byte of the data chunk's body; fpo
// is the output file just after its 44-byte header, or the empty temporary
// file.  dbps is the output bytes per sample (1..3), or 4 in pass 1 of
// two-pass mode, where each sample times gain is written as a float without
// quantisation.  gain is linear; frames counts sample frames (a stereo frame
// is two samples) and is the most that is read: the input may end earlier.
// twopass is 1 only in pass 1; dither is the resolved type 0..4 (the dither
// state must be set up when it is not 0).  The result is the running peak: in
// pass 1 the largest absolute value written (1.0 is full scale), otherwise
// the largest ratio by which a value overshot its range (0.0 when nothing
// was clipped).  A failed write ends the process.

// Equal rates: changes level and word length only.
double samerate(std::FILE* fpi, std::FILE* fpo, int nch, int bps, int dbps, double gain,
                uint32_t frames, int twopass, int dither);

}  // namespace varlo
