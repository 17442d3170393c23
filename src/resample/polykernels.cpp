// The polyphase sums of both converters, built once per instruction set (see
// base/cpu.h): a build for a wider set renames the namespace (polykern_avx2).
//
// Output p of a run is the sum of the taps of row order[t] times the frames
// from x on; a non-zero step[t] then moves x by one frame.  The short fixed
// lengths (7 and 9 taps) sum the exact products in double, in pairs, and
// round once:
//   7 taps: ((p0 + p1) + (p2 + p3)) + ((p4 + p5) + p6)
//   9 taps: (((p0 + p1) + (p2 + p3)) + ((p4 + p5) + (p6 + p7))) + p8
// Any other length rounds the running sum to single after every tap.  The
// AVX2 forms below compute four exact sums or eight single-precision sums at
// once and give each output the same operations in the same order, so every
// path gives the same bits.  The baseline build forms the exact sums one
// output at a time (in two-double SSE2 vectors the shuffles cost more than
// they save) and runs four single-precision sums side by side.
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

// Eight outputs of running single-precision sums: the products of eight
// taps of each output are formed in one vector per output, transposed so
// that one vector holds tap q of all eight, and added tap after tap.  Each
// sum is the scalar one: 0 + p0, then + p1, ..., rounded after every tap.
// Rows and frames are read up to seven floats past their ny taps.
inline void transpose8(__m256* v) {
    const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]), t1 = _mm256_unpackhi_ps(v[0], v[1]);
    const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]), t3 = _mm256_unpackhi_ps(v[2], v[3]);
    const __m256 t4 = _mm256_unpacklo_ps(v[4], v[5]), t5 = _mm256_unpackhi_ps(v[4], v[5]);
    const __m256 t6 = _mm256_unpacklo_ps(v[6], v[7]), t7 = _mm256_unpackhi_ps(v[6], v[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    v[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    v[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    v[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    v[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    v[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    v[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    v[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    v[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

inline void singleeight(float* out, const float* const* r, const float* const* x, int ny) {
    __m256 sum = _mm256_setzero_ps();
    for (int q0 = 0; q0 < ny; q0 += 8) {
        __m256 p[8];
        for (int o = 0; o < 8; ++o) p[o] = _mm256_mul_ps(_mm256_loadu_ps(r[o] + q0), _mm256_loadu_ps(x[o] + q0));
        transpose8(p);
        const int taps = ny - q0 < 8 ? ny - q0 : 8;
        for (int q = 0; q < taps; ++q) sum = _mm256_add_ps(sum, p[q]);
    }
    _mm256_storeu_ps(out, sum);
}
#endif

template <int NY>
inline double exactsum(const float* row, const float* x) {
    auto pr = [&](int q) { return double(row[q]) * double(x[q]); };
    const double a = (pr(0) + pr(1)) + (pr(2) + pr(3));
    if constexpr (NY == 7) return a + ((pr(4) + pr(5)) + pr(6));
    return (a + ((pr(4) + pr(5)) + (pr(6) + pr(7)))) + pr(8);
}

// A running single-precision sum, tap after tap.
inline float singlesum(const float* row, const float* x, int ny) {
    float sum = 0;
    for (int q = 0; q < ny; ++q) sum += row[q] * x[q];
    return sum;
}

// Four running sums side by side, so that they overlap instead of waiting
// on each other; each keeps its tap order.
inline void fourrunning(float* out, const float* const* r, const float* const* x, int ny) {
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (int q = 0; q < ny; ++q) {
        s0 += r[0][q] * x[0][q];
        s1 += r[1][q] * x[1][q];
        s2 += r[2][q] * x[2][q];
        s3 += r[3][q] * x[3][q];
    }
    out[0] = s0;
    out[1] = s1;
    out[2] = s2;
    out[3] = s3;
}

template <int NY>
void run(float* __restrict out, int n, const float* x, const float* coef, const int* order, const int* step,
         int len, int t, int ny) {
    const size_t rowlen = NY != 0 ? size_t(NY) : size_t(ny);
    int p = 0;
#if defined(__AVX2__)
    if constexpr (NY == 0) {
        for (; p + 8 <= n; p += 8) {
            const float* r[8];
            const float* xs[8];
            for (int o = 0; o < 8; ++o) {
                r[o] = coef + size_t(order[t]) * rowlen;
                xs[o] = x;
                x += step[t] != 0;
                if (++t == len) t = 0;
            }
            singleeight(out + p, r, xs, ny);
        }
    }
#endif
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
            fourrunning(out + p, r, xs, ny);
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

// The downsampler's sums: output p takes the ny taps at coef + rowpos[p]
// times b2 from readpos[p] on.
void downrun(float* __restrict out, const float* b2, const float* coef, int ny, const int* readpos,
             const int* rowpos, int n) {
    int p = 0;
#if defined(__AVX2__)
    for (; p + 8 <= n; p += 8) {
        const float* r[8];
        const float* xs[8];
        for (int o = 0; o < 8; ++o) {
            r[o] = coef + rowpos[p + o];
            xs[o] = b2 + readpos[p + o];
        }
        singleeight(out + p, r, xs, ny);
    }
#endif
    // Four outputs at a time, so that their independent sums overlap.
    for (; p + 4 <= n; p += 4) {
        const float* r[4] = {coef + rowpos[p], coef + rowpos[p + 1], coef + rowpos[p + 2], coef + rowpos[p + 3]};
        const float* xs[4] = {b2 + readpos[p], b2 + readpos[p + 1], b2 + readpos[p + 2], b2 + readpos[p + 3]};
        fourrunning(out + p, r, xs, ny);
    }
    for (; p < n; ++p) out[p] = singlesum(coef + rowpos[p], b2 + readpos[p], ny);
}

}  // namespace

PolyRun pickrun(int ny) { return ny == 7 ? run<7> : ny == 9 ? run<9> : run<0>; }
DownRun pickdown() { return downrun; }

}  // namespace varlo::polykern
