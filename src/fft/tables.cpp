// Twiddle and cosine tables of the FFT.  The only place where the transform
// calls trigonometric functions: once per table build.
#include <cmath>
#include <cstdint>

#include "fft/detail.h"
#include "fft/fft.h"

namespace varlo {

int fftworksize(int n) {
    if (n <= 32) return 2;
    // 64-bit: 8 l l leaves the int range before l reaches sqrt(n / 2) for the
    // largest n.
    int64_t l = 1;
    while (8 * l * l < n) l *= 2;
    return int(2 + l);
}

int ffttabsize(int n) { return n / 2 > 2 ? n / 2 : 2; }

void maketwiddles(int nw, int* fftwork, float* w) {
    fftwork[0] = nw;
    fftwork[1] = 1;  // the cosine part behind the twiddles must be rebuilt too
    if (nw <= 2) return;
    int h = nw / 2;
    // Angles are formed from the step rounded to single precision.
    const double delta = static_cast<float>(std::atan(1.0) / h);
    w[0] = 1.0f;
    w[1] = static_cast<float>(std::cos(delta * h));
    if (h >= 4) {
        w[2] = static_cast<float>(0.5 / std::cos(delta * 2));
        w[3] = static_cast<float>(0.5 / std::cos(delta * 6));
    }
    for (int j = 4; j < h; j += 4) {
        w[j] = static_cast<float>(std::cos(delta * j));
        w[j + 1] = static_cast<float>(std::sin(delta * j));
        w[j + 2] = static_cast<float>(std::cos(3 * delta * j));
        w[j + 3] = static_cast<float>(std::sin(3 * delta * j));
    }
    // Each shorter block takes every second group of the one before: its step
    // is twice as large.
    int s0 = 0;
    while (h > 2) {
        const int s1 = s0 + h;
        h /= 2;
        w[s1] = 1.0f;
        w[s1 + 1] = w[1];
        if (h >= 4) {
            w[s1 + 2] = 0.5f / w[s0 + 4];
            w[s1 + 3] = 0.5f / w[s0 + 6];
        }
        for (int j = 4; j < h; j += 4) {
            w[s1 + j] = w[s0 + 2 * j];
            w[s1 + j + 1] = w[s0 + 2 * j + 1];
            w[s1 + j + 2] = w[s0 + 2 * j + 2];
            w[s1 + j + 3] = w[s0 + 2 * j + 3];
        }
        s0 = s1;
    }
}

void makebitrev(int n, int* rev) {
    rev[0] = 0;
    int l = 1, m = n;
    while (8 * l < m) {
        m >>= 1;
        for (int j = 0; j < l; ++j) rev[l + j] = rev[j] + m;
        l <<= 1;
    }
}

void makecosines(int nc, int* fftwork, float* c) {
    fftwork[1] = nc;
    if (nc <= 1) return;
    const int ch = nc / 2;
    const double delta = static_cast<float>(std::atan(1.0) / ch);
    c[0] = static_cast<float>(std::cos(delta * ch));
    c[ch] = 0.5f * c[0];
    for (int j = 1; j < ch; ++j) {
        c[j] = static_cast<float>(0.5 * std::cos(delta * j));
        c[nc - j] = static_cast<float>(0.5 * std::sin(delta * j));
    }
}

// The double transform's table, in chunks of four neighbouring j: when
// log2 n is odd, cos and sin of 2 pi j / n for j < n/2 (the radix-2 stage),
// four of each per chunk; then, for each radix-4 stage of span s >= 4 from
// the largest down, cos and sin of 2 pi m j / 4s, for m = 1 only when 4s
// exceeds the cache block, else for m = 1, 2, 3, in the order c1 s1 c2 s2
// c3 s3, four of each per chunk.
int dffttabsize(int n) { return n < 4 ? 1 : 2 * n; }

void dffttables(int n, double* tw) {
    const double twopi = 6.283185307179586476925286766559;
    int l = 0;
    while ((1 << l) < n) ++l;
    if (n < 4) return;
    int len = n;
    if (l % 2 == 1) {
        const int h = n / 2;
        for (int j = 0; j < h; ++j) {
            double* t = tw + 2 * (j / 4 * 4) + j % 4;
            t[0] = std::cos(twopi * j / n);
            t[4] = std::sin(twopi * j / n);
        }
        tw += n;
        len = h;
    }
    for (int g = len; g > 4; g /= 4) {
        const int s = g / 4;
        const bool wide = g > fftdetail::dfftcacheblock;
        const int angles = wide ? 1 : 3;
        for (int j = 0; j < s; ++j) {
            double* t = tw + (wide ? 8 : 24) * (j / 4) + j % 4;
            for (int m = 1; m <= angles; ++m) {
                const double a = twopi * double(m * j) / double(g);
                t[(2 * m - 2) * 4] = std::cos(a);
                t[(2 * m - 1) * 4] = std::sin(a);
            }
        }
        tw += (wide ? 2 : 6) * s;
    }
}

}  // namespace varlo
