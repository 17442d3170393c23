// The upsampler's polyphase kernels (polykernels.cpp), one set per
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

}  // namespace varlo::polykern

namespace varlo::polykern_avx2 {
polykern::PolyRun pickrun(int ny);
}

namespace varlo {
// The kernel for rows of ny taps on the instruction set of this run.
polykern::PolyRun polyrunfor(int ny);
// Floats of slack behind the frames and the rows that the kernels read.
inline constexpr int polyslack = 8;
}  // namespace varlo
