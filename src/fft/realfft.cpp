// Real DFT through a complex transform of half the length and a split step.
// Built once per instruction set (see base/cpu.h).
#include "fft/detail.h"
#include "fft/kernels.h"

namespace varlo {

namespace {

// The scalar split step on the pair (j, k) with the factors wkr, wki.
template <bool backward>
inline void splitstep(float* a, int j, int k, float wkr, float wki) {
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

// The factors of the pairs j and j + 2 (lanes of a 4-float vector), kk
// striding by ks through the cosine part.
template <bool backward>
inline fftdetail::Twiddle2 pairfactors(const float* c, int nc, int ks, int j) {
    const int kk0 = j / 2 * ks, kk1 = kk0 + ks;
    const float wkr0 = 0.5f - c[nc - kk0], wki0 = c[kk0];
    const float wkr1 = 0.5f - c[nc - kk1], wki1 = c[kk1];
    return backward ? fftdetail::twiddle2(wkr0, -wki0, wkr1, -wki1) : fftdetail::twiddle2(wkr0, wki0, wkr1, wki1);
}

// The complex values of a 4-float vector in the other order: the k side of
// a pair is loaded from k - 2 upwards, opposite to j, j + 2.
inline fftdetail::v4sf reversed(fftdetail::v4sf v) { return __builtin_shufflevector(v, v, 2, 3, 0, 1); }

#if VARLO_WIDE
// With the tables of this very length (ks = 1) the factors of four
// neighbouring j are adjacent: j, j + 2, j + 4, j + 6 in the lanes.
template <bool backward>
inline fftdetail::Twiddle4 quadfactors(const float* c, int nc, int j) {
    using namespace fftdetail;
    const int kb = j / 2;  // kk of the first lane
    const v4sf ci = load4(c + kb);
    const v4sf craw = load4(c + nc - kb - 3);
    const v4sf wkr = 0.5f - __builtin_shufflevector(craw, craw, 3, 2, 1, 0);
    const v8sf sign = backward ? v8sf{1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f}
                               : v8sf{-1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f};
    return {__builtin_shufflevector(wkr, wkr, 0, 0, 1, 1, 2, 2, 3, 3),
            __builtin_shufflevector(ci, ci, 0, 0, 1, 1, 2, 2, 3, 3) * sign};
}

inline fftdetail::v8sf reversed(fftdetail::v8sf v) { return __builtin_shufflevector(v, v, 6, 7, 4, 5, 2, 3, 0, 1); }
#endif

// Split steps between the complex transform of n/2 values and the spectrum
// of n real values.  c is the cosine part of nc floats; kk strides through it
// so that tables built for a longer transform serve as they are.  After
// j = 2 the j run in pairs (j, j + 2) against (k - 2, k), k = n - j, with the
// scalar step's operations in each lane; in a wider build four j at a time
// (ks = 1).
template <bool backward>
void rsplit(int n, float* __restrict a, int nc, const float* __restrict c) {
    using namespace fftdetail;
    const int m = n / 2;
    const int ks = 2 * nc / m;
    splitstep<backward>(a, 2, n - 2, 0.5f - c[nc - ks], c[ks]);
    int j = 4;
#if VARLO_WIDE
    if (ks == 1) {
        const v8sf flip8 = {-1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f};
        for (; j + 8 <= m; j += 8) {
            const int k = n - j;
            const v8sf x = load8(a + j);
            const v8sf y = reversed(load8(a + k - 6));  // k, k - 2, k - 4, k - 6
            const v8sf w = cmul2(x + y * flip8, quadfactors<backward>(c, nc, j));
            store8(a + j, x - w);
            store8(a + k - 6, reversed(y - w * flip8));
        }
    }
#endif
    const v4sf flip = {-1.0f, 1.0f, -1.0f, 1.0f};
    for (; j < m; j += 4) {
        const int k = n - j;
        const v4sf x = load4(a + j);
        const v4sf y = reversed(load4(a + k - 2));  // k, k - 2: lanes opposite to j, j + 2
        // (a[j] - a[k], a[j+1] + a[k+1]) per lane, turned by the factors.
        const v4sf w = cmul2(x + y * flip, pairfactors<backward>(c, nc, ks, j));
        store4(a + j, x - w);
        store4(a + k - 2, reversed(y - w * flip));  // (a[k] + yr, a[k+1] - yi)
    }
}

// ---- Fast convolution in one pass --------------------------------------------
// The forward split step, the product with a packed spectrum h and the
// backward split step all work on the pair (j, n - j) alone, so one pass does
// all three for each pair, with each value's operations exactly those of the
// three passes.

// The product z h of each lane, as spectrumproduct forms it: (u re - v im,
// v re + u im) with h = (u, v); the imaginary part's two products added in
// the other order, which gives the same sum.
inline fftdetail::v4sf cprod(fftdetail::v4sf z, fftdetail::v4sf h) {
    using fftdetail::v4sf;
    return __builtin_shufflevector(h, h, 0, 0, 2, 2) * z +
           __builtin_shufflevector(h, h, 1, 1, 3, 3) * fftdetail::swapri(z) * v4sf{-1.0f, 1.0f, -1.0f, 1.0f};
}
#if VARLO_WIDE
inline fftdetail::v8sf cprod(fftdetail::v8sf z, fftdetail::v8sf h) {
    using fftdetail::v8sf;
    return __builtin_shufflevector(h, h, 0, 0, 2, 2, 4, 4, 6, 6) * z +
           __builtin_shufflevector(h, h, 1, 1, 3, 3, 5, 5, 7, 7) * fftdetail::swapri(z) *
               v8sf{-1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f};
}
#endif

inline void scalarprod(float* x, const float* h) {
    const float re = x[0], im = x[1], u = h[0], v = h[1];
    x[0] = u * re - v * im;
    x[1] = v * re + u * im;
}

// One pair (j, k) in scalar form, with the factors of kk.
inline void splitpair(float* a, const float* h, int j, int k, float wkr, float wki) {
    splitstep<false>(a, j, k, wkr, wki);
    scalarprod(a + j, h + j);
    scalarprod(a + k, h + k);
    splitstep<true>(a, j, k, wkr, wki);
}

void splitproduct(int n, float* __restrict a, const float* __restrict h, int nc, const float* __restrict c) {
    using namespace fftdetail;
    const int m = n / 2;
    const int ks = 2 * nc / m;
    splitpair(a, h, 2, n - 2, 0.5f - c[nc - ks], c[ks]);
    int j = 4;
#if VARLO_WIDE
    if (ks == 1) {
        const v8sf flip8 = {-1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f};
        for (; j + 8 <= m; j += 8) {
            const int k = n - j;
            v8sf x = load8(a + j);
            v8sf y = reversed(load8(a + k - 6));
            v8sf w = cmul2(x + y * flip8, quadfactors<false>(c, nc, j));
            x = cprod(x - w, load8(h + j));
            y = cprod(y - w * flip8, reversed(load8(h + k - 6)));
            w = cmul2(x + y * flip8, quadfactors<true>(c, nc, j));
            store8(a + j, x - w);
            store8(a + k - 6, reversed(y - w * flip8));
        }
    }
#endif
    const v4sf flip = {-1.0f, 1.0f, -1.0f, 1.0f};
    for (; j < m; j += 4) {
        const int k = n - j;
        v4sf x = load4(a + j);
        v4sf y = reversed(load4(a + k - 2));
        v4sf w = cmul2(x + y * flip, pairfactors<false>(c, nc, ks, j));
        x = cprod(x - w, load4(h + j));
        y = cprod(y - w * flip, reversed(load4(h + k - 2)));
        w = cmul2(x + y * flip, pairfactors<true>(c, nc, ks, j));
        store4(a + j, x - w);
        store4(a + k - 2, reversed(y - w * flip));
    }
    // The middle pair is left by both split steps; only the product.
    scalarprod(a + m, h + m);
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

void fftdetail::realtransform(int n, int dir, float* data, const int* rev, int nw, int nc, const float* tab) {
    const float* cosines = tab + nw;
    if (dir >= 0) {
        if (n > 4) {
            fftdetail::cfftfwd(n, data, rev, nw, tab);
            rsplit<false>(n, data, nc, cosines);
        } else if (n == 4) {
            fftdetail::cfftfwd(n, data, rev, nw, tab);
        }
        const float t = data[0] - data[1];
        data[0] += data[1];
        data[1] = t;
    } else {
        data[1] = 0.5f * (data[0] - data[1]);
        data[0] -= data[1];
        if (n > 4) {
            rsplit<true>(n, data, nc, cosines);
            fftdetail::cfftbwd(n, data, rev, nw, tab);
        } else if (n == 4) {
            fftdetail::cfftbwd(n, data, rev, nw, tab);
        }
    }
}

void fftdetail::convolvetransform(int n, float* data, const float* h, const int* rev, int nw, int nc,
                                  const float* tab) {
    if (n <= 4) {
        realtransform(n, 1, data, rev, nw, nc, tab);
        spectrumproduct(data, h, n);
        realtransform(n, -1, data, rev, nw, nc, tab);
        return;
    }
    fftdetail::cfftfwd(n, data, rev, nw, tab);
    // Elements 0 and 1: forward, product, backward.
    const float t = data[0] - data[1];
    data[0] += data[1];
    data[1] = t;
    data[0] *= h[0];
    data[1] *= h[1];
    data[1] = 0.5f * (data[0] - data[1]);
    data[0] -= data[1];
    splitproduct(n, data, h, nc, tab + nw);
    fftdetail::cfftbwd(n, data, rev, nw, tab);
}

}  // namespace varlo
