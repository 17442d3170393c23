// Internals of the conversion job, visible to its tests: the coding of
// converted values into output frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "convert/convert.h"

namespace varlo::convertdetail {

// What codes a conversion's values: the coding, the gain, the quantiser, the
// running peak and the count of samples clipped.  With a team of more than
// one member, peaks and clips hold one running peak and one count per
// member and, when dither is on, qbuf room for a block's quantised values.
struct Coder {
    int nch = 0;
    Coding out;
    bool precise = false;  // the store holds doubles
    int bytes = 0;         // per coded sample
    double gain = 1.0;
    int dither = 0;        // integer output only
    DitherState* quant = nullptr;
    double peak = 0.0;
    uint64_t clipped = 0;
    Team* team = nullptr;
    double* peaks = nullptr;
    uint64_t* clips = nullptr;
    int* qbuf = nullptr;
};

// Codes frames interleaved frames of x into out and keeps the peak and the
// count of samples clipped, the scaled gain rounded to the sample type (a
// rate converter's block).  The bytes, the peak and the count are the same
// for every team size, and for the frames coded in one call or several.
template <class T>
void codeblock(Coder& c, const T* x, size_t frames, unsigned char* out);
// A dithered run coded as codeblock codes it, in two steps: each channel
// quantised apart from its own row of the run's values (frames f0 .. f1 - 1
// of the run into q, one int per frame), by any thread, while other
// channels and other frames go on elsewhere, the peak kept in peak and the
// samples clipped counted in clipped; then the
// channels' values, c.qbuf rows stride apart, packed into out on c.team,
// and the dither state's noise position moved past the run.
template <class T>
void quantizerow(const Coder& c, const T* row, int ch, size_t f0, size_t f1, int* q, double& peak,
                 uint64_t& clipped);
void packrows(Coder& c, size_t stride, size_t frames, unsigned char* out);
// The same first step for the channels first, first + every, ... of the
// interleaved frames f0 .. f1 - 1 of x, quantised frame by frame into their
// rows of q (stride apart): the values quantizerow gives each.
template <class T>
void quantizeframes(const Coder& c, const T* x, int first, int every, size_t f0, size_t f1, int* q, size_t stride,
                    double& peak, uint64_t& clipped);
// The same for equal rates: each value times the gain rounded to the sample
// type, then times the full scale, one by one, on the caller's thread.
// first is the index of x[0] in the whole stream, for the channel.
template <class T>
void codesame(Coder& c, const T* x, size_t n, uint64_t first, unsigned char* out);

}  // namespace varlo::convertdetail
