// In-place real DFT of power-of-two length, with caller-owned work areas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/result.h"

namespace varlo {

// realfft(n, dir, data, fftwork, ffttab)
//
// n: a power of two, n >= 2.  data: n floats, transformed in place.
// dir >= 0, forward: data holds x[0..n-1] and becomes the packed spectrum
//   data[0] = X[0], data[1] = X[n/2], data[2k] = Re X[k], data[2k+1] = Im X[k]
//   for 1 <= k < n/2, where X[k] = sum_j x[j] e^{+2 pi i jk/n} (positive exponent).
// dir < 0, inverse: data holds a packed spectrum A and becomes
//   y[j] = A[0]/2 + (-1)^j A[1]/2 + sum_{k=1}^{n/2-1} (A[2k] cos(2 pi jk/n) + A[2k+1] sin(2 pi jk/n)).
//   Not normalised: forward then inverse gives n/2 times the input.
//
// fftwork (ints) and ffttab (floats) belong to the caller, who creates them
// zeroed once (fftwork[0] = 0 means nothing is built) and passes the same pair
// to every call.  They must hold fftworksize(n) and ffttabsize(n) entries for
// the largest n ever passed with them.  The tables are built on the first call
// and rebuilt only for a longer transform, never shrunk.  No allocation and no
// trigonometric call happen otherwise.  Every call writes into fftwork, so
// one pair serves one thread at a time; threads that share tables use an
// FftSetup instead.
void realfft(int n, int dir, float* data, int* fftwork, float* ffttab);

// x becomes the bin-by-bin product of the packed spectra x and h of n real
// values (elements 0 and 1 are the purely real bins, then re, im pairs):
// the frequency-domain step of a fast convolution.
void spectrumproduct(float* x, const float* h, int n);

// The same as realfft(n, 1, ...), spectrumproduct(data, h, n), realfft(n,
// -1, ...), bit for bit, in fewer passes over data: one linear convolution
// block of a fast convolution.
void fftconvolveblock(int n, float* data, const float* h, int* fftwork, float* ffttab);

// Entries the work areas need for transforms up to n floats.
int fftworksize(int n);  // 2 + L, L the smallest power of two with 8 L L >= n (2 for n <= 32)
int ffttabsize(int n);   // n / 2

// A pair of work areas sized for transforms up to maxn floats, zeroed.
struct FftWork {
    std::vector<int> work;
    std::vector<float> tab;
    explicit FftWork(int maxn) : work(std::size_t(fftworksize(maxn)), 0), tab(std::size_t(ffttabsize(maxn)), 0.0f) {}
};

// ---- A transform set up once -------------------------------------------------
// Every table of the real transform of one length n: the twiddle and cosine
// parts built for exactly n, and the bit-reversal offsets.  makefftsetup
// takes all its memory, zeroed, and fills it; after that nothing writes into
// it.  The transforms below need no scratch at all (only data is written),
// so any number of threads may transform with one setup at the same time.
// They give the bits realfft and fftconvolveblock give with work areas
// created for this n.
class FftSetup {
public:
    FftSetup() = default;  // holds nothing (size 0): assign a built setup before transforming
    int size() const { return n_; }
    // The parts, as the kernels read them: twiddlecount() twiddle floats
    // followed by cosinecount() cosine floats; the offsets makebitrev writes
    // for n (null when n <= 32, which needs none).
    const float* tables() const { return tab_.get(); }
    const int* bitrevtable() const { return rev_.get(); }
    int twiddlecount() const { return nw_; }
    int cosinecount() const { return nc_; }

private:
    friend Result<FftSetup> makefftsetup(int n);
    struct Free {
        void operator()(void* p) const { std::free(p); }
    };
    std::unique_ptr<float[], Free> tab_;
    std::unique_ptr<int[], Free> rev_;
    int n_ = 0, nw_ = 0, nc_ = 0;
};

// The setup of length n, a power of two from 2 to 2^30.  Errc::memory when
// its tables cannot be had; Errc::invariant for any other n.
Result<FftSetup> makefftsetup(int n);
// Bytes makefftsetup(n) allocates.
uint64_t fftsetupbytes(int n);

// realfft(s.size(), dir, data, ...) and fftconvolveblock(s.size(), data, h,
// ...) on the setup's tables.
void realfft(const FftSetup& s, int dir, float* data);
void fftconvolveblock(const FftSetup& s, float* data, const float* h);

// Table builders.  maketwiddles writes the twiddle part (nw floats) at the
// start of ffttab and sets fftwork[0] = nw, fftwork[1] = 1.  makecosines
// writes the cosine part (nc floats) at c, which callers place at
// ffttab + fftwork[0], and sets fftwork[1] = nc.  makebitrev writes the
// offsets of the bit-reversal permutation of n floats: L ints, L the
// smallest power of two with 8 L L >= n (fftworksize(n) - 2 for n > 32;
// shorter transforms permute without them).
void maketwiddles(int nw, int* fftwork, float* ffttab);
void makecosines(int nc, int* fftwork, float* c);
void makebitrev(int n, int* rev);

// ---- Double precision, for fast convolution -------------------------------------
// A complex transform of n points (a power of two) in double precision, on
// split data: re and im each hold n values.  dfftforward leaves the spectrum
// sum_j x[j] e^{-2 pi i jk/n} in a permuted order of its own (the same for
// every call of one n), and dfftinverse takes that order back to natural
// order, not normalised: forward then inverse gives n times the input.  A
// pointwise product between the two is a circular convolution.  Two real
// blocks convolved at once, one as the real and one as the imaginary part,
// stay apart when the other operand is real.
//
// tw is a table of dffttabsize(n) doubles (2 n; n up to 2^29) built by
// dffttables(n, tw) for exactly this n; nothing is allocated and no trigonometric call happens in
// the transforms.
int dffttabsize(int n);
void dffttables(int n, double* tw);
void dfftforward(int n, double* re, double* im, const double* tw);
void dfftinverse(int n, double* re, double* im, const double* tw);
// One block of a linear convolution: the forward transform, the product with
// the transformed h (n real parts, then n imaginary parts, in the forward
// transform's order), and the inverse, for blocks whose second halves (of
// re and of im) are zero.  Those halves are taken as zero without being
// read, so the caller need not clear them.
void dfftconvolve(int n, double* re, double* im, const double* h, const double* tw);

}  // namespace varlo
