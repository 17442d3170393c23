// Internals of the FFT, visible to its tests.  The kernel files are built
// once per instruction set; a build for a wider one renames this namespace
// (fftdetail_avx2), so that every set has its own copy of every kernel.  Complex values are stored as
// interleaved float pairs (real part first); sizes and offsets are in floats.
#pragma once

namespace varlo::fftdetail {

// realfft's transform once the tables are built: rev holds the offsets
// makebitrev gives for n (read only), nw and nc are the sizes of the twiddle
// and cosine parts of tab.  Nothing but data is written.
void realtransform(int n, int dir, float* data, const int* rev, int nw, int nc, const float* tab);
// spectrumproduct's kernel.
void spectrumproduct(float* x, const float* h, int n);
// fftconvolve's: the forward transform, the product with h and the inverse
// transform, with the split steps and the product in one pass.
void convolvetransform(int n, float* data, const float* h, const int* rev, int nw, int nc, const float* tab);

// The double-precision transform of dfft.cpp (fft.h tells its layout):
// forward and inverse stages, and the pointwise product with h (n real
// parts, then n imaginary parts).
void dfftfwd(int n, double* re, double* im, const double* tw);
void dfftinv(int n, double* re, double* im, const double* tw);
void dfftproduct(int n, double* re, double* im, const double* h);
// All three for blocks whose second halves are zero, with the product done
// while each block is in cache: the same values as the three calls, save
// perhaps the sign of a zero.  The second halves are not read.
void dfftconv(int n, double* re, double* im, const double* h, const double* tw);
// Blocks of the double transform of at most this many points are finished
// stage by stage; stages of larger spans keep only W^j in their tables.
inline constexpr int dfftcacheblock = 1024;

// Complex transforms of n/2 values held in n floats, natural order, not
// normalised: cfftfwd uses e^{+2 pi i kr/N}, cfftbwd e^{-2 pi i kr/N}.
// rev holds makebitrev's offsets for n; tab the twiddle part built for
// nw >= n/4 floats.
void cfftfwd(int n, float* a, const int* rev, int nw, const float* tab);
void cfftbwd(int n, float* a, const int* rev, int nw, const float* tab);

// The twiddle block for transform length l floats.
inline const float* tblock(const float* tab, int nw, int l) { return tab + nw - l / 4; }

// Leaves: position r of the result holds X[rev(r)] (bit-reversed order).
// "a": X = DFT+ of x.  "b" (twisted): X = DFT+ of x[k] e^{+i pi k/M}.
void leaf8a(float* a, const float* t);      // 8 values; reads t[1]
void leaf8b(float* a, const float* t64);    // reads entries 1, 4, 5
void leaf16a(float* a, const float* t32);   // reads entries 1, 2
void leaf16b(float* a, const float* t128);  // reads entries 1, 4..9
// In a build for a wider instruction set: the same leaf on the blocks at a
// and at a + d (floats) at once.
void leaf8apair(float* a, int d, const float* t);
void leaf8bpair(float* a, int d, const float* t);
void leaf16apair(float* a, int d, const float* t);
void leaf16bpair(float* a, int d, const float* t);
void dft2(float* a);
void dft4fwd(float* a);
void dft4bwd(float* a);

// Permutations of n/2 complex values (n floats); s holds the
// fftworksize(n) - 2 offsets makebitrev(n, s) writes, and is only read.
void bitrev(int n, const int* s, float* a);      // out[r] = in[rev(r)]
void bitrevconj(int n, const int* s, float* a);  // out[r] = conj(in[rev(r)])
void bitrev8(float* a);
void bitrev16(float* a);
void bitrev8mirror(float* a);   // out[r] = in[rev_3(-r mod 8)]
void bitrev16mirror(float* a);  // out[r] = in[rev_4(-r mod 16)]

}  // namespace varlo::fftdetail
