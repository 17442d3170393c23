// The converters' polyphase kernels (polykernels.cpp), one set per
// instruction set.
#pragma once

#include <type_traits>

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

// The same in double precision, for precise profiles: every sum runs over
// its taps in order, in double.
using PolyRunD = void (*)(double* out, int n, const double* x, const double* coef, const int* order,
                          const int* step, int len, int t, int ny);
using DownRunD = void (*)(double* out, const double* b2, const double* coef, int ny, const int* readpos,
                          const int* rowpos, int n);
PolyRunD pickrund();
DownRunD pickdownd();

}  // namespace varlo::polykern

namespace varlo::polykern_avx2 {
polykern::PolyRun pickrun(int ny);
polykern::DownRun pickdown();
polykern::PolyRunD pickrund();
polykern::DownRunD pickdownd();
}

namespace varlo {
// The kernels of sample type T (float, or double for precise profiles).
template <class T>
using PolyRunOf = std::conditional_t<std::is_same_v<T, float>, polykern::PolyRun, polykern::PolyRunD>;
template <class T>
using DownRunOf = std::conditional_t<std::is_same_v<T, float>, polykern::DownRun, polykern::DownRunD>;
// Those for this run's instruction set (float and double instantiated).
template <class T>
PolyRunOf<T> polyrunfor(int ny);
template <class T>
DownRunOf<T> downrunfor();
// Floats of slack behind the frames and the rows that the kernels read.
inline constexpr int polyslack = 8;
}  // namespace varlo
