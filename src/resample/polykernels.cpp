// The upsampler's polyphase sums, built once per instruction set (see
// base/cpu.h): a build for a wider set renames the namespace (polykern_avx2).
//
// Output p of a run is the sum of the taps of row order[t] times the frames
// from x on; a non-zero step[t] then moves x by one frame.  The short fixed
// lengths (7 and 9 taps) sum the exact products in double, in pairs, and
// round once:
//   7 taps: ((p0 + p1) + (p2 + p3)) + ((p4 + p5) + p6)
//   9 taps: (((p0 + p1) + (p2 + p3)) + ((p4 + p5) + (p6 + p7))) + p8
// Any other length rounds the running sum to single after every tap.  The
// vector forms below compute four outputs at once and give each output the
// same operations in the same order, so every path gives the same bits.
// The baseline build sums them one output at a time: in two-double SSE2
// vectors the shuffles cost more than they save.
#include <cstddef>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "resample/polykernels.h"

namespace varlo::polykern {

namespace {

#if defined(__AVX2__)
// Four outputs of the exact sums: the products of taps 0..7 of each in two
// 4-double vectors (with seven taps the eighth is replaced by -0.0, so that
// p6 + -0.0 is p6 exactly whatever its sign; the row and the frames are read
// one float past their seven, the buffers keep that slack), then
//   hadd:        (p0 + p1, p4 + p5, p2 + p3, p6 + p7)
//   + halves swapped: (a, b, a, b) with a = (p0 + p1) + (p2 + p3) and
//                     b = (p4 + p5) + (p6 + p7), addition being commutative
//   hadd of two outputs: (a + b) of each.
template <int NY>
inline __m256d halfsums(const float* row, const float* x) {
    const __m256d lo = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(row)), _mm256_cvtps_pd(_mm_loadu_ps(x)));
    __m256d hi = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(row + 4)), _mm256_cvtps_pd(_mm_loadu_ps(x + 4)));
    if constexpr (NY == 7) hi = _mm256_blend_pd(hi, _mm256_set1_pd(-0.0), 0x8);
    const __m256d s = _mm256_hadd_pd(lo, hi);
    return _mm256_add_pd(s, _mm256_permute2f128_pd(s, s, 0x01));
}

template <int NY>
inline void exactfour(float* out, const float* const* r, const float* const* xs) {
    const __m256d ab = _mm256_hadd_pd(halfsums<NY>(r[0], xs[0]), halfsums<NY>(r[1], xs[1]));
    const __m256d cd = _mm256_hadd_pd(halfsums<NY>(r[2], xs[2]), halfsums<NY>(r[3], xs[3]));
    __m256d sum = _mm256_blend_pd(ab, cd, 0xC);
    if constexpr (NY == 9)
        sum = _mm256_add_pd(sum, _mm256_set_pd(double(r[3][8]) * double(xs[3][8]), double(r[2][8]) * double(xs[2][8]),
                                               double(r[1][8]) * double(xs[1][8]), double(r[0][8]) * double(xs[0][8])));
    _mm_storeu_ps(out, _mm256_cvtpd_ps(sum));
}
#endif

template <int NY>
inline double exactsum(const float* row, const float* x) {
    auto pr = [&](int q) { return double(row[q]) * double(x[q]); };
    const double a = (pr(0) + pr(1)) + (pr(2) + pr(3));
    if constexpr (NY == 7) return a + ((pr(4) + pr(5)) + pr(6));
    return (a + ((pr(4) + pr(5)) + (pr(6) + pr(7)))) + pr(8);
}

inline float singlesum(const float* row, const float* x, int ny) {
    float sum = 0.0f;
    for (int q = 0; q < ny; ++q) sum += row[q] * x[q];
    return sum;
}

template <int NY>
void run(float* __restrict out, int n, const float* x, const float* coef, const int* order, const int* step,
         int len, int t, int ny) {
    const size_t rowlen = NY != 0 ? size_t(NY) : size_t(ny);
    int p = 0;
    for (; p + 4 <= n; p += 4) {
        const float* r[4];
        const float* xs[4];
        for (int o = 0; o < 4; ++o) {
            r[o] = coef + size_t(order[t]) * rowlen;
            xs[o] = x;
            x += step[t] != 0;
            if (++t == len) t = 0;
        }
        if constexpr (NY == 0) {
            // Four running sums side by side, so that they overlap instead
            // of waiting on each other; each keeps its tap order.
            float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
            for (int q = 0; q < ny; ++q) {
                s0 += r[0][q] * xs[0][q];
                s1 += r[1][q] * xs[1][q];
                s2 += r[2][q] * xs[2][q];
                s3 += r[3][q] * xs[3][q];
            }
            out[p] = s0;
            out[p + 1] = s1;
            out[p + 2] = s2;
            out[p + 3] = s3;
        } else {
#if defined(__AVX2__)
            exactfour<NY>(out + p, r, xs);
#else
            for (int o = 0; o < 4; ++o) out[p + o] = static_cast<float>(exactsum<NY>(r[o], xs[o]));
#endif
        }
    }
    for (; p < n; ++p) {
        if constexpr (NY != 0)
            out[p] = static_cast<float>(exactsum<NY>(coef + size_t(order[t]) * NY, x));
        else
            out[p] = singlesum(coef + size_t(order[t]) * size_t(ny), x, ny);
        x += step[t] != 0;
        if (++t == len) t = 0;
    }
}

}  // namespace

PolyRun pickrun(int ny) { return ny == 7 ? run<7> : ny == 9 ? run<9> : run<0>; }

}  // namespace varlo::polykern
