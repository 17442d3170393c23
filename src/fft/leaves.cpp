// Fixed-size transforms and permutations of the complex FFT.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "fft/detail.h"
#include "fft/kernels.h"

namespace varlo::fftdetail {

namespace {

// Two-point transform: (x0 + x1, x0 - x1).
inline void plain2(float* p) {
    const float r = p[0] - p[2], i = p[1] - p[3];
    p[0] += p[2];
    p[1] += p[3];
    p[2] = r;
    p[3] = i;
}

inline void swapc(float* a, int x, int y) {
    std::swap(a[2 * x], a[2 * y]);
    std::swap(a[2 * x + 1], a[2 * y + 1]);
}

}  // namespace

void dft2(float* a) { plain2(a); }

void dft4fwd(float* a) {
    bfly1u(a, 1);   // X0, X2, X1, X3
    swapc(a, 1, 2);
}

void dft4bwd(float* a) {
    bfly1u(a, 1);
    // X0, X2, X1+, X3+; the backward X1 is the forward X3 and vice versa.
    swapc(a, 1, 3);
    swapc(a, 2, 3);
}

// The leaves work on whole vectors of two complex values.  Multiplying a lane
// by the factor 1 adds a zero product, which can only change the sign of a
// zero result.
//
// Each leaf is written once, for a vector type V and a memory view M: with
// 4-float vectors it completes one block; in a build for a wider instruction
// set (VARLO_WIDE) 8-float vectors carry two blocks at once, one in each
// half, and every shuffle stays within its half.  Each lane performs the
// same operations in the same order either way.

namespace {

// Shuffles of the two complex values of each half.
template <int I0, int I1, int I2, int I3>
inline v4sf inhalf(v4sf v) {
    return __builtin_shufflevector(v, v, I0, I1, I2, I3);
}
inline v4sf vec(float a, float b, float c, float d) { return v4sf{a, b, c, d}; }
inline Twiddle2 tw(v4sf, float r0, float i0, float r1, float i1) { return twiddle2(r0, i0, r1, i1); }

#if VARLO_WIDE
template <int I0, int I1, int I2, int I3>
inline v8sf inhalf(v8sf v) {
    return __builtin_shufflevector(v, v, I0, I1, I2, I3, I0 + 4, I1 + 4, I2 + 4, I3 + 4);
}
inline v8sf vec8(float a, float b, float c, float d) { return v8sf{a, b, c, d, a, b, c, d}; }
inline Twiddle4 tw(v8sf, float r0, float i0, float r1, float i1) {
    const Twiddle2 w = twiddle2(r0, i0, r1, i1);
    return {__builtin_shufflevector(w.wr, w.wr, 0, 1, 2, 3, 0, 1, 2, 3),
            __builtin_shufflevector(w.wis, w.wis, 0, 1, 2, 3, 0, 1, 2, 3)};
}
#endif

template <class V>
inline V konst(float a, float b, float c, float d) {
#if VARLO_WIDE
    if constexpr (sizeof(V) == 32)
        return vec8(a, b, c, d);
    else
#endif
        return vec(a, b, c, d);
}

template <class V>
inline V lo2(V v) { return inhalf<0, 1, 0, 1>(v); }
template <class V>
inline V hi2(V v) { return inhalf<2, 3, 2, 3>(v); }

// [p0, p1] -> [p0 + p1, p0 - p1]
template <class V>
inline V plain2v(V v) { return lo2(v) + hi2(v) * konst<V>(1.0f, 1.0f, -1.0f, -1.0f); }
// [p0, p1] -> [p0 + i p1, p0 - i p1]
template <class V>
inline V twist2v(V v) {
    return lo2(v) + inhalf<3, 2, 3, 2>(v) * konst<V>(-1.0f, 1.0f, 1.0f, -1.0f);
}

// One block's floats at a (4-float vectors), or two blocks' at a and a + d
// (8-float vectors).
struct One {
    float* a;
    v4sf ld(int off) const { return load4(a + off); }
    void st(int off, v4sf v) const { store4(a + off, v); }
};
#if VARLO_WIDE
struct Two {
    float* a;
    int d;
    v8sf ld(int off) const {
        const v4sf x = load4(a + off), y = load4(a + off + d);
        return __builtin_shufflevector(x, y, 0, 1, 2, 3, 4, 5, 6, 7);
    }
    void st(int off, v8sf v) const {
        store4(a + off, __builtin_shufflevector(v, v, 0, 1, 2, 3));
        store4(a + off + d, __builtin_shufflevector(v, v, 4, 5, 6, 7));
    }
};
#endif

// Four values [x0, x1], [x2, x3] of a plain block, completed in bit-reversed
// order: the 4-point butterfly is a 2-point one on the sums and a twisted
// 2-point one on the differences.
template <class V, class M>
inline void plain4v(const M& m, int off, V v, V w) {
    m.st(off, plain2v(v + w));
    m.st(off + 4, twist2v(v - w));
}

// Four values of a twisted block (pending factor e^{i pi k/4}):
// [A, C] = [x0 + i x2, x1 + i x3] and [B, D] = [x0 - i x2, x1 - i x3]; C is
// turned by e^{i pi/4} = c (1 + i), D by e^{3 i pi/4} = c (-1 + i).
template <class V, class M>
inline void twist4v(const M& m, int off, V v, V w, float c) {
    const V iw = itimes2(w);
    const V ac = v + iw, bd = v - iw;
    const V acw = (ac + inhalf<0, 1, 3, 2>(ac) * konst<V>(0.0f, 0.0f, -1.0f, 1.0f)) * konst<V>(1.0f, 1.0f, c, c);
    const V bdw = (bd + inhalf<0, 1, 3, 2>(bd) * konst<V>(0.0f, 0.0f, 1.0f, -1.0f)) * konst<V>(1.0f, 1.0f, -c, -c);
    m.st(off, plain2v(acw));
    m.st(off + 4, plain2v(bdw));
}

template <class V, class M>
inline void leaf8abody(const M& m, const float* t) {
    const float c = t[1];
    V x0 = m.ld(0), x1 = m.ld(4), x2 = m.ld(8), x3 = m.ld(12);
    bfly1w(x0, x1, x2, x3, tw(V{}, 1.0f, 0.0f, c, c), tw(V{}, 1.0f, 0.0f, -c, c));
    m.st(0, plain2v(x0));
    m.st(4, twist2v(x1));
    m.st(8, plain2v(x2));
    m.st(12, plain2v(x3));
}

template <class V, class M>
inline void leaf8bbody(const M& m, const float* t) {
    const float c = t[1], c8 = t[4], s8 = t[5];
    V x0 = m.ld(0), x1 = m.ld(4), x2 = m.ld(8), x3 = m.ld(12);
    bfly2w(x0, x1, x2, x3, tw(V{}, 1.0f, 0.0f, c8, s8), tw(V{}, c, c, s8, c8), tw(V{}, 1.0f, 0.0f, s8, c8),
           tw(V{}, -c, c, -c8, -s8));
    m.st(0, plain2v(x0));
    m.st(4, twist2v(x1));
    m.st(8, plain2v(x2));
    m.st(12, twist2v(x3));
}

template <class V, class M>
inline void leaf16abody(const M& m, const float* t) {
    const float c = t[1];
    const float s8 = t[1] * t[2];
    const float c8 = t[2] + s8;
    V u0 = m.ld(0), u1 = m.ld(4), u2 = m.ld(8), u3 = m.ld(12);
    V u4 = m.ld(16), u5 = m.ld(20), u6 = m.ld(24), u7 = m.ld(28);
    bfly1w(u0, u2, u4, u6, tw(V{}, 1.0f, 0.0f, c8, s8), tw(V{}, 1.0f, 0.0f, s8, c8));
    bfly1w(u1, u3, u5, u7, tw(V{}, c, c, s8, c8), tw(V{}, -c, c, -c8, -s8));
    plain4v(m, 0, u0, u1);
    twist4v(m, 8, u2, u3, c);
    plain4v(m, 16, u4, u5);
    plain4v(m, 24, u6, u7);
}

template <class V, class M>
inline void leaf16bbody(const M& m, const float* t) {
    const float c = t[1];
    const float c16 = t[4], s16 = t[5], c316 = t[6], s316 = t[7], c8 = t[8], s8 = t[9];
    V u0 = m.ld(0), u1 = m.ld(4), u2 = m.ld(8), u3 = m.ld(12);
    V u4 = m.ld(16), u5 = m.ld(20), u6 = m.ld(24), u7 = m.ld(28);
    bfly2w(u0, u2, u4, u6, tw(V{}, 1.0f, 0.0f, c16, s16), tw(V{}, c, c, s316, c316),
           tw(V{}, 1.0f, 0.0f, c316, s316), tw(V{}, -c, c, -c16, s16));
    bfly2w(u1, u3, u5, u7, tw(V{}, c8, s8, c316, s316), tw(V{}, s8, c8, s16, c16), tw(V{}, s8, c8, -s16, c16),
           tw(V{}, -c8, -s8, -s316, -c316));
    plain4v(m, 0, u0, u1);
    twist4v(m, 8, u2, u3, c);
    plain4v(m, 16, u4, u5);
    twist4v(m, 24, u6, u7, c);
}

}  // namespace

void leaf8a(float* a, const float* t) { leaf8abody<v4sf>(One{a}, t); }
void leaf8b(float* a, const float* t) { leaf8bbody<v4sf>(One{a}, t); }
void leaf16a(float* a, const float* t) { leaf16abody<v4sf>(One{a}, t); }
void leaf16b(float* a, const float* t) { leaf16bbody<v4sf>(One{a}, t); }

#if VARLO_WIDE
void leaf8apair(float* a, int d, const float* t) { leaf8abody<v8sf>(Two{a, d}, t); }
void leaf8bpair(float* a, int d, const float* t) { leaf8bbody<v8sf>(Two{a, d}, t); }
void leaf16apair(float* a, int d, const float* t) { leaf16abody<v8sf>(Two{a, d}, t); }
void leaf16bpair(float* a, int d, const float* t) { leaf16bbody<v8sf>(Two{a, d}, t); }
#endif

void bitrev8(float* a) {
    swapc(a, 1, 4);
    swapc(a, 3, 6);
}

void bitrev16(float* a) {
    swapc(a, 1, 8);
    swapc(a, 2, 4);
    swapc(a, 3, 12);
    swapc(a, 5, 10);
    swapc(a, 7, 14);
    swapc(a, 11, 13);
}

// out[r] = in[rev(-r)], as cycles: each value moves once.
void bitrev8mirror(float* a) {
    // out[1..7] = in[7, 3, 5, 1, 6, 2, 4]: cycles (1 7 4) and (2 3 5 6).
    swapc(a, 1, 7);
    swapc(a, 7, 4);
    swapc(a, 2, 3);
    swapc(a, 3, 5);
    swapc(a, 5, 6);
}

void bitrev16mirror(float* a) {
    // out[1..15] = in[15, 7, 11, 3, 13, 5, 9, 1, 14, 6, 10, 2, 12, 4, 8]:
    // cycles (1 15 8) and (2 7 9 14 4 3 11 10 6 5 13 12).
    swapc(a, 1, 15);
    swapc(a, 15, 8);
    static constexpr int cyc[12] = {2, 7, 9, 14, 4, 3, 11, 10, 6, 5, 13, 12};
    for (int i = 0; i < 11; ++i) swapc(a, cyc[i], cyc[i + 1]);
}

namespace {

template <bool conj>
void bitrevt(int n, const int* s, float* a) {
    // Positions are float offsets of complex values.
    auto sw = [a](int x, int y) {
        float xr = a[x], xi = a[x + 1];
        a[x] = a[y];
        a[x + 1] = conj ? -a[y + 1] : a[y + 1];
        a[y] = xr;
        a[y + 1] = conj ? -xi : xi;
    };
    auto neg = [a](int x) { a[x + 1] = -a[x + 1]; };
    // l offsets in s (makebitrev's), for blocks of m floats.
    int l = 1, m = n;
    while (8 * l < m) {
        m >>= 1;
        l <<= 1;
    }
    const int m2 = 2 * l;
    if (8 * l == m) {
        for (int k = 0; k < l; ++k) {
            for (int j = 0; j < k; ++j) {
                const int j1 = 2 * j + s[k], k1 = 2 * k + s[j];
                sw(j1, k1);
                sw(j1 + m2, k1 + 2 * m2);
                sw(j1 + 2 * m2, k1 + m2);
                sw(j1 + 3 * m2, k1 + 3 * m2);
            }
            const int d = 2 * k + s[k];
            if (conj) {
                neg(d);
                neg(d + 3 * m2);
            }
            sw(d + m2, d + 2 * m2);
        }
    } else {
        if (conj) {
            neg(0);
            neg(m2);
        }
        for (int k = 1; k < l; ++k) {
            for (int j = 0; j < k; ++j) {
                const int j1 = 2 * j + s[k], k1 = 2 * k + s[j];
                sw(j1, k1);
                sw(j1 + m2, k1 + m2);
            }
            if (conj) {
                const int d = 2 * k + s[k];
                neg(d);
                neg(d + m2);
            }
        }
    }
}

// For long transforms the swaps above jump across the whole array.  Here the
// index is split into its top B bits, a middle part and its low B bits:
// rev(hi, mid, lo) = (rev(lo), rev(mid), rev(hi)), so the 2^B x 2^B values
// with one middle part move as one block (read in runs of 2^B neighbours,
// transposed in a small buffer) to the block of the reversed middle part.
constexpr int blockbits = 4;
constexpr int blockside = 1 << blockbits;

inline unsigned revbits(unsigned x, int bits) {
    unsigned r = 0;
    for (int b = 0; b < bits; ++b, x >>= 1) r = (r << 1) | (x & 1u);
    return r;
}

// Four complex values as four 64-bit words.
typedef uint64_t Words4 __attribute__((vector_size(32)));

template <bool conj>
void bitrevblocked(int n, float* a) {
    const int bits = __builtin_ctz(unsigned(n / 2));  // n / 2 complex values
    const int midbits = bits - 2 * blockbits;
    const std::size_t histride = std::size_t(1) << (bits - blockbits);  // complex values
    unsigned rb[blockside];
    for (int i = 0; i < blockside; ++i) rb[i] = revbits(unsigned(i), blockbits);
    // A complex value moves as one 64-bit word; conjugation flips the sign
    // bit of its imaginary half, which is what negating the float does.
    const uint64_t flip = !conj ? 0 : std::endian::native == std::endian::little ? uint64_t(1) << 63 : uint64_t(1) << 31;
    const Words4 flip4 = {flip, flip, flip, flip};
    // The block's rows are gathered in reversed order (row h of the block
    // into row rev(h) of the buffer), so that row h of the block it moves
    // to is column rev(h) of the buffer read in order: the buffer is
    // transposed four by four, four whole rows at a time.
    alignas(32) uint64_t x[blockside * blockside], y[blockside * blockside];
    auto gather = [&](uint64_t* buf, std::size_t mid) {
        for (int h = 0; h < blockside; ++h) {
            const float* src = a + 2 * (std::size_t(h) * histride + (mid << blockbits));
            std::memcpy(buf + blockside * rb[h], src, blockside * sizeof(uint64_t));
        }
    };
    // Block mid receives buf, gathered from the block of the reversed middle.
    auto scatter = [&](const uint64_t* buf, std::size_t mid) {
        float* to = a + 2 * (mid << blockbits);
        for (int c = 0; c < blockside; c += 4) {
            // Columns c .. c + 3 of the buffer: rows rev(c) .. rev(c + 3).
            Words4 t[4][blockside / 4];
            for (int r = 0; r < blockside; r += 4) {
                Words4 v0, v1, v2, v3;
                std::memcpy(&v0, buf + blockside * (r + 0) + c, sizeof v0);
                std::memcpy(&v1, buf + blockside * (r + 1) + c, sizeof v1);
                std::memcpy(&v2, buf + blockside * (r + 2) + c, sizeof v2);
                std::memcpy(&v3, buf + blockside * (r + 3) + c, sizeof v3);
                const Words4 lo01 = __builtin_shufflevector(v0, v1, 0, 4, 2, 6);
                const Words4 hi01 = __builtin_shufflevector(v0, v1, 1, 5, 3, 7);
                const Words4 lo23 = __builtin_shufflevector(v2, v3, 0, 4, 2, 6);
                const Words4 hi23 = __builtin_shufflevector(v2, v3, 1, 5, 3, 7);
                t[0][r / 4] = __builtin_shufflevector(lo01, lo23, 0, 1, 4, 5) ^ flip4;
                t[1][r / 4] = __builtin_shufflevector(hi01, hi23, 0, 1, 4, 5) ^ flip4;
                t[2][r / 4] = __builtin_shufflevector(lo01, lo23, 2, 3, 6, 7) ^ flip4;
                t[3][r / 4] = __builtin_shufflevector(hi01, hi23, 2, 3, 6, 7) ^ flip4;
            }
            for (int j = 0; j < 4; ++j) std::memcpy(to + 2 * (std::size_t(rb[c + j]) * histride), t[j], sizeof t[j]);
        }
    };
    const std::size_t nmid = std::size_t(1) << midbits;
    for (std::size_t mid = 0; mid < nmid; ++mid) {
        const std::size_t rmid = revbits(unsigned(mid), midbits);
        if (rmid < mid) continue;
        gather(x, mid);
        if (rmid != mid) {
            gather(y, rmid);
            scatter(y, mid);
        }
        scatter(x, rmid);
    }
}

// Transforms of at least this many floats use the blocked permutation.
constexpr int blockedfrom = 2048;

}  // namespace

void bitrev(int n, const int* s, float* a) {
    if (n >= blockedfrom)
        bitrevblocked<false>(n, a);
    else
        bitrevt<false>(n, s, a);
}
void bitrevconj(int n, const int* s, float* a) {
    if (n >= blockedfrom)
        bitrevblocked<true>(n, a);
    else
        bitrevt<true>(n, s, a);
}

}  // namespace varlo::fftdetail
