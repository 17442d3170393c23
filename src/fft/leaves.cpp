// Fixed-size transforms and permutations of the complex FFT.
#include <utility>

#include "fft/detail.h"
#include "fft/kernels.h"

namespace varlo::fftdetail {

namespace {

// Two-point blocks: plain (x0 + x1, x0 - x1); twisted (x0 + i x1, x0 - i x1).
inline void plain2(float* p) {
    const float r = p[0] - p[2], i = p[1] - p[3];
    p[0] += p[2];
    p[1] += p[3];
    p[2] = r;
    p[3] = i;
}
inline void twist2(float* p) {
    const float r = p[0] + p[3], i = p[1] - p[2];
    p[0] -= p[3];
    p[1] += p[2];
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

void leaf8a(float* a, const float* t) {
    const float c = t[1];
    bfly1u(a, 2);
    bfly1(a, 1, 2, c, c, -c, c);
    plain2(a);
    twist2(a + 4);
    plain2(a + 8);
    plain2(a + 12);
}

void leaf8b(float* a, const float* t) {
    const float c = t[1], c8 = t[4], s8 = t[5];
    bfly2z(a, 2, c);
    bfly2(a, 1, 2, c8, s8, s8, c8, s8, c8, -c8, -s8);
    plain2(a);
    twist2(a + 4);
    plain2(a + 8);
    twist2(a + 12);
}

void leaf16a(float* a, const float* t) {
    const float c = t[1];
    const float s8 = t[1] * t[2];
    const float c8 = t[2] + s8;
    bfly1u(a, 4);
    bfly1(a, 1, 4, c8, s8, s8, c8);
    bfly1(a, 2, 4, c, c, -c, c);
    bfly1(a, 3, 4, s8, c8, -c8, -s8);
    bfly1u(a, 1);
    bfly2z(a + 8, 1, c);
    bfly1u(a + 16, 1);
    bfly1u(a + 24, 1);
}

void leaf16b(float* a, const float* t) {
    const float c = t[1];
    const float c16 = t[4], s16 = t[5], c316 = t[6], s316 = t[7], c8 = t[8], s8 = t[9];
    bfly2z(a, 4, c);
    bfly2(a, 1, 4, c16, s16, s316, c316, c316, s316, -c16, s16);
    bfly2(a, 2, 4, c8, s8, s8, c8, s8, c8, -c8, -s8);
    bfly2(a, 3, 4, c316, s316, s16, c16, -s16, c16, -s316, -c316);
    bfly1u(a, 1);
    bfly2z(a + 8, 1, c);
    bfly1u(a + 16, 1);
    bfly2z(a + 24, 1, c);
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

}  // namespace

void bitrev(int n, int* s, float* a) { bitrevt<false>(n, s, a); }
void bitrevconj(int n, int* s, float* a) { bitrevt<true>(n, s, a); }

}  // namespace varlo::fftdetail
