// Twiddle and cosine tables of the FFT.  The only place where the transform
// calls trigonometric functions: once per table build.
#include <cmath>
#include <cstdint>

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

}  // namespace varlo
