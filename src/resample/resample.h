// Filter design and the converters.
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

// ---- Filter design (doubles throughout) --------------------------------------------

// Kaiser's shape parameter for a stop-band attenuation of a dB.
double kaiseralpha(double a);

// Modified Bessel function of the first kind, order 0.  Relative error about
// 1e-14 or better for |x| up to 100.
double besseli0(double x);

// Kaiser window at tap offset n (from the centre, |n| <= (len-1)/2) of a
// len-tap filter; i0alpha is besseli0(alpha).  1.0 at the centre.
double kaiserwindow(double n, int len, double alpha, double i0alpha);

// sin(x)/x, exactly 1.0 at x = 0.
double sinc(double x);

// Ideal low-pass impulse response at tap n for cut-off fc Hz at fs Hz;
// 2 fc / fs at n = 0.
double lowpasstap(int n, double fc, double fs);

}  // namespace varlo
