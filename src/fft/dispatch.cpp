// The public transform: builds the tables when needed, then runs the kernels
// of the instruction set chosen for this run.
#include "base/cpu.h"
#include "fft/detail.h"
#include "fft/fft.h"

#if defined(VARLO_HAVE_AVX2)
namespace varlo::fftdetail_avx2 {
void realtransform(int n, int dir, float* data, int* work, int nw, int nc, const float* tab);
void spectrumproduct(float* x, const float* h, int n);
void convolvetransform(int n, float* data, const float* h, int* work, int nw, int nc, const float* tab);
void dfftfwd(int n, double* re, double* im, const double* tw);
void dfftinv(int n, double* re, double* im, const double* tw);
void dfftproduct(int n, double* re, double* im, const double* h);
void dfftconv(int n, double* re, double* im, const double* h, const double* tw);
}
#endif

namespace varlo {

namespace {

using Transform = void (*)(int, int, float*, int*, int, int, const float*);

Transform picktransform() {
#if defined(VARLO_HAVE_AVX2)
    if (activeisa() == Isa::avx2) return fftdetail_avx2::realtransform;
#endif
    return fftdetail::realtransform;
}

using Product = void (*)(float*, const float*, int);

Product pickproduct() {
#if defined(VARLO_HAVE_AVX2)
    if (activeisa() == Isa::avx2) return fftdetail_avx2::spectrumproduct;
#endif
    return fftdetail::spectrumproduct;
}

using Convolve = void (*)(int, float*, const float*, int*, int, int, const float*);

Convolve pickconvolve() {
#if defined(VARLO_HAVE_AVX2)
    if (activeisa() == Isa::avx2) return fftdetail_avx2::convolvetransform;
#endif
    return fftdetail::convolvetransform;
}

struct DoubleKernels {
    void (*fwd)(int, double*, double*, const double*);
    void (*inv)(int, double*, double*, const double*);
    void (*product)(int, double*, double*, const double*);
    void (*conv)(int, double*, double*, const double*, const double*);
};

DoubleKernels pickdouble() {
#if defined(VARLO_HAVE_AVX2)
    if (activeisa() == Isa::avx2)
        return {fftdetail_avx2::dfftfwd, fftdetail_avx2::dfftinv, fftdetail_avx2::dfftproduct,
                fftdetail_avx2::dfftconv};
#endif
    return {fftdetail::dfftfwd, fftdetail::dfftinv, fftdetail::dfftproduct, fftdetail::dfftconv};
}

const DoubleKernels& doublekernels() {
    static const DoubleKernels k = pickdouble();
    return k;
}

// Builds the tables a transform of n floats needs, as realfft does.
void tablesfor(int n, int* fftwork, float* ffttab) {
    if (n > 4 * fftwork[0]) maketwiddles(n / 4, fftwork, ffttab);
    if (n > 4 * fftwork[1]) makecosines(n / 4, fftwork, ffttab + fftwork[0]);
}

}  // namespace

void fftconvolveblock(int n, float* data, const float* h, int* fftwork, float* ffttab) {
    static const Convolve convolve = pickconvolve();
    tablesfor(n, fftwork, ffttab);
    convolve(n, data, h, fftwork + 2, fftwork[0], fftwork[1], ffttab);
}

void spectrumproduct(float* x, const float* h, int n) {
    static const Product product = pickproduct();
    product(x, h, n);
}

void realfft(int n, int dir, float* data, int* fftwork, float* ffttab) {
    static const Transform transform = picktransform();
    tablesfor(n, fftwork, ffttab);
    transform(n, dir, data, fftwork + 2, fftwork[0], fftwork[1], ffttab);
}

void dfftforward(int n, double* re, double* im, const double* tw) { doublekernels().fwd(n, re, im, tw); }

void dfftinverse(int n, double* re, double* im, const double* tw) { doublekernels().inv(n, re, im, tw); }

void dfftconvolve(int n, double* re, double* im, const double* h, const double* tw) {
    doublekernels().conv(n, re, im, h, tw);
}

}  // namespace varlo
