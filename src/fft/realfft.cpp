// Real DFT through a complex transform of half the length and a split step.
#include "fft/detail.h"
#include "fft/fft.h"

namespace varlo {

namespace {

// Split steps between the complex transform of n/2 values and the spectrum
// of n real values.  c is the cosine part of nc floats; kk strides through it
// so that tables built for a longer transform serve as they are.
template <bool backward>
void rsplit(int n, float* __restrict a, int nc, const float* __restrict c) {
    const int m = n / 2;
    const int ks = 2 * nc / m;
    int kk = 0;
    for (int j = 2; j < m; j += 2) {
        const int k = n - j;
        kk += ks;
        const float wkr = 0.5f - c[nc - kk];
        const float wki = c[kk];
        const float xr = a[j] - a[k];
        const float xi = a[j + 1] + a[k + 1];
        float yr, yi;
        if (backward) {
            yr = wkr * xr + wki * xi;
            yi = wkr * xi - wki * xr;
        } else {
            yr = wkr * xr - wki * xi;
            yi = wkr * xi + wki * xr;
        }
        a[j] -= yr;
        a[j + 1] -= yi;
        a[k] += yr;
        a[k + 1] -= yi;
    }
}

}  // namespace

void realfft(int n, int dir, float* data, int* fftwork, float* ffttab) {
    if (n > 4 * fftwork[0]) maketwiddles(n / 4, fftwork, ffttab);
    if (n > 4 * fftwork[1]) makecosines(n / 4, fftwork, ffttab + fftwork[0]);
    const int nw = fftwork[0];
    const int nc = fftwork[1];
    const float* cosines = ffttab + nw;

    if (dir >= 0) {
        if (n > 4) {
            fftdetail::cfftfwd(n, data, fftwork + 2, nw, ffttab);
            rsplit<false>(n, data, nc, cosines);
        } else if (n == 4) {
            fftdetail::cfftfwd(n, data, fftwork + 2, nw, ffttab);
        }
        const float t = data[0] - data[1];
        data[0] += data[1];
        data[1] = t;
    } else {
        data[1] = 0.5f * (data[0] - data[1]);
        data[0] -= data[1];
        if (n > 4) {
            rsplit<true>(n, data, nc, cosines);
            fftdetail::cfftbwd(n, data, fftwork + 2, nw, ffttab);
        } else if (n == 4) {
            fftdetail::cfftbwd(n, data, fftwork + 2, nw, ffttab);
        }
    }
}

}  // namespace varlo
