// Real DFT through a complex transform of half the length and a split step.
// Built once per instruction set (see base/cpu.h).
#include "fft/detail.h"
#include "fft/kernels.h"

namespace varlo {

namespace {

// Split steps between the complex transform of n/2 values and the spectrum
// of n real values.  c is the cosine part of nc floats; kk strides through it
// so that tables built for a longer transform serve as they are.  After
// j = 2 the j run in pairs (j, j + 2) against (k - 2, k), k = n - j, with the
// scalar step's operations in each lane.
template <bool backward>
void rsplit(int n, float* __restrict a, int nc, const float* __restrict c) {
    using namespace fftdetail;
    const int m = n / 2;
    const int ks = 2 * nc / m;
    {
        const int j = 2, k = n - 2;
        const float wkr = 0.5f - c[nc - ks];
        const float wki = c[ks];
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
    const v4sf flip = {-1.0f, 1.0f, -1.0f, 1.0f};
    int kk = ks;
    for (int j = 4; j < m; j += 4) {
        const int k = n - j;
        const int kk0 = kk + ks, kk1 = kk + 2 * ks;
        kk = kk1;
        const float wkr0 = 0.5f - c[nc - kk0], wki0 = c[kk0];
        const float wkr1 = 0.5f - c[nc - kk1], wki1 = c[kk1];
        const v4sf x = load4(a + j);
        const v4sf yraw = load4(a + k - 2);  // (k - 2, k): lanes opposite to (j, j + 2)
        const v4sf y = __builtin_shufflevector(yraw, yraw, 2, 3, 0, 1);
        const v4sf d = x + y * flip;  // (a[j] - a[k], a[j+1] + a[k+1]) per lane
        const v4sf w = backward ? cmul2(d, twiddle2(wkr0, -wki0, wkr1, -wki1))
                                : cmul2(d, twiddle2(wkr0, wki0, wkr1, wki1));
        store4(a + j, x - w);
        const v4sf ynew = y - w * flip;  // (a[k] + yr, a[k+1] - yi)
        store4(a + k - 2, __builtin_shufflevector(ynew, ynew, 2, 3, 0, 1));
    }
}

}  // namespace

void fftdetail::spectrumproduct(float* __restrict x, const float* __restrict h, int n) {
    x[0] *= h[0];
    x[1] *= h[1];
    for (int k = 2; k < n; k += 2) {
        const float re = x[k], im = x[k + 1], u = h[k], v = h[k + 1];
        x[k] = u * re - v * im;
        x[k + 1] = v * re + u * im;
    }
}

void fftdetail::realtransform(int n, int dir, float* data, int* work, int nw, int nc, const float* tab) {
    const float* cosines = tab + nw;
    if (dir >= 0) {
        if (n > 4) {
            fftdetail::cfftfwd(n, data, work, nw, tab);
            rsplit<false>(n, data, nc, cosines);
        } else if (n == 4) {
            fftdetail::cfftfwd(n, data, work, nw, tab);
        }
        const float t = data[0] - data[1];
        data[0] += data[1];
        data[1] = t;
    } else {
        data[1] = 0.5f * (data[0] - data[1]);
        data[0] -= data[1];
        if (n > 4) {
            rsplit<true>(n, data, nc, cosines);
            fftdetail::cfftbwd(n, data, work, nw, tab);
        } else if (n == 4) {
            fftdetail::cfftbwd(n, data, work, nw, tab);
        }
    }
}

}  // namespace varlo
