// The converters' polyphase kernels (polykernels.cpp), one set per
// instruction set.
#pragma once

namespace varlo::polykern {

// n outputs of one channel into out from its contiguous frames x, the
// pattern (order, step, len entries) starting at entry t; ny taps per row of
// coef.  x and coef must be readable one float past their last tap.
using PolyRun = void (*)(float* out, int n, const float* x, const float* coef, const int* order, const int* step,
                         int len, int t, int ny);

// The kernel for rows of ny taps.
PolyRun pickrun(int ny);

// The downsampler's: n outputs of one channel into out; output p is the sum
// of the ny taps at coef + rowpos[p] times b2 from readpos[p] on, the running
// sum rounded to single after every tap.  b2 and coef must be readable
// polyslack floats past their last tap.
using DownRun = void (*)(float* out, const float* b2, const float* coef, int ny, const int* readpos,
                         const int* rowpos, int n);
DownRun pickdown();

}  // namespace varlo::polykern

namespace varlo::polykern_avx2 {
polykern::PolyRun pickrun(int ny);
polykern::DownRun pickdown();
}

namespace varlo {
// The kernels for this run's instruction set.
polykern::PolyRun polyrunfor(int ny);
polykern::DownRun downrunfor();
// Floats of slack behind the frames and the rows that the kernels read.
inline constexpr int polyslack = 8;
}  // namespace varlo
