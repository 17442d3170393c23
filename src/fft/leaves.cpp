// Fixed-size transforms and permutations of the complex FFT.
#include <cstddef>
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

namespace {

inline v4sf lo2(v4sf v) { return __builtin_shufflevector(v, v, 0, 1, 0, 1); }
inline v4sf hi2(v4sf v) { return __builtin_shufflevector(v, v, 2, 3, 2, 3); }

// [p0, p1] -> [p0 + p1, p0 - p1]
inline v4sf plain2v(v4sf v) { return lo2(v) + hi2(v) * v4sf{1.0f, 1.0f, -1.0f, -1.0f}; }
// [p0, p1] -> [p0 + i p1, p0 - i p1]
inline v4sf twist2v(v4sf v) {
    return lo2(v) + __builtin_shufflevector(v, v, 3, 2, 3, 2) * v4sf{-1.0f, 1.0f, 1.0f, -1.0f};
}

// Four values [x0, x1], [x2, x3] of a plain block, completed in bit-reversed
// order: the 4-point butterfly is a 2-point one on the sums and a twisted
// 2-point one on the differences.
inline void plain4v(float* a, v4sf v, v4sf w) {
    store4(a, plain2v(v + w));
    store4(a + 4, twist2v(v - w));
}

// Four values of a twisted block (pending factor e^{i pi k/4}):
// [A, C] = [x0 + i x2, x1 + i x3] and [B, D] = [x0 - i x2, x1 - i x3]; C is
// turned by e^{i pi/4} = c (1 + i), D by e^{3 i pi/4} = c (-1 + i).
inline void twist4v(float* a, v4sf v, v4sf w, float c) {
    const v4sf iw = itimes2(w);
    const v4sf ac = v + iw, bd = v - iw;
    const v4sf acw = (ac + __builtin_shufflevector(ac, ac, 0, 1, 3, 2) * v4sf{0.0f, 0.0f, -1.0f, 1.0f}) *
                     v4sf{1.0f, 1.0f, c, c};
    const v4sf bdw = (bd + __builtin_shufflevector(bd, bd, 0, 1, 3, 2) * v4sf{0.0f, 0.0f, 1.0f, -1.0f}) *
                     v4sf{1.0f, 1.0f, -c, -c};
    store4(a, plain2v(acw));
    store4(a + 4, plain2v(bdw));
}

}  // namespace

void leaf8a(float* a, const float* t) {
    const float c = t[1];
    v4sf x0 = load4(a), x1 = load4(a + 4), x2 = load4(a + 8), x3 = load4(a + 12);
    bfly1v(x0, x1, x2, x3, twiddle2(1.0f, 0.0f, c, c), twiddle2(1.0f, 0.0f, -c, c));
    store4(a, plain2v(x0));
    store4(a + 4, twist2v(x1));
    store4(a + 8, plain2v(x2));
    store4(a + 12, plain2v(x3));
}

void leaf8b(float* a, const float* t) {
    const float c = t[1], c8 = t[4], s8 = t[5];
    v4sf x0 = load4(a), x1 = load4(a + 4), x2 = load4(a + 8), x3 = load4(a + 12);
    bfly2v(x0, x1, x2, x3, twiddle2(1.0f, 0.0f, c8, s8), twiddle2(c, c, s8, c8), twiddle2(1.0f, 0.0f, s8, c8),
           twiddle2(-c, c, -c8, -s8));
    store4(a, plain2v(x0));
    store4(a + 4, twist2v(x1));
    store4(a + 8, plain2v(x2));
    store4(a + 12, twist2v(x3));
}

void leaf16a(float* a, const float* t) {
    const float c = t[1];
    const float s8 = t[1] * t[2];
    const float c8 = t[2] + s8;
    v4sf u0 = load4(a), u1 = load4(a + 4), u2 = load4(a + 8), u3 = load4(a + 12);
    v4sf u4 = load4(a + 16), u5 = load4(a + 20), u6 = load4(a + 24), u7 = load4(a + 28);
    bfly1v(u0, u2, u4, u6, twiddle2(1.0f, 0.0f, c8, s8), twiddle2(1.0f, 0.0f, s8, c8));
    bfly1v(u1, u3, u5, u7, twiddle2(c, c, s8, c8), twiddle2(-c, c, -c8, -s8));
    plain4v(a, u0, u1);
    twist4v(a + 8, u2, u3, c);
    plain4v(a + 16, u4, u5);
    plain4v(a + 24, u6, u7);
}

void leaf16b(float* a, const float* t) {
    const float c = t[1];
    const float c16 = t[4], s16 = t[5], c316 = t[6], s316 = t[7], c8 = t[8], s8 = t[9];
    v4sf u0 = load4(a), u1 = load4(a + 4), u2 = load4(a + 8), u3 = load4(a + 12);
    v4sf u4 = load4(a + 16), u5 = load4(a + 20), u6 = load4(a + 24), u7 = load4(a + 28);
    bfly2v(u0, u2, u4, u6, twiddle2(1.0f, 0.0f, c16, s16), twiddle2(c, c, s316, c316),
           twiddle2(1.0f, 0.0f, c316, s316), twiddle2(-c, c, -c16, s16));
    bfly2v(u1, u3, u5, u7, twiddle2(c8, s8, c316, s316), twiddle2(s8, c8, s16, c16), twiddle2(s8, c8, -s16, c16),
           twiddle2(-c8, -s8, -s316, -c316));
    plain4v(a, u0, u1);
    twist4v(a + 8, u2, u3, c);
    plain4v(a + 16, u4, u5);
    twist4v(a + 24, u6, u7, c);
}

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
void bitrevt(int n, int* s, float* a) {
    // Positions are float offsets of complex values.
    auto sw = [a](int x, int y) {
        float xr = a[x], xi = a[x + 1];
        a[x] = a[y];
        a[x + 1] = conj ? -a[y + 1] : a[y + 1];
        a[y] = xr;
        a[y + 1] = conj ? -xi : xi;
    };
    auto neg = [a](int x) { a[x + 1] = -a[x + 1]; };
    s[0] = 0;
    int l = 1, m = n;
    while (8 * l < m) {
        m >>= 1;
        for (int j = 0; j < l; ++j) s[l + j] = s[j] + m;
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

template <bool conj>
void bitrevblocked(int n, float* a) {
    const int bits = __builtin_ctz(unsigned(n / 2));  // n / 2 complex values
    const int midbits = bits - 2 * blockbits;
    const std::size_t histride = std::size_t(1) << (bits - blockbits);  // complex values
    unsigned rb[blockside];
    for (int i = 0; i < blockside; ++i) rb[i] = revbits(unsigned(i), blockbits);
    float x[2 * blockside * blockside], y[2 * blockside * blockside];
    auto gather = [&](float* buf, std::size_t mid) {
        for (int h = 0; h < blockside; ++h) {
            const float* src = a + 2 * (std::size_t(h) * histride + (mid << blockbits));
            for (int l = 0; l < 2 * blockside; ++l) buf[2 * blockside * h + l] = src[l];
        }
    };
    // Block mid receives buf, gathered from the block of the reversed middle.
    auto scatter = [&](const float* buf, std::size_t mid) {
        for (int h = 0; h < blockside; ++h) {
            float* dst = a + 2 * (std::size_t(h) * histride + (mid << blockbits));
            for (int l = 0; l < blockside; ++l) {
                const float* v = buf + 2 * (blockside * rb[l] + rb[h]);
                dst[2 * l] = v[0];
                dst[2 * l + 1] = conj ? -v[1] : v[1];
            }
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
constexpr int blockedfrom = 8192;

}  // namespace

void bitrev(int n, int* s, float* a) {
    if (n >= blockedfrom)
        bitrevblocked<false>(n, a);
    else
        bitrevt<false>(n, s, a);
}
void bitrevconj(int n, int* s, float* a) {
    if (n >= blockedfrom)
        bitrevblocked<true>(n, a);
    else
        bitrevt<true>(n, s, a);
}

}  // namespace varlo::fftdetail
