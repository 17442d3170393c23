// Butterflies shared by the leaf kernels and the stages of the complex FFT.
// a points at a block of interleaved complex values; k and q are complex
// indices (q: the quarter length).  Every result is stored in single precision.
#pragma once

namespace varlo::fftdetail {

// Plain split-radix butterfly at k:
//   x0 + x2 + x1 + x3,  x0 + x2 - (x1 + x3),
//   ((x0 - x2) + i(x1 - x3)) w1,  ((x0 - x2) - i(x1 - x3)) w3.
inline void bfly1(float* __restrict a, int k, int q, float w1r, float w1i, float w3r, float w3i) {
    float* p0 = a + 2 * k;
    float* p1 = p0 + 2 * q;
    float* p2 = p1 + 2 * q;
    float* p3 = p2 + 2 * q;
    const float s02r = p0[0] + p2[0], s02i = p0[1] + p2[1];
    const float d02r = p0[0] - p2[0], d02i = p0[1] - p2[1];
    const float s13r = p1[0] + p3[0], s13i = p1[1] + p3[1];
    const float d13r = p1[0] - p3[0], d13i = p1[1] - p3[1];
    p0[0] = s02r + s13r;
    p0[1] = s02i + s13i;
    p1[0] = s02r - s13r;
    p1[1] = s02i - s13i;
    const float ar = d02r - d13i, ai = d02i + d13r;
    const float br = d02r + d13i, bi = d02i - d13r;
    p2[0] = ar * w1r - ai * w1i;
    p2[1] = ai * w1r + ar * w1i;
    p3[0] = br * w3r - bi * w3i;
    p3[1] = bi * w3r + br * w3i;
}

// The same butterfly without factors (k = 0 of a plain block).
inline void bfly1u(float* __restrict a, int q) { bfly1(a, 0, q, 1.0f, 0.0f, 1.0f, 0.0f); }

// Butterfly of a twisted block at k, with A = x0 + i x2, B = x0 - i x2,
// C = x1 + i x3, D = x1 - i x3:
//   A wa + C wc,  A wa - C wc,  B wb + D wd,  B wb - D wd.
inline void bfly2(float* __restrict a, int k, int q, float war, float wai, float wcr, float wci,
                  float wbr, float wbi, float wdr, float wdi) {
    float* p0 = a + 2 * k;
    float* p1 = p0 + 2 * q;
    float* p2 = p1 + 2 * q;
    float* p3 = p2 + 2 * q;
    const float ar = p0[0] - p2[1], ai = p0[1] + p2[0];
    const float br = p0[0] + p2[1], bi = p0[1] - p2[0];
    const float cr = p1[0] - p3[1], ci = p1[1] + p3[0];
    const float dr = p1[0] + p3[1], di = p1[1] - p3[0];
    const float awr = ar * war - ai * wai, awi = ai * war + ar * wai;
    const float cwr = cr * wcr - ci * wci, cwi = ci * wcr + cr * wci;
    const float bwr = br * wbr - bi * wbi, bwi = bi * wbr + br * wbi;
    const float dwr = dr * wdr - di * wdi, dwi = di * wdr + dr * wdi;
    p0[0] = awr + cwr;
    p0[1] = awi + cwi;
    p1[0] = awr - cwr;
    p1[1] = awi - cwi;
    p2[0] = bwr + dwr;
    p2[1] = bwi + dwi;
    p3[0] = bwr - dwr;
    p3[1] = bwi - dwi;
}

// k = 0 of a twisted block: wa = wb = 1, wc = c (1 + i), wd = c (-1 + i).
inline void bfly2z(float* __restrict a, int q, float c) { bfly2(a, 0, q, 1.0f, 0.0f, c, c, 1.0f, 0.0f, -c, c); }

}  // namespace varlo::fftdetail

// ---- Two butterflies at once -----------------------------------------------
// The same butterflies for the neighbours k and k + 1, on 4-float vectors
// [re(k), im(k), re(k+1), im(k+1)].  The generic vector extension of g++ and
// clang compiles to SSE on x86-64 and to NEON on ARM.  g++ 12 -O3 does
// vectorise the scalar loops once they are split for it, but without gain:
// forward plus inverse of 65536 floats took 716 us split against 681 us
// unsplit, and takes 541 us with these kernels (bench/fftbench, fastest of 9
// runs pinned with taskset).  Every lane performs the scalar formula's
// operations in the same order, so results are identical to the scalar
// butterflies.
namespace varlo::fftdetail {

typedef float v4sf __attribute__((vector_size(16)));

inline v4sf load4(const float* p) {
    v4sf v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
inline void store4(float* p, v4sf v) { __builtin_memcpy(p, &v, sizeof v); }
inline v4sf swapri(v4sf v) { return __builtin_shufflevector(v, v, 1, 0, 3, 2); }

// Factors of the two lanes: wr = [r0, r0, r1, r1], wis = [-i0, i0, -i1, i1].
struct Twiddle2 {
    v4sf wr, wis;
};
inline Twiddle2 twiddle2(float r0, float i0, float r1, float i1) {
    return {v4sf{r0, r0, r1, r1}, v4sf{-i0, i0, -i1, i1}};
}
// Factors of two lanes taken from two 4-float table groups: the real part is
// entry R and the imaginary part entry I of group a (lane 0) and of group b
// (lane 1).  pickneg gives the negated factors.
template <int R, int I>
inline Twiddle2 pick(v4sf a, v4sf b) {
    return {__builtin_shufflevector(a, b, R, R, R + 4, R + 4),
            __builtin_shufflevector(a, b, I, I, I + 4, I + 4) * v4sf{-1.0f, 1.0f, -1.0f, 1.0f}};
}
template <int R, int I>
inline Twiddle2 pickneg(v4sf a, v4sf b) {
    const Twiddle2 w = pick<R, I>(a, b);
    return {-w.wr, -w.wis};
}

// z w for each lane: (zr wr + zi (-wi), zi wr + zr wi), as the scalar
// (zr wr - zi wi, zi wr + zr wi).
inline v4sf cmul2(v4sf z, const Twiddle2& w) { return z * w.wr + swapri(z) * w.wis; }
// i z for each lane, as (-zi, zr); exact.
inline v4sf itimes2(v4sf z) { return swapri(z) * v4sf{-1.0f, 1.0f, -1.0f, 1.0f}; }

#if VARLO_WIDE
// The same products on 8-float vectors (four complex values), for the wider
// builds' stage loops below.
typedef float v8sf __attribute__((vector_size(32)));

inline v8sf load8(const float* p) {
    v8sf v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
inline void store8(float* p, v8sf v) { __builtin_memcpy(p, &v, sizeof v); }
inline v8sf swapri(v8sf v) { return __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6); }

struct Twiddle4 {
    v8sf wr, wis;
};
inline v8sf cmul2(v8sf z, const Twiddle4& w) { return z * w.wr + swapri(z) * w.wis; }
inline v8sf itimes2(v8sf z) { return swapri(z) * v8sf{-1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f}; }
#endif

// The butterflies on four vectors held in registers, for either vector width
// (W the factors of its lanes).
template <class V, class W>
inline void bfly1w(V& x0, V& x1, V& x2, V& x3, const W& w1, const W& w3) {
    const V s02 = x0 + x2, d02 = x0 - x2, s13 = x1 + x3, d13 = x1 - x3;
    const V id13 = itimes2(d13);
    x0 = s02 + s13;
    x1 = s02 - s13;
    x2 = cmul2(d02 + id13, w1);
    x3 = cmul2(d02 - id13, w3);
}

template <class V, class W>
inline void bfly2w(V& x0, V& x1, V& x2, V& x3, const W& wa, const W& wc, const W& wb, const W& wd) {
    const V ix2 = itimes2(x2), ix3 = itimes2(x3);
    const V aw = cmul2(x0 + ix2, wa), cw = cmul2(x1 + ix3, wc);
    const V bw = cmul2(x0 - ix2, wb), dw = cmul2(x1 - ix3, wd);
    x0 = aw + cw;
    x1 = aw - cw;
    x2 = bw + dw;
    x3 = bw - dw;
}

inline void bfly1v(v4sf& x0, v4sf& x1, v4sf& x2, v4sf& x3, const Twiddle2& w1, const Twiddle2& w3) {
    bfly1w(x0, x1, x2, x3, w1, w3);
}
inline void bfly2v(v4sf& x0, v4sf& x1, v4sf& x2, v4sf& x3, const Twiddle2& wa, const Twiddle2& wc,
                   const Twiddle2& wb, const Twiddle2& wd) {
    bfly2w(x0, x1, x2, x3, wa, wc, wb, wd);
}

// A butterfly on the vectors at k of the four quarters: two neighbouring k
// with 4-float vectors, four with 8-float ones.
template <class V>
inline V loadv(const float* p) {
    V v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
template <class V>
inline void storev(float* p, V v) {
    __builtin_memcpy(p, &v, sizeof v);
}

template <class V, class W>
inline void bfly1at(float* __restrict a, int k, int q, const W& w1, const W& w3) {
    float* p0 = a + 2 * k;
    float* p1 = p0 + 2 * q;
    float* p2 = p1 + 2 * q;
    float* p3 = p2 + 2 * q;
    V x0 = loadv<V>(p0), x1 = loadv<V>(p1), x2 = loadv<V>(p2), x3 = loadv<V>(p3);
    bfly1w(x0, x1, x2, x3, w1, w3);
    storev(p0, x0);
    storev(p1, x1);
    storev(p2, x2);
    storev(p3, x3);
}

template <class V, class W>
inline void bfly2at(float* __restrict a, int k, int q, const W& wa, const W& wc, const W& wb, const W& wd) {
    float* p0 = a + 2 * k;
    float* p1 = p0 + 2 * q;
    float* p2 = p1 + 2 * q;
    float* p3 = p2 + 2 * q;
    V x0 = loadv<V>(p0), x1 = loadv<V>(p1), x2 = loadv<V>(p2), x3 = loadv<V>(p3);
    bfly2w(x0, x1, x2, x3, wa, wc, wb, wd);
    storev(p0, x0);
    storev(p1, x1);
    storev(p2, x2);
    storev(p3, x3);
}

inline void bfly1pair(float* __restrict a, int k, int q, const Twiddle2& w1, const Twiddle2& w3) {
    bfly1at<v4sf>(a, k, q, w1, w3);
}
inline void bfly2pair(float* __restrict a, int k, int q, const Twiddle2& wa, const Twiddle2& wc,
                      const Twiddle2& wb, const Twiddle2& wd) {
    bfly2at<v4sf>(a, k, q, wa, wc, wb, wd);
}

}  // namespace varlo::fftdetail

// ---- Four butterflies at once ------------------------------------------------
// In a build for a wider instruction set (VARLO_WIDE), the same butterflies
// for k .. k + 3 on 8-float vectors.  Each lane still performs the scalar
// formula's operations in the same order, so the results are those of the
// pairs above, bit for bit.
#if VARLO_WIDE
namespace varlo::fftdetail {

// Factors of four lanes from four 4-float table groups held in two vectors
// (a: floats 0..7, b: floats 8..15 of the pair): lane j takes entry R (real)
// and I (imaginary) of the group that starts at float Oj.
template <int R, int I, int O0, int O1, int O2, int O3>
inline Twiddle4 pick4(v8sf a, v8sf b) {
    return {__builtin_shufflevector(a, b, O0 + R, O0 + R, O1 + R, O1 + R, O2 + R, O2 + R, O3 + R, O3 + R),
            __builtin_shufflevector(a, b, O0 + I, O0 + I, O1 + I, O1 + I, O2 + I, O2 + I, O3 + I, O3 + I) *
                v8sf{-1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f}};
}
template <int R, int I, int O0, int O1, int O2, int O3>
inline Twiddle4 pick4neg(v8sf a, v8sf b) {
    const Twiddle4 w = pick4<R, I, O0, O1, O2, O3>(a, b);
    return {-w.wr, -w.wis};
}

inline void bfly1quad(float* __restrict a, int k, int q, const Twiddle4& w1, const Twiddle4& w3) {
    bfly1at<v8sf>(a, k, q, w1, w3);
}
inline void bfly2quad(float* __restrict a, int k, int q, const Twiddle4& wa, const Twiddle4& wc,
                      const Twiddle4& wb, const Twiddle4& wd) {
    bfly2at<v8sf>(a, k, q, wa, wc, wb, wd);
}

}  // namespace varlo::fftdetail
#endif
