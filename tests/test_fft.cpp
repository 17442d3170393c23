// The real FFT against double-precision references: a naive DFT, and for long
// transforms a plain recursive radix-2 FFT in double (itself checked against
// the naive DFT).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "base/cpu.h"
#include "fft/detail.h"
#include "fft/fft.h"
#include "fft/kernels.h"
#include "testutil.h"

using namespace varlo;
using namespace varlo::fftdetail;
using cd = std::complex<double>;
using testutil::radix2;

namespace {

const double pi = 3.14159265358979323846;
const double eps = std::ldexp(1.0, -24);

std::vector<float> randomfloats(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(gen);
    return v;
}

// X[r] = sum x[k] e^{sign 2 pi i kr/N}
std::vector<cd> naivedft(const std::vector<cd>& x, int sign) {
    const size_t n = x.size();
    std::vector<cd> out(n);
    for (size_t r = 0; r < n; ++r) {
        cd s = 0;
        for (size_t k = 0; k < n; ++k) s += x[k] * std::polar(1.0, sign * 2 * pi * double((k * r) % n) / double(n));
        out[r] = s;
    }
    return out;
}

std::vector<cd> referencedft(const std::vector<cd>& x, int sign) {
    if (x.size() <= 1024) return naivedft(x, sign);
    std::vector<cd> y = x;
    radix2(y, sign);
    return y;
}

// The packed real spectrum as complex bins 0..n/2.
std::vector<cd> unpack(const std::vector<float>& d) {
    const size_t n = d.size();
    std::vector<cd> x(n / 2 + 1);
    x[0] = d[0];
    x[n / 2] = d[1];
    for (size_t k = 1; k < n / 2; ++k) x[k] = cd(d[2 * k], d[2 * k + 1]);
    return x;
}

// Error bound relative to the RMS of the exact result.  A transform of
// L = log2 N levels rounds every value at each level in a sum (relative
// error eps per addition, two additions per butterfly output) and in a
// product with a twiddle that is itself rounded (about 2 eps more), so the
// norm-wise error grows by at most about 6 eps per level, linearly in L; the
// rounding errors of different levels are nearly independent, so in practice
// they add in quadrature and stay far below that (about 2.5 eps at n = 65536).
// The real split step adds one level.  The test allows 4 eps (log2 n + 1):
// linear in log n, and about 27 times the error actually seen.
double bound(int n) { return 4 * eps * (std::log2(double(n)) + 1); }

double rmsrelerror(const std::vector<cd>& got, const std::vector<cd>& want) {
    double e = 0, s = 0;
    for (size_t i = 0; i < got.size(); ++i) e += std::norm(got[i] - want[i]), s += std::norm(want[i]);
    return std::sqrt(e / s);
}

std::vector<float> forward(std::vector<float> x) {
    FftWork w(int(x.size()));
    realfft(int(x.size()), 1, x.data(), w.work.data(), w.tab.data());
    return x;
}

unsigned rev(unsigned r, int bits) {
    unsigned o = 0;
    for (int i = 0; i < bits; ++i) o |= ((r >> i) & 1u) << (bits - 1 - i);
    return o;
}

}  // namespace

TEST(FftTables, SmallTwiddleCountsWriteNothing) {
    for (int nw : {0, 1, 2}) {
        int work[2] = {77, 77};
        float tab[4] = {9, 9, 9, 9};
        maketwiddles(nw, work, tab);
        EXPECT_EQ(work[0], nw);
        EXPECT_EQ(work[1], 1);
        for (float t : tab) EXPECT_EQ(t, 9.0f);
    }
}

TEST(FftTables, TwiddleBlocksHoldTheirAngles) {
    int work[2];
    std::vector<float> tab(16, -9.0f);
    maketwiddles(16, work, tab.data());
    // Blocks of 8, 4 and 2 floats at 0, 8 and 12.
    for (int start : {0, 8, 12}) {
        EXPECT_EQ(tab[start], 1.0f);
        EXPECT_NEAR(tab[start + 1], std::cos(pi / 4), 1e-7);
    }
    EXPECT_NEAR(tab[2], 0.5 / std::cos(2 * pi / 64 * 2), 1e-7);
    EXPECT_NEAR(tab[4], std::cos(2 * pi / 64 * 4), 1e-7);
    EXPECT_NEAR(tab[7], std::sin(3 * 2 * pi / 64 * 4), 1e-7);
    EXPECT_NEAR(tab[10], 0.5 / std::cos(2 * pi / 32 * 2), 1e-7);
    EXPECT_EQ(tab[14], -9.0f);  // the chain uses 14 of the 16 floats

    // A long chain: every entry of every block against its formula.
    const int nw = 4096;
    std::vector<float> big(nw);
    maketwiddles(nw, work, big.data());
    for (int len = 4 * nw; len >= 16; len /= 2) {
        const float* t = tblock(big.data(), nw, len);
        const int h = len / 8;
        const double delta = 2 * pi / len;
        EXPECT_EQ(t[0], 1.0f);
        EXPECT_NEAR(t[1], std::cos(pi / 4), 1e-7);
        if (h >= 4) {
            EXPECT_NEAR(t[2], 0.5 / std::cos(2 * delta), 2e-7) << len;
            EXPECT_NEAR(t[3], 0.5 / std::cos(6 * delta), 2e-7) << len;
        }
        for (int j = 4; j < h; j += 4) {
            ASSERT_NEAR(t[j], std::cos(j * delta), 2e-7) << len << " " << j;
            ASSERT_NEAR(t[j + 1], std::sin(j * delta), 2e-7) << len << " " << j;
            ASSERT_NEAR(t[j + 2], std::cos(3 * j * delta), 2e-7) << len << " " << j;
            ASSERT_NEAR(t[j + 3], std::sin(3 * j * delta), 2e-7) << len << " " << j;
        }
    }
}

TEST(FftTables, CosinePart) {
    int work[2] = {0, 0};
    std::vector<float> c(256);
    makecosines(256, work, c.data());
    EXPECT_EQ(work[1], 256);
    EXPECT_NEAR(c[0], std::cos(pi / 4), 1e-7);
    for (int k = 1; k < 256; ++k) ASSERT_NEAR(c[k], 0.5 * std::cos(k * pi / 512), 1e-7) << k;
}

TEST(FftTables, WorkAreaSizes) {
    EXPECT_EQ(fftworksize(32), 2);
    EXPECT_EQ(fftworksize(64), 2 + 4);      // 8*4*4 >= 64
    EXPECT_EQ(fftworksize(16384), 2 + 64);
    EXPECT_EQ(fftworksize(65536), 2 + 128);
    for (int n = 64; n <= 65536; n *= 2) EXPECT_LE(fftworksize(n), int(std::sqrt(n) + 2)) << n;
}

TEST(FftLeaves, SmallDfts) {
    float a[4] = {1, 2, 3, 5};
    dft2(a);
    EXPECT_EQ(std::vector<float>(a, a + 4), (std::vector<float>{4, 7, -2, -3}));
    float f[8] = {0, 0, 1, 0, 0, 0, 0, 0};  // (0, 1, 0, 0)
    float b[8] = {0, 0, 1, 0, 0, 0, 0, 0};
    dft4fwd(f);
    dft4bwd(b);
    EXPECT_EQ(std::vector<float>(f, f + 8), (std::vector<float>{1, 0, 0, 1, -1, 0, 0, -1}));  // 1, i, -1, -i
    EXPECT_EQ(std::vector<float>(b, b + 8), (std::vector<float>{1, 0, 0, -1, -1, 0, 0, 1}));  // 1, -i, -1, i
}

// Each leaf against the DFT of its (twisted) input, read in bit-reversed order.
TEST(FftLeaves, LeavesMatchTheirDefinition) {
    int work[2];
    std::vector<float> tab(512);
    maketwiddles(512, work, tab.data());
    struct Case {
        const char* name;
        int m;         // complex values
        bool twisted;
        void (*leaf)(float*, const float*);
        int tablen;    // table block
    } cases[] = {{"leaf8a", 8, false, leaf8a, 64},
                 {"leaf8b", 8, true, leaf8b, 64},
                 {"leaf16a", 16, false, leaf16a, 32},
                 {"leaf16b", 16, true, leaf16b, 128}};
    for (const Case& c : cases) {
        auto x = randomfloats(size_t(2 * c.m), 3);
        std::vector<cd> z(static_cast<size_t>(c.m));
        for (int k = 0; k < c.m; ++k) {
            z[size_t(k)] = cd(x[size_t(2 * k)], x[size_t(2 * k + 1)]);
            if (c.twisted) z[size_t(k)] *= std::polar(1.0, pi * k / c.m);
        }
        const auto want = naivedft(z, +1);
        c.leaf(x.data(), tblock(tab.data(), 512, c.tablen));
        const int bits = c.m == 8 ? 3 : 4;
        for (int r = 0; r < c.m; ++r) {
            const cd w = want[rev(unsigned(r), bits)];
            EXPECT_NEAR(x[size_t(2 * r)], w.real(), 1e-5) << c.name << " r=" << r;
            EXPECT_NEAR(x[size_t(2 * r + 1)], w.imag(), 1e-5) << c.name << " r=" << r;
        }
    }
    // Impulse at 0: all ones, in both kinds (the pending factor is 1 at k = 0).
    for (auto leaf : {leaf8a, leaf8b}) {
        float a[16] = {1};
        leaf(a, tblock(tab.data(), 512, 64));
        for (int r = 0; r < 8; ++r) {
            EXPECT_EQ(a[2 * r], 1.0f);
            EXPECT_EQ(a[2 * r + 1], 0.0f);
        }
    }
}

TEST(FftPermutations, FixedSizesAndMirrors) {
    auto check = [](void (*perm)(float*), int m, bool mirror, const char* name) {
        std::vector<float> a(static_cast<size_t>(2 * m));
        for (int i = 0; i < 2 * m; ++i) a[size_t(i)] = float(i);
        perm(a.data());
        const int bits = m == 8 ? 3 : 4;
        for (int r = 0; r < m; ++r) {
            const unsigned src = rev(unsigned(mirror ? (m - r) % m : r), bits);
            EXPECT_EQ(a[size_t(2 * r)], float(2 * src)) << name << " r=" << r;
            EXPECT_EQ(a[size_t(2 * r + 1)], float(2 * src + 1)) << name << " r=" << r;
        }
    };
    check(bitrev8, 8, false, "bitrev8");
    check(bitrev16, 16, false, "bitrev16");
    check(bitrev8mirror, 8, true, "bitrev8mirror");
    check(bitrev16mirror, 16, true, "bitrev16mirror");
}

TEST(FftPermutations, GeneralBitReversal) {
    for (int n = 32; n <= 262144; n *= 2) {
        const int m = n / 2;
        const int bits = int(std::log2(m));
        std::vector<int> s(size_t(fftworksize(n)));
        makebitrev(n, s.data());
        std::vector<float> a(static_cast<size_t>(n)), b(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) a[size_t(i)] = b[size_t(i)] = float(i);
        bitrev(n, s.data(), a.data());
        bitrevconj(n, s.data(), b.data());
        for (int r = 0; r < m; ++r) {
            const unsigned src = rev(unsigned(r), bits);
            ASSERT_EQ(a[size_t(2 * r)], float(2 * src)) << n << " r=" << r;
            ASSERT_EQ(a[size_t(2 * r + 1)], float(2 * src + 1)) << n << " r=" << r;
            ASSERT_EQ(b[size_t(2 * r)], float(2 * src)) << n << " r=" << r;
            ASSERT_EQ(b[size_t(2 * r + 1)], -float(2 * src + 1)) << n << " r=" << r;
        }
        bitrev(n, s.data(), a.data());
        bitrevconj(n, s.data(), b.data());
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(a[size_t(i)], float(i)) << "twice, n=" << n;
            ASSERT_EQ(b[size_t(i)], float(i)) << "twice conj, n=" << n;
        }
    }
    // For 32 floats the general permutation is the fixed 16-value one.
    std::vector<int> s(2);
    makebitrev(32, s.data());
    std::vector<float> a(32), b(32);
    for (int i = 0; i < 32; ++i) a[size_t(i)] = b[size_t(i)] = float(i);
    bitrev(32, s.data(), a.data());
    bitrev16(b.data());
    EXPECT_EQ(a, b);
}

// The long-transform reference itself, against the naive DFT.
TEST(FftReference, Radix2MatchesNaiveDft) {
    auto x = randomfloats(2 * 2048, 17);
    std::vector<cd> z(2048);
    for (size_t k = 0; k < z.size(); ++k) z[k] = cd(x[2 * k], x[2 * k + 1]);
    for (int sign : {+1, -1}) {
        auto y = z;
        radix2(y, sign);
        EXPECT_LT(rmsrelerror(y, naivedft(z, sign)), 1e-14) << sign;
    }
}

TEST(FftComplex, MatchesReferenceBothDirections) {
    for (int n = 4; n <= 65536; n *= 2) {
        const int m = n / 2;
        const Result<FftSetup> s = makefftsetup(n);
        ASSERT_TRUE(s);
        auto x = randomfloats(size_t(n), unsigned(n));
        std::vector<cd> z(static_cast<size_t>(m));
        for (int k = 0; k < m; ++k) z[size_t(k)] = cd(x[size_t(2 * k)], x[size_t(2 * k + 1)]);
        for (int sign : {+1, -1}) {
            auto a = x;
            if (sign > 0)
                cfftfwd(n, a.data(), s->bitrevtable(), s->twiddlecount(), s->tables());
            else
                cfftbwd(n, a.data(), s->bitrevtable(), s->twiddlecount(), s->tables());
            std::vector<cd> got(static_cast<size_t>(m));
            for (int k = 0; k < m; ++k) got[size_t(k)] = cd(a[size_t(2 * k)], a[size_t(2 * k + 1)]);
            EXPECT_LT(rmsrelerror(got, referencedft(z, sign)), bound(n)) << "n=" << n << " sign=" << sign;
        }
    }
}

TEST(FftComplex, ImpulseAtOne) {
    const int n = 4096, m = n / 2;
    const Result<FftSetup> s = makefftsetup(n);
    ASSERT_TRUE(s);
    for (int sign : {+1, -1}) {
        std::vector<float> a(size_t(n), 0.0f);
        a[2] = 1.0f;
        if (sign > 0)
            cfftfwd(n, a.data(), s->bitrevtable(), s->twiddlecount(), s->tables());
        else
            cfftbwd(n, a.data(), s->bitrevtable(), s->twiddlecount(), s->tables());
        for (int r = 0; r < m; ++r) {
            ASSERT_NEAR(a[size_t(2 * r)], std::cos(2 * pi * r / m), 3e-7) << r;
            ASSERT_NEAR(a[size_t(2 * r + 1)], sign * std::sin(2 * pi * r / m), 3e-7) << r;
        }
    }
}

TEST(RealFft, TwoAndFourPoints) {
    int work[2] = {0, 0};
    float tab[2] = {0, 0};
    float a[2] = {3, 5};
    realfft(2, 1, a, work, tab);
    EXPECT_EQ(a[0], 8.0f);
    EXPECT_EQ(a[1], -2.0f);
    EXPECT_EQ(work[0], 0);
    EXPECT_EQ(work[1], 1);
    realfft(2, -1, a, work, tab);  // ((a0 + a1)/2, (a0 - a1)/2)
    EXPECT_EQ(a[0], 3.0f);
    EXPECT_EQ(a[1], 5.0f);

    int work4[2] = {0, 0};
    float tab4[2] = {0, 0};
    float b[4] = {1, 2, 3, 4};
    realfft(4, 1, b, work4, tab4);
    EXPECT_EQ(work4[0], 1);
    EXPECT_EQ(work4[1], 1);
    // X0 = 10, X2 = -2, X1 = (1 - 3) + i (2 - 4) with the positive exponent.
    EXPECT_EQ(std::vector<float>(b, b + 4), (std::vector<float>{10, -2, -2, -2}));
}

TEST(RealFft, ImpulseAndSine) {
    const int n = 1024;
    std::vector<float> x(n, 0.0f);
    x[0] = 1.0f;
    auto X = forward(x);
    EXPECT_EQ(X[0], 1.0f);
    EXPECT_EQ(X[1], 1.0f);
    for (int k = 1; k < n / 2; ++k) {
        ASSERT_NEAR(X[size_t(2 * k)], 1.0, 1e-6);
        ASSERT_NEAR(X[size_t(2 * k + 1)], 0.0, 1e-6);
    }

    for (int j = 0; j < n; ++j) x[size_t(j)] = float(std::sin(2 * pi * j / n));
    X = forward(x);
    EXPECT_NEAR(X[3], n / 2.0, 1e-3);  // Im X[1] = +n/2: the exponent is positive
    for (int i = 0; i < n; ++i) {
        if (i == 3) continue;
        ASSERT_NEAR(X[size_t(i)], 0.0, 2e-4) << i;
    }
}

TEST(RealFft, ForwardMatchesReference) {
    for (int n = 8; n <= 65536; n *= 2) {
        auto x = randomfloats(size_t(n), unsigned(7 * n));
        std::vector<cd> z(x.begin(), x.end());
        auto want = referencedft(z, +1);
        want.resize(size_t(n / 2 + 1));
        EXPECT_LT(rmsrelerror(unpack(forward(x)), want), bound(n)) << "n=" << n;
    }
}

TEST(RealFft, InverseMatchesItsFormula) {
    for (int n = 8; n <= 65536; n *= 2) {
        auto a = randomfloats(size_t(n), unsigned(11 * n));
        // y[j] = A0/2 + (-1)^j A1/2 + sum (A[2k] cos + A[2k+1] sin): the same y
        // is the DFT with exponent + of these Hermitian bins.
        std::vector<cd> bins(static_cast<size_t>(n));
        bins[0] = a[0] / 2.0;
        bins[size_t(n / 2)] = a[1] / 2.0;
        for (int k = 1; k < n / 2; ++k) {
            const cd v(a[size_t(2 * k)] / 2.0, -a[size_t(2 * k + 1)] / 2.0);
            bins[size_t(k)] = v;
            bins[size_t(n - k)] = std::conj(v);
        }
        auto want = referencedft(bins, +1);  // y[j] = sum bins[k] e^{+2 pi i jk/n}
        FftWork w(n);
        realfft(n, -1, a.data(), w.work.data(), w.tab.data());
        std::vector<cd> got(a.begin(), a.end());
        EXPECT_LT(rmsrelerror(got, want), bound(n)) << "n=" << n;
    }
}

TEST(RealFft, RoundTripGivesHalfLengthTimesInput) {
    for (int n = 2; n <= 65536; n *= 2) {
        auto x = randomfloats(size_t(n), unsigned(n + 1));
        auto y = x;
        FftWork w(n);
        realfft(n, 1, y.data(), w.work.data(), w.tab.data());
        realfft(n, -1, y.data(), w.work.data(), w.tab.data());
        std::vector<cd> got(static_cast<size_t>(n)), want(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) got[size_t(i)] = y[size_t(i)] * (2.0 / n), want[size_t(i)] = x[size_t(i)];
        EXPECT_LT(rmsrelerror(got, want), 2 * bound(n)) << "n=" << n;
    }
}

TEST(RealFft, TablesServeShorterTransformsAndGrowForLonger) {
    FftWork w(2048);
    auto x = randomfloats(1024, 5);
    realfft(1024, 1, x.data(), w.work.data(), w.tab.data());
    EXPECT_EQ(w.work[0], 256);
    EXPECT_EQ(w.work[1], 256);
    for (int n = 512; n >= 4; n /= 2) {
        auto y = randomfloats(size_t(n), unsigned(n));
        std::vector<cd> z(y.begin(), y.end());
        auto want = naivedft(z, +1);
        want.resize(size_t(n / 2 + 1));
        realfft(n, 1, y.data(), w.work.data(), w.tab.data());
        EXPECT_EQ(w.work[0], 256) << n;
        EXPECT_EQ(w.work[1], 256) << n;
        EXPECT_LT(rmsrelerror(unpack(y), want), bound(n)) << "n=" << n << " on tables for 1024";
    }
    auto big = randomfloats(2048, 9);
    realfft(2048, 1, big.data(), w.work.data(), w.tab.data());
    EXPECT_EQ(w.work[0], 512);
    EXPECT_EQ(w.work[1], 512);
}

// The paired butterflies against two scalar ones: bit for bit, since every
// lane performs the scalar operations in the same order.
TEST(FftKernels, PairedButterfliesEqualTwoScalarOnes) {
    for (int q : {2, 4, 16}) {
        auto x = randomfloats(size_t(8 * q), unsigned(q));
        auto w = randomfloats(16, unsigned(q + 100));
        for (int k = 0; k + 1 < q; ++k) {
            auto s = x, v = x;
            bfly1(s.data(), k, q, w[0], w[1], w[2], w[3]);
            bfly1(s.data(), k + 1, q, w[4], w[5], w[6], w[7]);
            bfly1pair(v.data(), k, q, twiddle2(w[0], w[1], w[4], w[5]), twiddle2(w[2], w[3], w[6], w[7]));
            ASSERT_EQ(s, v) << "bfly1 q=" << q << " k=" << k;
            s = x, v = x;
            bfly2(s.data(), k, q, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
            bfly2(s.data(), k + 1, q, w[8], w[9], w[10], w[11], w[12], w[13], w[14], w[15]);
            bfly2pair(v.data(), k, q, twiddle2(w[0], w[1], w[8], w[9]), twiddle2(w[2], w[3], w[10], w[11]),
                      twiddle2(w[4], w[5], w[12], w[13]), twiddle2(w[6], w[7], w[14], w[15]));
            ASSERT_EQ(s, v) << "bfly2 q=" << q << " k=" << k;
        }
    }
}

// The convolution block in one pass gives the bytes of the three calls it
// stands for, with tables of its own length and with longer ones (whose
// cosines it strides through), on this run's kernels.
TEST(FftConvolve, OnePassEqualsTransformProductInverse) {
    for (int n : {2, 4, 8, 32, 64, 1024, 4096, 32768}) {
        for (int tablen : {n, 4 * n}) {
            auto x = randomfloats(size_t(n), unsigned(n));
            auto h = randomfloats(size_t(n), unsigned(n + 7));
            FftWork w1(tablen), w2(tablen);
            // Tables built for tablen first.
            std::vector<float> scratch(size_t(tablen), 0.0f);
            realfft(tablen, 1, scratch.data(), w1.work.data(), w1.tab.data());
            realfft(tablen, 1, scratch.data(), w2.work.data(), w2.tab.data());
            auto want = x;
            realfft(n, 1, want.data(), w1.work.data(), w1.tab.data());
            varlo::spectrumproduct(want.data(), h.data(), n);
            realfft(n, -1, want.data(), w1.work.data(), w1.tab.data());
            auto got = x;
            fftconvolveblock(n, got.data(), h.data(), w2.work.data(), w2.tab.data());
            ASSERT_EQ(got, want) << "n=" << n << " tables for " << tablen;
        }
    }
}

// ---- The transform set up once ----------------------------------------------------

#if defined(VARLO_HAVE_AVX2)
namespace varlo::fftdetail_avx2 {
void realtransform(int n, int dir, float* data, const int* rev, int nw, int nc, const float* tab);
void convolvetransform(int n, float* data, const float* h, const int* rev, int nw, int nc, const float* tab);
}  // namespace varlo::fftdetail_avx2
#endif

namespace {

// Lengths that take every path: the fixed small transforms, the general
// permutation and the blocked one, staged blocks and the depth-first ones.
const int setuplengths[] = {2, 4, 8, 16, 32, 64, 128, 1024, 4096, 8192, 16384, 65536};

// Forward, inverse and convolution block of x with h on one setup.
struct SetupRun {
    std::vector<float> fwd, inv, conv;
};
SetupRun runsetup(const FftSetup& s, const std::vector<float>& x, const std::vector<float>& h) {
    SetupRun r{x, x, x};
    realfft(s, 1, r.fwd.data());
    realfft(s, -1, r.inv.data());
    fftconvolveblock(s, r.conv.data(), h.data());
    return r;
}

}  // namespace

// A setup gives the bits of realfft and fftconvolveblock on fresh work
// areas, and the wider kernels give the same bits on its tables.
TEST(FftSetupTransforms, EqualWorkAreaTransformsBitForBit) {
    for (int n : setuplengths) {
        const Result<FftSetup> s = makefftsetup(n);
        ASSERT_TRUE(s) << n;
        ASSERT_EQ(s->size(), n);
        const auto x = randomfloats(size_t(n), unsigned(3 * n)), h = randomfloats(size_t(n), unsigned(3 * n + 1));
        const SetupRun got = runsetup(*s, x, h);
        SetupRun want{x, x, x};
        FftWork wf(n), wi(n), wc(n);
        realfft(n, 1, want.fwd.data(), wf.work.data(), wf.tab.data());
        realfft(n, -1, want.inv.data(), wi.work.data(), wi.tab.data());
        fftconvolveblock(n, want.conv.data(), h.data(), wc.work.data(), wc.tab.data());
        EXPECT_EQ(got.fwd, want.fwd) << "forward n=" << n;
        EXPECT_EQ(got.inv, want.inv) << "inverse n=" << n;
        EXPECT_EQ(got.conv, want.conv) << "convolution n=" << n;
#if defined(VARLO_HAVE_AVX2)
        if (isausable(Isa::avx2)) {
            const int* rev = s->bitrevtable();
            const int nw = s->twiddlecount(), nc = s->cosinecount();
            for (int dir : {1, -1}) {
                auto a = x, b = x;
                fftdetail::realtransform(n, dir, a.data(), rev, nw, nc, s->tables());
                fftdetail_avx2::realtransform(n, dir, b.data(), rev, nw, nc, s->tables());
                EXPECT_EQ(a, b) << "kernels dir=" << dir << " n=" << n;
            }
            auto a = x, b = x;
            fftdetail::convolvetransform(n, a.data(), h.data(), rev, nw, nc, s->tables());
            fftdetail_avx2::convolvetransform(n, b.data(), h.data(), rev, nw, nc, s->tables());
            EXPECT_EQ(a, b) << "kernels convolution n=" << n;
        }
#endif
    }
}

// Threads that transform with one setup at once, each its own blocks, get
// the bits of one thread alone.  (Also a ThreadSanitizer target: nothing
// shared is written.)
TEST(FftSetupTransforms, SharedByThreadsGivesTheBitsOfOne) {
    const int threads = 6, rounds = 4;
    for (int n : {64, 4096, 32768}) {
        const Result<FftSetup> s = makefftsetup(n);
        ASSERT_TRUE(s) << n;
        const auto h = randomfloats(size_t(n), unsigned(n + 5));
        std::vector<std::vector<float>> x;
        std::vector<SetupRun> want;
        for (int t = 0; t < threads; ++t) {
            x.push_back(randomfloats(size_t(n), unsigned(100 * n + t)));
            want.push_back(runsetup(*s, x.back(), h));
        }
        std::vector<std::vector<SetupRun>> got(threads, std::vector<SetupRun>(rounds));
        std::vector<std::thread> team;
        for (int t = 0; t < threads; ++t)
            team.emplace_back([&, t] {
                for (int r = 0; r < rounds; ++r) got[size_t(t)][size_t(r)] = runsetup(*s, x[size_t(t)], h);
            });
        for (auto& th : team) th.join();
        for (int t = 0; t < threads; ++t)
            for (int r = 0; r < rounds; ++r) {
                const SetupRun& g = got[size_t(t)][size_t(r)];
                ASSERT_EQ(g.fwd, want[size_t(t)].fwd) << "n=" << n << " thread " << t << " round " << r;
                ASSERT_EQ(g.inv, want[size_t(t)].inv) << "n=" << n << " thread " << t << " round " << r;
                ASSERT_EQ(g.conv, want[size_t(t)].conv) << "n=" << n << " thread " << t << " round " << r;
            }
    }
}

TEST(FftSetupTransforms, RefusesLengthsThatAreNoPowerOfTwoInRange) {
    for (int n : {-4, 0, 1, 3, 48, 3 << 20, INT32_MIN}) {
        const Result<FftSetup> s = makefftsetup(n);
        ASSERT_FALSE(s) << n;
        EXPECT_EQ(s.error().code, Errc::invariant) << n;
        EXPECT_EQ(fftsetupbytes(n), 0u) << n;
    }
}

// ---- The double-precision convolution transform ------------------------------------

#if defined(VARLO_HAVE_AVX2)
namespace varlo::fftdetail_avx2 {
void dfftfwd(int n, double* re, double* im, const double* tw);
void dfftinv(int n, double* re, double* im, const double* tw);
}  // namespace varlo::fftdetail_avx2
#endif

namespace {

std::vector<double> randomdoubles(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<double> v(n);
    for (auto& x : v) x = d(gen);
    return v;
}

bool lexless(const cd& a, const cd& b) { return a.real() < b.real() || (a.real() == b.real() && a.imag() < b.imag()); }

}  // namespace

// The forward transform is the DFT with e^{-2 pi i jk/n} in some order: the
// values, sorted, are the reference's, sorted.  The inverse brings them back
// to n times the input in natural order.  Every instruction-set build gives
// the same bits.
TEST(DoubleFft, ForwardIsAPermutedDftAndInverseRestoresTheInput) {
    for (int n : {2, 4, 8, 16, 32, 64, 128, 1024, 2048, 4096, 8192, 65536}) {
        const auto xr = randomdoubles(size_t(n), unsigned(n)), xi = randomdoubles(size_t(n), unsigned(n + 1));
        std::vector<double> tw(size_t(dffttabsize(n)));
        dffttables(n, tw.data());
        auto re = xr, im = xi;
        dfftforward(n, re.data(), im.data(), tw.data());
        std::vector<cd> x(static_cast<size_t>(n));
        for (size_t k = 0; k < size_t(n); ++k) x[k] = cd(xr[k], xi[k]);
        std::vector<cd> want = referencedft(x, -1), got(static_cast<size_t>(n));
        for (size_t k = 0; k < size_t(n); ++k) got[k] = cd(re[k], im[k]);
        std::sort(want.begin(), want.end(), lexless);
        std::sort(got.begin(), got.end(), lexless);
        double worst = 0.0;
        for (size_t k = 0; k < size_t(n); ++k) worst = std::max(worst, std::abs(got[k] - want[k]));
        EXPECT_LT(worst, 1e-13 * std::sqrt(double(n)) * std::log2(double(n) + 1)) << "n=" << n;

#if defined(VARLO_HAVE_AVX2)
        if (isausable(Isa::avx2)) {
            auto r2 = xr, i2 = xi, r1 = xr, i1 = xi;
            fftdetail::dfftfwd(n, r1.data(), i1.data(), tw.data());
            fftdetail_avx2::dfftfwd(n, r2.data(), i2.data(), tw.data());
            EXPECT_EQ(r1, r2) << "n=" << n;
            EXPECT_EQ(i1, i2) << "n=" << n;
            fftdetail::dfftinv(n, r1.data(), i1.data(), tw.data());
            fftdetail_avx2::dfftinv(n, r2.data(), i2.data(), tw.data());
            EXPECT_EQ(r1, r2) << "n=" << n;
            EXPECT_EQ(i1, i2) << "n=" << n;
        }
#endif
        dfftinverse(n, re.data(), im.data(), tw.data());
        worst = 0.0;
        for (size_t k = 0; k < size_t(n); ++k)
            worst = std::max({worst, std::fabs(re[k] / n - xr[k]), std::fabs(im[k] / n - xi[k])});
        EXPECT_LT(worst, 1e-15 * std::log2(double(n) + 1) * 4) << "n=" << n;
    }
}

// Two real blocks convolved at once, one in each part, against direct sums,
// for lengths with an even and an odd log2, below and above the cache block.
TEST(DoubleFft, ConvolvesTwoRealBlocksAgainstDirectSums) {
    for (int n : {8, 256, 2048, 4096, 32768, 65536}) {
        const int len = n / 2, taps = std::min(n / 2, 511);
        const auto a = randomdoubles(size_t(len), 3), b = randomdoubles(size_t(len), 4);
        const auto h = randomdoubles(size_t(taps), 5);
        std::vector<double> tw(size_t(dffttabsize(n)));
        dffttables(n, tw.data());
        std::vector<double> hs(2 * size_t(n), 0.0);
        for (int k = 0; k < taps; ++k) hs[size_t(k)] = h[size_t(k)] / n;
        dfftforward(n, hs.data(), hs.data() + n, tw.data());
        std::vector<double> re(size_t(n), 0.0), im(size_t(n), 0.0);
        std::copy(a.begin(), a.end(), re.begin());
        std::copy(b.begin(), b.end(), im.begin());
        // The second halves stand for zeros and must not be read.
        std::fill(re.begin() + len, re.end(), std::nan(""));
        std::fill(im.begin() + len, im.end(), std::nan(""));
        dfftconvolve(n, re.data(), im.data(), hs.data(), tw.data());
        double worst = 0.0;
        for (int i = 0; i < n; ++i) {
            double sa = 0.0, sb = 0.0;
            for (int k = 0; k < taps; ++k) {
                if (i - k < 0 || i - k >= len) continue;
                sa += h[size_t(k)] * a[size_t(i - k)];
                sb += h[size_t(k)] * b[size_t(i - k)];
            }
            worst = std::max({worst, std::fabs(re[size_t(i)] - sa), std::fabs(im[size_t(i)] - sb)});
        }
        EXPECT_LT(worst, 1e-12) << "n=" << n;
    }
}
