// The public transform: builds the tables when needed (or once, in a setup),
// then runs the kernels of the instruction set chosen for this run.
#include <cstdlib>

#include "base/cpu.h"
#include "fft/detail.h"
#include "fft/fft.h"

#if defined(VARLO_HAVE_AVX2)
namespace varlo::fftdetail_avx2 {
// These are declared by hand with the same parameter lists as their fftdetail counterparts, so
// that either build's kernel fits the one pointer type its pick function returns.
void realtransform(int n, int dir, float* data, const int* rev, int nw, int nc, const float* tab);
void spectrumproduct(float* x, const float* h, int n);
void convolvetransform(int n, float* data, const float* h, const int* rev, int nw, int nc, const float* tab);
void dfftfwd(int n, double* re, double* im, const double* tw);
void dfftinv(int n, double* re, double* im, const double* tw);
void dfftproduct(int n, double* re, double* im, const double* h);
void dfftconv(int n, double* re, double* im, const double* h, const double* tw);
}
#endif

namespace varlo {

namespace {

using Transform = void (*)(int, int, float*, const int*, int, int, const float*);

// Without VARLO_HAVE_AVX2 the test is compiled out, and the fftdetail kernels are the only choice.
Transform picktransform() {
#if defined(VARLO_HAVE_AVX2)
    if (activeisa() == Isa::avx2) return fftdetail_avx2::realtransform;
#endif
    return fftdetail::realtransform;
}

Transform transformkernel() {
    // A function-local static is initialised once, even when threads race to the first call, so
    // every later call gets the same kernel without asking activeisa again.
    static const Transform transform = picktransform();
    return transform;
}

using Product = void (*)(float*, const float*, int);

Product pickproduct() {
#if defined(VARLO_HAVE_AVX2)
    if (activeisa() == Isa::avx2) return fftdetail_avx2::spectrumproduct;
#endif
    return fftdetail::spectrumproduct;
}

using Convolve = void (*)(int, float*, const float*, const int*, int, int, const float*);

Convolve pickconvolve() {
#if defined(VARLO_HAVE_AVX2)
    if (activeisa() == Isa::avx2) return fftdetail_avx2::convolvetransform;
#endif
    return fftdetail::convolvetransform;
}

Convolve convolvekernel() {
    static const Convolve convolve = pickconvolve();
    return convolve;
}

// The four are picked as one set, so a spectrum that fwd leaves in its permuted order is read back
// by inv and conv of the same build.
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

// Builds the tables a transform of n floats needs, as realfft does, and
// the bit-reversal offsets at fftwork + 2 (every call: they depend on n, and
// a shorter transform may follow a longer one).
void tablesfor(int n, int* fftwork, float* ffttab) {
    // fftwork[0] holds the twiddle count built so far, a quarter of the longest n. After n = 1024
    // it is 256: n = 512 keeps the tables, n = 4096 rebuilds them with 1024.
    if (n > 4 * fftwork[0]) maketwiddles(n / 4, fftwork, ffttab);
    // This must follow the twiddles: maketwiddles resets fftwork[1] to 1, which forces a rebuild
    // here for n > 4, and the cosines start at the new fftwork[0], where the longer twiddle part
    // ends.
    if (n > 4 * fftwork[1]) makecosines(n / 4, fftwork, ffttab + fftwork[0]);
    // For n <= 32 fftworksize is 2, so there is no room for offsets behind the two counts.
    if (n > 32) makebitrev(n, fftwork + 2);
}

// The product is formed in double, so it cannot wrap around as size_t could.
Error setupmemory(size_t count, size_t size) {
    return makeerror(Errc::memory, "Error: not enough memory: %.0f MiB more could not be allocated.\n",
                     double(count) * double(size) / 1048576.0);
}

// n & (n - 1) clears the lowest set bit, leaving zero only for a power of two: 16 & 15 is 0, 12 &
// 11 is 8. The lower bound is tested first, so n - 1 cannot overflow.
bool setuplength(int n) { return n >= 2 && n <= (1 << 30) && (n & (n - 1)) == 0; }

// Floats and ints of a setup of n.
size_t setupfloats(int n) { return size_t(ffttabsize(n)); }
// The two counts at the front of fftwork are left out, since a setup keeps them in nw_ and nc_.
// For n = 1024, L is 16.
size_t setupints(int n) { return n > 32 ? size_t(fftworksize(n) - 2) : 0; }

}  // namespace

Result<FftSetup> makefftsetup(int n) {
    if (!setuplength(n))
        return makeerror(Errc::invariant,
                         "Assertion failed: (n is a power of two from 2 to 2^30), function makefftsetup, "
                         "file varlo, line %d.\n",
                         __LINE__);
    FftSetup s;
    const size_t floats = setupfloats(n), ints = setupints(n);
    // Memory from calloc matches the std::free in the setup's deleter, and an early return below
    // releases whatever s already owns.
    s.tab_.reset(static_cast<float*>(std::calloc(floats, sizeof(float))));
    if (!s.tab_) return setupmemory(floats, sizeof(float));
    if (ints > 0) {
        s.rev_.reset(static_cast<int*>(std::calloc(ints, sizeof(int))));
        if (!s.rev_) return setupmemory(ints, sizeof(int));
    }
    // The tables a first realfft of n builds in fresh work areas (after
    // maketwiddles, built[1] is 1).
    int built[2] = {0, 0};
    // built stands in for fftwork[0] and fftwork[1]. For n = 1024 the twiddles take floats 0 to
    // 255 and the cosines 256 to 511, filling the table exactly.
    maketwiddles(n / 4, built, s.tab_.get());
    // This is the test of tablesfor with fftwork[1] = 1, so n = 2 and n = 4 get no cosine part
    // here either.
    if (n > 4) makecosines(n / 4, built, s.tab_.get() + built[0]);
    if (ints > 0) makebitrev(n, s.rev_.get());
    s.n_ = n;
    s.nw_ = built[0];
    s.nc_ = built[1];
    return s;
}

uint64_t fftsetupbytes(int n) {
    // The sizes come from the helpers makefftsetup allocates with, so the two agree: n = 1024
    // gives 512 floats and 16 ints, 2112 bytes.
    return setuplength(n) ? uint64_t(setupfloats(n)) * sizeof(float) + uint64_t(setupints(n)) * sizeof(int) : 0;
}

void realfft(const FftSetup& s, int dir, float* data) {
    transformkernel()(s.size(), dir, data, s.bitrevtable(), s.twiddlecount(), s.cosinecount(), s.tables());
}

void fftconvolveblock(const FftSetup& s, float* data, const float* h) {
    convolvekernel()(s.size(), data, h, s.bitrevtable(), s.twiddlecount(), s.cosinecount(), s.tables());
}

void fftconvolveblock(int n, float* data, const float* h, int* fftwork, float* ffttab) {
    tablesfor(n, fftwork, ffttab);
    convolvekernel()(n, data, h, fftwork + 2, fftwork[0], fftwork[1], ffttab);
}

void spectrumproduct(float* x, const float* h, int n) {
    static const Product product = pickproduct();
    product(x, h, n);
}

void realfft(int n, int dir, float* data, int* fftwork, float* ffttab) {
    // This must run before the counts are read, as it may change them. They can exceed n / 4 when
    // an earlier call was longer.
    tablesfor(n, fftwork, ffttab);
    transformkernel()(n, dir, data, fftwork + 2, fftwork[0], fftwork[1], ffttab);
}

void dfftforward(int n, double* re, double* im, const double* tw) { doublekernels().fwd(n, re, im, tw); }

void dfftinverse(int n, double* re, double* im, const double* tw) { doublekernels().inv(n, re, im, tw); }

void dfftconvolve(int n, double* re, double* im, const double* h, const double* tw) {
    doublekernels().conv(n, re, im, h, tw);
}

}  // namespace varlo
