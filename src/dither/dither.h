// Dither noise, noise-shaping filters and the noise-shaped quantiser.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varlo {

// The quantiser of one conversion: its noise table, its shaping filter and
// the per-channel error histories.  Written by dithersetup() and ditherfree(),
// read and advanced by quantize(); one per conversion, shared by nothing else.
struct DitherState {
    int shaperrow = 0;            // row of the shaper tables, 0..7
    int order = 0;                // coefficients of that row
    int nch = 0;
    // nch histories of order errors, histstride apart, each a ring held
    // twice over (2 * order values), so that the order errors from the
    // newest on always stand one after the other: the newest of channel ch
    // at [ch*histstride + histpos[ch*posstride]], the oldest order - 1
    // after it.  The strides keep a cache line between two channels', so
    // that threads quantising different channels do not fight over one.
    std::vector<double> errhist;
    int histstride = 0;
    std::vector<int> histpos;
    static constexpr int posstride = 16;
    int min = 0, max = 0;         // output range
    std::vector<float> noise;     // 65536 values in output steps
    // Noise values taken so far.  Unsigned so that it wraps cleanly on very
    // long files (2^32 is a multiple of the table length).
    uint32_t noisepos = 0;
    // Types 3 and 4 asked for a rate that has no filter of its own: row 0
    // (first-order shaping) is used instead, and the caller warns.
    bool fellback = false;
};

inline constexpr int noiselen = 65536;

// The dither types 0..4 and the p.d.f.s 0..2 by name, and each p.d.f.'s
// default amplitude in output steps.
extern const char* const dithernames[5];
extern const char* const pdfnames[3];
extern const double pdfamps[3];
// The amplitude when no p.d.f. is chosen (the rectangular one then).
inline constexpr double defaultamp = 0.18;

extern const int shaperfreq[8];
extern const int shaperlen[8];
extern const int shaperheadroom[8];
extern const double shapertaps[8][21];

// The pseudo-random source of the noise table: integers 0..32767, the same
// sequence on every run and every platform.
struct NoiseGenerator {
    uint64_t state = 0x853c49e6748fea9bull;
    int draw() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<int>(state >> 49);  // top 15 bits
    }
};

// Chooses the shaping filter for dither type dither (1..4) at dfrq Hz, makes
// nch zeroed error histories, records the output range min..max and fills the
// noise table with p.d.f. pdf (0..2) of amplitude amp (output steps).
// Returns the headroom in output steps that the second pass keeps free.
// d.fellback tells whether the type 3 or 4 filter had to be replaced.
int dithersetup(DitherState& d, int dfrq, int nch, int min, int max, int dither, int pdf, double amp);
void ditherfree(DitherState& d);
// Back to the state dithersetup left: the error histories cleared and the
// noise taken from its first value again.  Allocates nothing.
void ditherreset(DitherState& d);
// The most memory dithersetup takes for nch channels, in bytes.
uint64_t ditherbytes(int nch);

// The warning to show when d.fellback is set.
std::string shapingwarning(int dfrq);

// x in output steps -> output integer in min..max.  dither 1: plain; 2..4:
// noise-shaped.  ch selects the error history; a value beyond the range,
// noise and shaping added, is clipped: peak is raised to the ratio by which
// it overshot, and clipped by one.  Takes the next noise value of the
// sequence.
int quantize(DitherState& d, double x, double& peak, uint64_t& clipped, int dither, int ch);
int quantize(DitherState& d, double x, double& peak, int dither, int ch);
// The same with noise value pos of the sequence, leaving noisepos as it is:
// channels quantised apart (on separate threads, say) take the values that
// the interleaved order would give them.  Only ch's history is touched.
int quantizeat(DitherState& d, double x, double& peak, uint64_t& clipped, int dither, int ch, uint32_t pos);

}  // namespace varlo
