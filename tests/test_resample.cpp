// Planning, the block filters and both rate converters.  The converters are
// checked against a model written here in double precision: direct
// convolution with filter taps designed from the same formulas, on the time
// grid the converters promise, with no use of their tables or the FFT.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/rounding.h"
#include "convert/detail.h"
#include "io/io.h"
#include "dither/dither.h"
#include "fft/fft.h"
#include "resample/detail.h"
#include "resample/resample.h"
#include "testutil.h"
#include "io/wav.h"

using namespace varlo;
using namespace varlo::resampledetail;
using namespace testutil;

namespace {

// The profiles by a short name, for tables of cases.
enum Prof { S, F, H };
const Profile& profileof(Prof p) { return p == F ? fastprofile : p == H ? highprofile : standardprofile; }
const char* nameof(Prof p) { return profileof(p).name; }

RatePlan plan(int sfrq, int dfrq, Prof prof) {
    Result<RatePlan> p = planconversion(sfrq, dfrq, profileof(prof));
    if (!p) {
        ADD_FAILURE() << sfrq << " -> " << dfrq << " refused: " << p.error().text;
        return RatePlan{};
    }
    return std::move(p.value());
}

// ---- Design numbers ----------------------------------------------------------------

TEST(Planning, DesignNumbersOfBothProfiles) {
    // -1: not checked for that conversion.
    struct Case {
        Prof prof;
        int sfrq, dfrq, osf;
        int nx, ny, polytaps, st, len;
        int ffttaps;
        double df;
        int nfft;
        double fc;
        int drop, first;
        std::set<int> steps;
    } cases[] = {
        // 5022: one frame more than the plain formula's 5021 (see below).
        {S, 44100, 48000, 3, 160, 7, 1103, 49, 480, 16383, 68.59, 32768, 22050, 2730, 5022, {}},
        {S, 32000, 44100, 2, 441, 9, 3919, 160, -1, 16383, 42.01, 32768, 16000, -1, -1, {}},
        {S, 44100, 96000, 3, 320, 3, 903, -1, -1, 32767, 68.59, 65536, 22050, -1, -1, {}},
        {S, 22050, 44100, 1, 2, 17, -1, -1, 2, 16383, -1, 32768, 11025, 8191, -1, {2, 0}},
        {S, 48000, 44100, 3, 49, 24, 1149, 160, 49, 16383, 68.59, 32768, 22015.7, 2512, 5462, {3, 4}},
        {S, 44100, 22050, 1, 1, 1, 1, 2, 1, 16383, 21.01, 32768, 11014.5, 4096, 16384, {2}},
        {S, 96000, 44100, 3, -1, -1, -1, -1, -1, 32767, -1, 65536, -1, -1, -1, {6, 7}},
        {S, 44100, 32000, 2, 160, 32, -1, -1, -1, -1, -1, -1, -1, -1, -1, {2, 3}},
        {S, 48000, 8000, 1, 1, 1, 1, 6, 1, -1, -1, -1, -1, -1, -1, {6}},
        {F, 44100, 48000, 3, 160, -1, 867, 49, 480, 1023, 863.9, 2048, 22050, -1, -1, {}},
    };
    for (const Case& c : cases) {
        const RatePlan p = plan(c.sfrq, c.dfrq, c.prof);
        const std::string what = std::to_string(c.sfrq) + " -> " + std::to_string(c.dfrq);
        EXPECT_EQ(p.osf, c.osf) << what;
        if (c.nx >= 0) { EXPECT_EQ(p.poly.nx, c.nx) << what; }
        if (c.ny >= 0) { EXPECT_EQ(p.poly.ny, c.ny) << what; }
        if (c.polytaps >= 0) { EXPECT_EQ(p.poly.taps, c.polytaps) << what; }
        if (c.st >= 0) { EXPECT_EQ(p.poly.st, c.st) << what; }
        if (c.len >= 0) { EXPECT_EQ(p.poly.len, c.len) << what; }
        if (c.ffttaps >= 0) { EXPECT_EQ(p.fft.taps, c.ffttaps) << what; }
        if (c.df >= 0) { EXPECT_NEAR(p.fft.df, c.df, 0.05) << what; }
        if (c.nfft >= 0) { EXPECT_EQ(p.fft.nfft, c.nfft) << what; }
        if (c.drop >= 0) { EXPECT_EQ(p.dropframes, c.drop) << what; }
        if (c.first >= 0) { EXPECT_EQ(p.firstread, c.first) << what; }

        RatePlan b = plan(c.sfrq, c.dfrq, c.prof);
        ASSERT_TRUE(buildtables(b, 2)) << what;
        if (c.fc >= 0) { EXPECT_NEAR(b.fft.fc, c.fc, 0.06) << what; }
        if (!c.steps.empty()) {
            EXPECT_EQ(std::set<int>(b.poly.step.get(), b.poly.step.get() + b.poly.len), c.steps) << what;
        }
        // Tap counts are odd and the FFT filter fills at most half the transform.
        EXPECT_EQ(b.fft.taps % 2, 1) << what;
        EXPECT_LE(b.fft.taps, b.fft.nfft / 2) << what;
        EXPECT_EQ(b.poly.taps % 2, 1) << what;
    }
}

TEST(Planning, RatioAnalysis) {
    EXPECT_EQ(gcd(44100, 48000), 300);
    EXPECT_EQ(gcd(48000, 44100), 300);
    EXPECT_EQ(gcd(7, 1), 1);
    const int ms[][2] = {{1, 1}, {147, 3}, {320, 2}, {6, 2}, {9, 3}, {2, 2}};
    for (const auto& m : ms) EXPECT_EQ(planratio(44100, 48000, m[0]).value(), m[1]) << m[0];
    EXPECT_DOUBLE_EQ(lenfactor(120.0), (120.0 - 7.95) / 14.36);
    EXPECT_DOUBLE_EQ(lenfactor(21.0), 0.9222);
    EXPECT_DOUBLE_EQ(lenfactor(5.0), 0.9222);

    // The FFT filter length stays odd for odd and even base lengths.
    for (int base : {1000, 1001, 1024, 1025, 4095}) {
        Profile prof = standardprofile;
        prof.fftsize = base;
        FftFilter f;
        sizefftfilter(f, 96000.0, prof);
        EXPECT_EQ(f.taps % 2, 1) << base;
        EXPECT_LE(f.taps, f.nfft / 2) << base;
        EXPECT_GE(f.taps, base - 1) << base;
        EXPECT_LT(f.df, prof.transitionhz) << base;
    }
}

TEST(Planning, ProfilesByName) {
    EXPECT_EQ(findprofile("standard"), &standardprofile);
    EXPECT_EQ(findprofile("fast"), &fastprofile);
    EXPECT_EQ(findprofile("Fast"), nullptr);
    EXPECT_EQ(findprofile(""), nullptr);
}

TEST(Planning, UnsupportedRatiosAreRefused) {
    struct Case {
        int sfrq, dfrq;
        const char* message;
    } cases[] = {
        {5000, 7000,
         "Resampling from 5000Hz to 7000Hz is not supported.\n"
         "5000/gcd(5000,7000)=5 must be divided by 2 or 3.\n"},
        {7000, 5000,
         "Resampling from 7000Hz to 5000Hz is not supported.\n"
         "5000/gcd(7000,5000)=5 must be divided by 2 or 3.\n"},
        // Coprime rates this high would need tables of many gigabytes.
        // (The size, which depends on the profile, stands where the text ends.)
        {50000000, 50000001,
         "Resampling from 50000000Hz to 50000001Hz is not supported.\n"
         "Its filter tables would take "},
    };
    // (The high profile is planned by planhigh, and refuses on its own terms.)
    for (const Case& c : cases)
        for (const Profile* prof : {&standardprofile, &fastprofile}) {
            const Result<RatePlan> p = planconversion(c.sfrq, c.dfrq, *prof);
            ASSERT_FALSE(p) << c.sfrq << " -> " << c.dfrq;
            EXPECT_EQ(p.error().code, Errc::ratio);
            const std::string text = p.error().text, m = c.message;
            if (m.back() == '\n') {
                EXPECT_EQ(text, m);
            } else {
                EXPECT_EQ(text.substr(0, m.size()), m);
                const std::string end = " MiB, more than the 1024 MiB allowed.\n";
                ASSERT_GT(text.size(), m.size() + end.size()) << text;
                EXPECT_EQ(text.substr(text.size() - end.size()), end);
                const std::string mib = text.substr(m.size(), text.size() - m.size() - end.size());
                EXPECT_EQ(mib.find_first_not_of("0123456789"), std::string::npos) << text;
                EXPECT_GT(std::stol(mib), 1024) << text;
            }
            EXPECT_FALSE(makeengine(c.sfrq, c.dfrq, 2, *prof)) << c.sfrq << " -> " << c.dfrq;
        }
}

// The pattern tables against their meaning: output t of the pattern lies at
// P = t * st (1/lcm units) and reads from x0 = ceil(P / nx), with phase row
// x0 * nx - P; its increment is how far x0 moves to the next output.
TEST(Planning, PhasePatternsFollowTheOutputPositions) {
    struct Case {
        int sfrq, dfrq;
    } cases[] = {{44100, 48000}, {32000, 44100}, {22050, 44100}, {48000, 44100},
                 {44100, 32000}, {96000, 44100}, {11025, 48000}, {44100, 44101}};
    const int nch = 3;
    for (const Case& c : cases) {
        RatePlan p = plan(c.sfrq, c.dfrq, F);
        ASSERT_TRUE(buildtables(p, nch));
        const Polyphase& ph = p.poly;
        auto x0 = [&](int64_t t) { return (t * ph.st + ph.nx - 1) / ph.nx; };
        for (int t = 0; t < ph.len; ++t) {
            ASSERT_EQ(ph.order[t], x0(t) * ph.nx - int64_t(t) * ph.st) << c.sfrq << " t=" << t;
            const int64_t move = x0(t + 1) - x0(t);
            ASSERT_EQ(ph.step[t], p.up ? move * nch : move) << c.sfrq << " t=" << t;
        }
    }
}

// Upsampling: after each read the input buffer must hold every frame the
// block's polyphase outputs read, for every position the block can start at
// (0 for the first block, 1..nx after it).
TEST(Planning, UpsamplingBufferCoversEveryRead) {
    struct Case {
        Prof prof;
        int sfrq, dfrq;
    } cases[] = {{S, 44100, 48000}, {F, 44100, 48000}, {S, 32000, 44100}, {S, 44100, 96000},
                 {S, 22050, 44100}, {F, 8000, 44100}, {F, 44100, 44101}, {S, 11025, 192000}};
    for (const Case& c : cases) {
        const RatePlan p = plan(c.sfrq, c.dfrq, c.prof);
        const int64_t nx = p.poly.nx, st = p.poly.st, n2 = p.fft.nfft / 2;
        int64_t need = 0;
        for (int64_t rp1 = 0; rp1 <= nx; ++rp1) {
            const int64_t last = (rp1 + (n2 - 1) * st + nx - 1) / nx;  // ceil
            need = std::max(need, last + p.poly.ny);
        }
        EXPECT_GE(p.upfill, need) << c.sfrq << " -> " << c.dfrq;
        EXPECT_LE(p.upfill, need + 1) << c.sfrq << " -> " << c.dfrq;
    }
}

// ---- FFT block filter -------------------------------------------------------------

TEST(FftStage, ConvolutionMatchesDirectSums) {
    FftFilter f;
    sizefftfilter(f, 48000.0, fastprofile);
    ASSERT_TRUE(makefftfilter(f, 48000.0, 9000.0, 3.0, 2.0, fastprofile.stopbanddb));  // gain 1.5
    const int n = f.taps, nfft = f.nfft;
    const double alpha = kaiseralpha(fastprofile.stopbanddb), i0 = besseli0(alpha);
    std::vector<double> h(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k)
        h[size_t(k)] = lowpasstap(k - n / 2, 9000.0, 48000.0) * kaiserwindow(k - n / 2, n, alpha, i0) * 1.5;

    std::mt19937 gen(3);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> block(size_t(nfft), 0.0f);
    for (int i = 0; i < nfft / 2; ++i) block[size_t(i)] = d(gen);
    std::vector<float> data = block;
    fftconvolve(f, data.data());
    // A second block through the same tables gives the same kind of result.
    std::vector<float> data2 = block;
    fftconvolve(f, data2.data());
    double worst = 0.0;
    for (int i = 0; i < nfft; ++i) {
        double s = 0.0;
        for (int k = 0; k < n; ++k) {
            const int j = i - k;
            if (j >= 0 && j < nfft / 2) s += h[size_t(k)] * block[size_t(j)];
        }
        worst = std::max(worst, std::fabs(data[size_t(i)] - s));
        ASSERT_EQ(data[size_t(i)], data2[size_t(i)]);
    }
    EXPECT_LT(worst, 2e-6);
}

// ---- Converters against the double model -----------------------------------------

struct Converted {
    std::vector<double> out;  // interleaved pass-1 values: floats, or doubles for a precise profile
    double peak = 0.0;
};

Converted convert(const Profile& prof, const Bytes& data, int nch, int bps, int sfrq, int dfrq,
                   uint32_t frames, int dbps = 4, Bytes* raw = nullptr) {
    const int twopass = dbps == 4;
    JobSettings s;
    s.sfrq = sfrq;
    s.dfrq = dfrq;
    s.nch = nch;
    s.profile = prof;
    s.in = SampleFormat{bps, false};
    s.out = twopass ? Coding{OutKind::store, 0} : Coding{OutKind::words, dbps * 8};
    s.frames = frames;
    const JobRun r = jobon(data, s, frames);
    EXPECT_TRUE(r.ok) << r.error.text;
    Converted c;
    c.peak = r.ok ? r.report.peak : -1.0;
    const Bytes& b = r.out;
    const size_t tb = size_t(tempbytes(prof));
    if (twopass)
        for (size_t i = 0; i + tb <= b.size(); i += tb)
            c.out.push_back(tb == 8 ? gettempd(&b[i]) : gettemp(&b[i]));
    if (raw) *raw = b;
    return c;
}

// Taps of a Kaiser-windowed low-pass filter, in double.
std::vector<double> designtaps(int n, double fc, double rate, double gain, double stopbanddb) {
    const double alpha = kaiseralpha(stopbanddb), i0 = besseli0(alpha);
    std::vector<double> h(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k)
        h[size_t(k)] = lowpasstap(k - n / 2, fc, rate) * kaiserwindow(k - n / 2, n, alpha, i0) * gain;
    return h;
}

// The ideal output of a conversion of x (frames x nch, interleaved), nout
// frames long.
std::vector<double> model(const std::vector<double>& x, int nch, const RatePlan& p, size_t nout) {
    const int64_t nframes = int64_t(x.size()) / nch;
    const int64_t nx = p.poly.nx, st = p.poly.st, drop = p.dropframes;
    const double sb = p.profile.stopbanddb;
    std::vector<double> out(nout * size_t(nch));
    if (p.up) {
        // Stage 1 at fs2: output i sits at i * st in 1/lcm units; input frame
        // f (after the leading zeros) at f * nx; the filter is centred n/2
        // units after the output.
        const std::vector<double> h1 =
            designtaps(p.poly.taps, p.poly.fc, double(p.lcm), double(p.lcm) / p.sfrq, p.poly.atten);
        const std::vector<double> h2 = designtaps(p.fft.taps, p.sfrq / 2, double(p.fs2), 1.0, sb);
        const int64_t lead = p.poly.taps / 2 / nx + 1;
        const int64_t ns1 = (int64_t(nout) + drop) * p.osf + 1;
        for (int ch = 0; ch < nch; ++ch) {
            std::vector<double> s1(size_t(ns1), 0.0);
            for (int64_t i = 0; i < ns1; ++i) {
                const int64_t pos = i * st;
                double s = 0.0;
                for (int64_t f = (pos + nx - 1) / nx; f * nx - pos < p.poly.taps; ++f) {
                    const int64_t src = f - lead;
                    if (src >= 0 && src < nframes) s += x[size_t(src * nch + ch)] * h1[size_t(f * nx - pos)];
                }
                s1[size_t(i)] = s;
            }
            for (size_t o = 0; o < nout; ++o) {
                const int64_t at = (int64_t(o) + drop) * p.osf;
                double s = 0.0;
                for (int64_t k = 0; k < p.fft.taps && k <= at; ++k) s += h2[size_t(k)] * s1[size_t(at - k)];
                out[o * size_t(nch) + size_t(ch)] = s;
            }
        }
    } else {
        // Stage 1 at fs1 on the zero-stuffed input; buf2 index b holds stage-1
        // sample b - (ntap2 + 1) and lies at b * nx; output i sits at i * st.
        const std::vector<double> h1 =
            designtaps(p.fft.taps, (p.dfrq - p.fft.df) * 0.5, double(p.fs1), double(p.fs1) / p.sfrq, sb);
        const std::vector<double> h2 = p.osf == 1 ? std::vector<double>{1.0}
                                                  : designtaps(p.poly.taps, p.poly.fc, double(p.lcm),
                                                               double(p.lcm) / double(p.fs1), p.poly.atten);
        const int64_t hist = p.poly.ny + 1;
        const int64_t ny1 = ((int64_t(nout) + drop) * st + p.poly.taps) / nx + 2;
        for (int ch = 0; ch < nch; ++ch) {
            std::vector<double> y1(size_t(ny1), 0.0);
            for (int64_t i = 0; i < ny1; ++i) {
                double s = 0.0;
                for (int64_t j = std::max<int64_t>(0, (i - p.fft.taps + p.osf) / p.osf); j * p.osf <= i && j < nframes; ++j)
                    if (i - j * p.osf < p.fft.taps) s += x[size_t(j * nch + ch)] * h1[size_t(i - j * p.osf)];
                y1[size_t(i)] = s;
            }
            for (size_t o = 0; o < nout; ++o) {
                const int64_t pos = (int64_t(o) + drop) * st;
                double s = 0.0;
                for (int64_t b = (pos + nx - 1) / nx; b * nx - pos < p.poly.taps; ++b) {
                    const int64_t i = b - hist;
                    if (i >= 0) s += y1[size_t(i)] * h2[size_t(b * nx - pos)];
                }
                out[o * size_t(nch) + size_t(ch)] = s;
            }
        }
    }
    return out;
}

// Test material: a few tones and some noise, below full scale.
std::vector<int32_t> material(size_t frames, int nch, int bits, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> noise(-0.1, 0.1);
    const double fs = std::ldexp(1.0, bits - 1) - 1;
    std::vector<int32_t> w;
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < nch; ++c) {
            const double t = double(i);
            const double v = 0.4 * std::sin(0.031 * t + c) + 0.25 * std::sin(0.77 * t * (1 + 0.1 * c)) +
                             0.1 * std::sin(2.9 * t) + noise(gen);
            w.push_back(int32_t(std::lround(v * fs)));
        }
    return w;
}

std::vector<float> decoded(const Bytes& data, int bps) {
    std::vector<float> x;
    for (size_t i = 0; i + size_t(bps) <= data.size(); i += size_t(bps)) x.push_back(decodesample(&data[i], bps));
    return x;
}

TEST(Converters, MatchTheDoubleModel) {
    struct Case {
        Prof prof;
        int sfrq, dfrq, nch, bits;
        size_t frames;
    } cases[] = {
        {F, 44100, 48000, 2, 24, 3000},
        {F, 48000, 44100, 2, 24, 3000},
        {F, 22050, 44100, 1, 16, 2500},   // m = 1, 17 taps per phase
        {F, 44100, 22050, 2, 16, 5000},   // m = 1, every second sample
        {F, 32000, 44100, 3, 24, 2500},   // 9 taps per phase
        {F, 44100, 32000, 2, 8, 4000},
        {F, 8000, 44100, 1, 32, 1500},
        {F, 48000, 48001, 2, 24, 2500},   // lcm beyond 32 bits
        {F, 48001, 48000, 2, 24, 2500},
        {S, 44100, 48000, 2, 24, 12000},
        {S, 96000, 44100, 1, 24, 16000},
    };
    for (const Case& c : cases) {
        const Profile& prof = profileof(c.prof);
        const std::string what = std::to_string(c.sfrq) + " -> " + std::to_string(c.dfrq) + " " + nameof(c.prof);
        const int bps = c.bits / 8;
        const std::vector<int32_t> words = material(c.frames, c.nch, c.bits, 5);
        const Bytes data = pcmwords(words, c.bits);
        std::vector<double> x;
        for (float v : decoded(data, bps)) x.push_back(v);
        // Frames past the count given must not be read.
        Bytes withjunk = data;
        for (size_t i = 0; i < 100 * size_t(bps * c.nch); ++i) withjunk.push_back(0x55);
        const Converted r = convert(prof, withjunk, c.nch, bps, c.sfrq, c.dfrq, uint32_t(c.frames));

        const size_t expect = size_t(std::floor(double(c.frames) * c.dfrq / c.sfrq)) + 2;
        ASSERT_EQ(r.out.size(), expect * size_t(c.nch)) << what;
        const std::vector<double> m = model(x, c.nch, plan(c.sfrq, c.dfrq, c.prof), expect);
        double worst = 0.0, peakout = 0.0;
        size_t at = 0;
        for (size_t i = 0; i < m.size(); ++i) {
            const double e = std::fabs(r.out[i] - m[i]);
            if (e > worst) worst = e, at = i;
            peakout = std::max(peakout, double(std::fabs(r.out[i])));
        }
        EXPECT_LT(worst, 1.5e-6) << what << " at sample " << at;
        EXPECT_GT(peakout, 0.3) << what;  // the signal did come through
        // The peak also covers the frames dropped at the start and those past the end.
        EXPECT_GE(r.peak, peakout) << what;

        // One-pass output is the model rounded to 16 bits, within one step.
        const int obits = 16;
        const double full = std::ldexp(1.0, obits - 1) - 1;
        Bytes raw;
        convert(prof, data, c.nch, bps, c.sfrq, c.dfrq, uint32_t(c.frames), obits / 8, &raw);
        const std::vector<int32_t> w = parsewords(raw, obits);
        ASSERT_EQ(w.size(), m.size()) << what;
        double worstq = 0.0;
        for (size_t i = 0; i < m.size(); ++i) worstq = std::max(worstq, std::fabs(w[i] - m[i] * full));
        EXPECT_LE(worstq, 0.55) << what;  // rounding plus float error
        if (std::getenv("VARLO_TEST_VERBOSE"))
            std::printf("%s: float error %.3g, %d-bit error %.7g steps\n", what.c_str(), worst, obits, worstq);
    }
}

// A file that ends early, in the middle of a frame: the frames that are
// there are converted and the output length follows them.
TEST(Converters, ShortInputEndsAtTheLastWholeFrame) {
    for (auto rates : {std::pair{44100, 48000}, std::pair{48000, 44100}}) {
        const size_t n = 1700;
        const Bytes data = pcmwords(material(n, 2, 16, 8), 16);
        Bytes cut = data;
        cut.push_back(0x12);  // a partial frame
        const Converted whole = convert(fastprofile, data, 2, 2, rates.first, rates.second, uint32_t(n));
        const Converted shortened = convert(fastprofile, cut, 2, 2, rates.first, rates.second, uint32_t(n + 500));
        EXPECT_EQ(shortened.out, whole.out) << rates.first;
        EXPECT_EQ(whole.out.size(), (size_t(std::floor(double(n) * rates.second / rates.first)) + 2) * 2);
    }
}

TEST(Converters, LengthsAndSilence) {
    struct Case {
        Prof prof;
        int sfrq, dfrq;
        uint32_t frames;
        size_t expect;
    } cases[] = {
        {S, 44100, 48000, 44100, 48002},
        {S, 48000, 44100, 48000, 44102},
        {F, 44100, 48000, 0, 2},      // empty data chunk
        {F, 48000, 44100, 0, 2},
        {F, 44100, 48000, 10, 12},    // the whole output in the first written block
        {F, 48000, 44100, 10, 11},
        {F, 44100, 48000, 200, 219},  // input ends in the first written block, output goes on
        {F, 44100, 48000, 1000, 1090},
        {F, 96000, 8000, 5, 2},
    };
    for (const Case& c : cases) {
        const Bytes data(size_t(c.frames) * 4, 0);  // stereo 16-bit silence
        const Converted r = convert(profileof(c.prof), data, 2, 2, c.sfrq, c.dfrq, c.frames);
        EXPECT_EQ(r.out.size(), c.expect * 2) << c.sfrq << " -> " << c.dfrq << ", " << c.frames;
        for (double v : r.out) ASSERT_EQ(v, 0.0);
    }
}

// A constant settles to the same constant: both stages have unity gain.
TEST(Converters, ConstantInputSettles) {
    for (Prof prof : {F, S, H})
        for (auto rates : {std::pair{44100, 48000}, std::pair{48000, 44100}, std::pair{32000, 96000}}) {
            const size_t n = 40000;
            const Bytes data = pcmwords(std::vector<int32_t>(n, 16384), 16);
            const Converted r = convert(profileof(prof), data, 1, 2, rates.first, rates.second, uint32_t(n));
            const float c = 16384.0f / 32767.0f;
            for (size_t i = r.out.size() / 3; i < 2 * r.out.size() / 3; ++i)
                ASSERT_NEAR(r.out[i], c, 1e-4 * c) << rates.first << " -> " << rates.second << " at " << i;
        }
}

// ---- The streaming engine ----------------------------------------------------------

// Fed in pieces of any size, with output room of any size, the engine gives
// the floats of the conversion job, which hands it one whole block at
// a time; two engines at once, one of each profile, do not disturb each other.
TEST(Engine, StreamsInPiecesOfAnySize) {
    struct Case {
        int sfrq, dfrq, nch;
        size_t frames;
    } cases[] = {
        {44100, 48000, 2, 9000}, {48000, 44100, 2, 9000}, {22050, 44100, 1, 5000},
        {96000, 48000, 3, 9000}, {44100, 32000, 1, 7000},
    };
    std::mt19937 gen(11);
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.sfrq) + " -> " + std::to_string(c.dfrq);
        const Bytes data = pcmwords(material(c.frames, c.nch, 16, 3), 16);
        const std::vector<float> x = decoded(data, 2);
        const size_t uch = size_t(c.nch);
        struct Stream {
            const Profile* prof;
            RateEngine e;
            std::vector<double> ref;
            std::vector<float> out;
            size_t pos = 0;
        };
        std::vector<Stream> streams;
        // The high profile has a converter of its own.
        EXPECT_FALSE(makeengine(c.sfrq, c.dfrq, c.nch, highprofile)) << what;
        // The standard profile also with more threads than channels, which
        // share each channel's blocks.
        for (auto [prof, threads] : {std::pair{&fastprofile, 1}, std::pair{&standardprofile, 1},
                                     std::pair{&standardprofile, 2 * c.nch + 1}}) {
            Result<RateEngine> e = makeengine(c.sfrq, c.dfrq, c.nch, *prof, threads);
            ASSERT_TRUE(e) << what << ": " << e.error().text;
            EXPECT_EQ(e->spread, threads > 1) << what;
            EXPECT_EQ(enginedelay(*e), plan(c.sfrq, c.dfrq, prof == &fastprofile ? F : S).dropframes) << what;
            Stream s{prof, std::move(e.value()), {}, {}, 0};
            s.ref = convert(*prof, data, c.nch, 2, c.sfrq, c.dfrq, uint32_t(c.frames)).out;
            streams.push_back(std::move(s));
        }
        const uint64_t length = outputlength(c.frames, c.sfrq, c.dfrq);
        for (int round = 0; round < 100000; ++round) {
            bool more = false;
            for (Stream& s : streams) {
                const size_t total = size_t(enginedelay(s.e) + int64_t(length)) * uch;
                if (s.out.size() >= total) continue;
                more = true;
                const size_t piece = std::min(size_t(gen() % 3000), c.frames - s.pos);
                const size_t room = 1 + gen() % 4000;
                std::vector<float> out(room * uch, -7.0f);
                const Result<EngineStep> step = engineprocess(s.e, x.data() + s.pos * uch, piece, out.data(),
                                                              room, s.pos + piece == c.frames);
                ASSERT_TRUE(step) << what << ": " << step.error().text;
                ASSERT_LE(step->used, piece);
                ASSERT_LE(step->produced, room);
                s.pos += step->used;
                s.out.insert(s.out.end(), out.begin(), out.begin() + ptrdiff_t(step->produced * uch));
            }
            if (!more) break;
        }
        for (const Stream& s : streams) {
            const size_t skip = size_t(enginedelay(s.e)) * uch;
            ASSERT_GE(s.out.size(), skip + s.ref.size()) << what << " " << s.prof->name;
            ASSERT_EQ(s.ref.size(), length * uch) << what;
            const std::vector<float> got(s.out.begin() + ptrdiff_t(skip),
                                         s.out.begin() + ptrdiff_t(skip + s.ref.size()));
            size_t first = 0;
            while (first < got.size() && got[first] == s.ref[first]) ++first;
            EXPECT_EQ(first, got.size()) << what << " " << s.prof->name << ": first differing sample";
        }
    }
}

TEST(Engine, OutputLengthOfAWholeConversion) {
    EXPECT_EQ(outputlength(44100, 44100, 48000), 48002u);
    EXPECT_EQ(outputlength(48000, 48000, 44100), 44102u);
    EXPECT_EQ(outputlength(0, 44100, 48000), 2u);
    EXPECT_EQ(outputlength(5, 96000, 8000), 2u);
    EXPECT_EQ(outputlength(1000, 44100, 48000), 1090u);
}

// ---- Block output -------------------------------------------------------------------

// A coder of 8-, 16- or 24-bit file words (bytes 1..3), or of the pass-1
// store (bytes 4).
convertdetail::Coder coder(int nch, int bytes) {
    convertdetail::Coder c;
    c.nch = nch;
    c.out = bytes == 4 ? Coding{OutKind::store, 0} : Coding{OutKind::words, bytes * 8};
    c.bytes = bytes;
    return c;
}

// The coding split among threads: by frames without dither, by channel
// with it (each channel's noise values and error history as the interleaved
// order gives them).  Bytes, peak and the quantiser's state must be those of
// one thread, also for values that clip, halves, and absurd values that send
// a run down the slow path.
TEST(Coding, ATeamCodesAsOneThreadDoes) {
    const int nch = 3;
    const size_t frames = 1500;  // more than one run of the fast path
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> u(-1.3f, 1.3f);
    std::vector<float> x(frames * nch);
    for (float& v : x) v = u(gen);
    x[10] = 1e30f;
    x[11] = -1e30f;
    x[2000] = 0.5f / 32767.0f;    // halves round away from zero
    x[2001] = -2.5f / 32767.0f;
    for (int dbps : {1, 2, 3, 4})
        for (int dither : {0, 3}) {
            struct Outcome {
                std::vector<unsigned char> bytes;
                double peak;
                uint64_t clipped;
                DitherState quant;
            };
            auto code = [&](int members) {
                Outcome o;
                o.bytes.assign(frames * nch * size_t(dbps), 0);
                if (dither && dbps < 4)
                    dithersetup(o.quant, 44100, nch, outranges[dbps].lo, outranges[dbps].hi, dither, 1, 0.9);
                convertdetail::Coder bo = coder(nch, dbps);
                bo.dither = dbps < 4 ? dither : 0;
                bo.quant = &o.quant;
                bo.gain = 0.9;
                TeamPtr team = maketeam(members);
                std::vector<double> peaks(static_cast<size_t>(members));
                std::vector<uint64_t> clips(static_cast<size_t>(members));
                std::vector<int> qbuf(frames * nch);
                bo.team = team.get();
                bo.peaks = peaks.data();
                bo.clips = clips.data();
                bo.qbuf = qbuf.data();
                // Two blocks, so that the noise position carries over.
                convertdetail::codeblock(bo, x.data(), frames / 2, o.bytes.data());
                convertdetail::codeblock(bo, x.data() + frames / 2 * nch, frames - frames / 2,
                                         o.bytes.data() + frames / 2 * nch * size_t(dbps));
                o.peak = bo.peak;
                o.clipped = bo.clipped;
                return o;
            };
            const Outcome one = code(1);
            EXPECT_GT(one.peak, 1.0) << dbps << " " << dither;
            EXPECT_EQ(one.clipped > 0, dbps < 4) << dbps << " " << dither;  // the store clips nothing
            for (int members : {2, 3}) {
                const Outcome many = code(members);
                EXPECT_EQ(many.bytes, one.bytes) << dbps << " bytes, dither " << dither << ", " << members;
                EXPECT_EQ(many.peak, one.peak) << dbps << " " << dither << " " << members;
                EXPECT_EQ(many.clipped, one.clipped) << dbps << " " << dither << " " << members;
                EXPECT_EQ(many.quant.noisepos, one.quant.noisepos);
                EXPECT_EQ(many.quant.errhist, one.quant.errhist);
            }
        }
}

TEST(Team, EveryMemberRunsEachJobOnce) {
    EXPECT_EQ(maketeam(1), nullptr);
    EXPECT_EQ(teamsize(nullptr), 1);
    TeamPtr team = maketeam(4);
    ASSERT_EQ(teamsize(team.get()), 4);
    struct Tally {
        std::atomic<int> runs[4];
        std::atomic<int> wrong{0};
    } tally;
    for (auto& r : tally.runs) r = 0;
    for (int job = 0; job < 200; ++job)
        teamrun(team.get(), [](void* ctx, int m) {
            auto& t = *static_cast<Tally*>(ctx);
            if (m < 0 || m >= 4) ++t.wrong; else ++t.runs[m];
        }, &tally);
    for (auto& r : tally.runs) EXPECT_EQ(r.load(), 200);
    EXPECT_EQ(tally.wrong.load(), 0);
    // Without a team the caller runs the job as member 0.
    int seen = -1;
    teamrun(nullptr, [](void* ctx, int m) { *static_cast<int*>(ctx) = m; }, &seen);
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(channelteam(8, 2), 2);
    EXPECT_EQ(channelteam(0, 2), 1);
    EXPECT_GE(defaultthreads(6), 1);
    EXPECT_LE(defaultthreads(6), 6);
}

TEST(Coding, CodingClipsAndMeasures) {
    unsigned char bytes[16] = {};
    // 8-bit without dither: -130.4 rounds to -130, clips to -128 (stored 0)
    // and measures 130/128.
    convertdetail::Coder bo = coder(2, 1);
    const float s8[2] = {-130.4f / 127.0f, 100.0f / 127.0f};
    convertdetail::codeblock(bo, s8, 1, bytes);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 228);
    EXPECT_GE(bo.peak, 1.015625);
    EXPECT_LT(bo.peak, 1.0157);
    // Nothing clipped: the peak stays 0.
    convertdetail::Coder quietbo = coder(1, 2);
    const float s16[3] = {0.5f, -1.0f, 0.999f};
    convertdetail::codeblock(quietbo, s16, 3, bytes);
    EXPECT_EQ(quietbo.peak, 0.0);
    EXPECT_EQ(parsewords(Bytes(bytes, bytes + 6), 16), (std::vector<int32_t>{16384, -32767, 32734}));
    // Pass 1 stores sample times gain as floats and measures their size.
    convertdetail::Coder tp = coder(1, 4);
    tp.gain = 0.5;
    const float s32[2] = {0.8f, -0.3f};
    convertdetail::codeblock(tp, s32, 2, bytes);
    EXPECT_EQ(gettemp(bytes), 0.4f);
    EXPECT_EQ(gettemp(bytes + 4), -0.15f);
    EXPECT_EQ(tp.peak, double(0.4f));
}

// A source of the words in memory.
struct StreamSourceOnBytes {
    StreamSourceOnBytes(const Bytes& data, int nch, int rate, SampleFormat f, uint64_t frames)
        : fp(std::tmpfile()), source(fp, nch, rate, f, frames) {
        if (!data.empty()) std::fwrite(data.data(), 1, data.size(), fp);
        std::rewind(fp);
    }
    ~StreamSourceOnBytes() { std::fclose(fp); }
    std::FILE* fp;
    StreamSource source;
};

// A sink that takes writes until its failing one.
struct FailingSink final : FrameSink {
    explicit FailingSink(int failat) : failat(failat) {}
    Status write(const unsigned char*, size_t, size_t) override {
        if (++writes == failat) return witherrno(makeerror(Errc::write, "Error: cannot write the output file.\n"), ENOSPC);
        return {};
    }
    Status finish() override { return {}; }
    int failat, writes = 0;
};

// A failed write of a rate conversion says which write it was: the first
// written block or a later one, the input ended or not, the final write or
// not.
TEST(Converters, ShortWritesAreNumbered) {
    struct Case {
        uint32_t frames;
        int failat;
        int number;
    } cases[] = {
        {200000, 1, 6},  // the first written block, more input to come
        {200000, 2, 3},  // a later block, more input to come
        {100, 1, 5},     // the whole output in the first written block
        {4000, 1, 4},    // the input ended in the first written block, the output goes on
        {4000, 2, 2},    // the final write after it
        {8000, 2, 1},    // a later whole block after the input ended
    };
    // With threads the runs are filtered beside the writing: the numbers
    // stay those of the writes.
    for (int threads : {1, 5})
        for (const Case& c : cases) {
            const Bytes data(size_t(c.frames) * 4, 0);
            StreamSourceOnBytes src(data, 2, 44100, SampleFormat{2, false}, c.frames);
            FailingSink sink(c.failat);
            JobSettings s;
            s.sfrq = 44100;
            s.dfrq = 48000;
            s.nch = 2;
            s.threads = threads;
            s.out = Coding{OutKind::words, 16};
            s.frames = c.frames;
            const Result<JobReport> r = runjob(src.source, sink, s);
            ASSERT_FALSE(r) << c.frames << " " << c.failat;
            EXPECT_EQ(r.error().code, Errc::shortwrite);
            EXPECT_EQ(r.error().number, c.number) << c.frames << " " << c.failat << ", " << threads << " threads";
            EXPECT_EQ(r.error().syserr, ENOSPC);
            // A full disk is no broken invariant.
            EXPECT_FALSE(abnormal(r.error()));
        }
    const Error e = brokeninvariant("inbuflen >= ds", "upsample", 12);
    EXPECT_EQ(e.code, Errc::invariant);
    EXPECT_TRUE(abnormal(e));
    EXPECT_EQ(e.text, "Assertion failed: (inbuflen >= ds), function upsample, file varlo, line 12.\n");
}

// Progress after every eighth block, as the fraction of the source read,
// then 1.0 at the end, up and down.
TEST(Converters, ProgressAfterEveryEighthBlock) {
    for (auto [sfrq, dfrq, threads] : {std::tuple{44100, 48000, 1}, std::tuple{192000, 8000, 1},
                                       std::tuple{44100, 48000, 3}}) {
        const uint32_t frames = 400000;
        const Bytes data(size_t(frames) * 2, 0);
        JobSettings s;
        s.sfrq = sfrq;
        s.dfrq = dfrq;
        s.nch = 1;
        s.threads = threads;
        s.profile = fastprofile;
        s.out = Coding{OutKind::words, 16};
        s.frames = frames;
        std::vector<double> shown;
        s.progress.ctx = &shown;
        s.progress.show = [](void* c, double f, uint64_t) { static_cast<std::vector<double>*>(c)->push_back(f); };
        ASSERT_TRUE(jobon(data, s, frames).ok);
        Result<RateEngine> e = makeengine(sfrq, dfrq, 1, fastprofile);
        ASSERT_TRUE(e);
        // The frames the first eight and sixteen blocks read.
        std::vector<size_t> wants(16);
        enginewantsahead(e.value(), wants.data(), 16);
        size_t eight = 0, sixteen = 0;
        for (int b = 0; b < 16; ++b) (b < 8 ? eight : sixteen) += wants[size_t(b)];
        sixteen += eight;
        ASSERT_GE(shown.size(), 3u);
        EXPECT_EQ(shown[0], double(eight) / frames) << sfrq;
        EXPECT_EQ(shown[1], double(sixteen) / frames) << sfrq;
        EXPECT_EQ(shown.back(), 1.0);
        EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    }
}

// An input whose reads fail after 1000 bytes: the run ends with a message
// rather than passing the silence that follows for the rest of the file.
TEST(Converters, ReadErrorsEndTheRun) {
    auto failing = [] {
        cookie_io_functions_t io = {};
        io.read = [](void* c, char* buf, size_t n) -> ssize_t {
            size_t& left = *static_cast<size_t*>(c);
            if (left == 0) return -1;
            n = std::min(n, left);
            std::memset(buf, 0, n);
            left -= n;
            return ssize_t(n);
        };
        static size_t left;
        left = 1000;
        return fopencookie(&left, "r", io);
    };
    for (int threads : {1, 5})
        for (int dfrq : {48000, 32000, 44100}) {
            std::FILE* fi = failing();
            std::FILE* fo = std::tmpfile();
            StreamSource src(fi, 2, 44100, SampleFormat{}, 100000);
            StreamSink sink(fo);
            JobSettings s;
            s.sfrq = 44100;
            s.dfrq = dfrq;
            s.nch = 2;
            s.threads = threads;
            s.frames = 100000;
            const Result<JobReport> r = runjob(src, sink, s);
            std::fclose(fi);
            std::fclose(fo);
            ASSERT_FALSE(r) << dfrq;
            EXPECT_EQ(r.error().code, Errc::read) << dfrq;
            EXPECT_EQ(r.error().text, "Error: cannot read the input file.\n") << dfrq;
        }
}

TEST(Converters, MemoryThatCannotBeHadIsAnError) {
    Block<float> b;
    const Status st = zalloc(b, SIZE_MAX / 8);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, Errc::memory);
    const double mib = double(SIZE_MAX / 8) * sizeof(float) / 1048576.0;
    char want[128];
    std::snprintf(want, sizeof want, "Error: not enough memory: %.0f MiB more could not be allocated.\n", mib);
    EXPECT_EQ(st.error().text, want);
    EXPECT_FALSE(b);
}

}  // namespace

namespace {

// 16-bit words of a sine a little over full scale (clipped) with some noise
// on it: w radians a sample, the channels one after another.
Bytes hotwords(size_t frames, int nch, double w, std::mt19937& gen) {
    std::vector<int32_t> v(frames * size_t(nch));
    for (size_t i = 0; i < v.size(); ++i) {
        const double noise = 0.01 * (double(gen() % 2001) - 1000.0) / 1000.0;
        v[i] = std::clamp(int32_t(32767.0 * (1.02 * std::sin(w * double(i)) + noise)), -32768, 32767);
    }
    return pcmwords(v, 16);
}

}  // namespace

// More threads than channels share each channel's blocks, and the runs are
// filtered beside the reading and writing: the bytes and the peak of one
// thread, up and down, both profiles, plain, dithered and float output.
TEST(Converters, BlocksSharedAmongThreadsGiveTheSameBytes) {
    struct Case {
        int sfrq, dfrq, nch;
        const Profile* profile;
        Coding out;
        int dither;
    } cases[] = {
        {44100, 48000, 2, &standardprofile, {OutKind::words, 16}, 0},
        {96000, 44100, 2, &standardprofile, {OutKind::words, 24}, 0},
        {48000, 44100, 1, &standardprofile, {OutKind::words, 16}, 3},
        {22050, 48000, 3, &fastprofile, {OutKind::float32, 0}, 0},
        {192000, 48000, 2, &fastprofile, {OutKind::words, 16}, 2},
    };
    for (const Case& k : cases) {
        const size_t frames = size_t(k.sfrq) * 3 / 2;  // several runs, the last one short
        std::mt19937 gen(uint32_t(k.dfrq + k.nch));
        const Bytes data = hotwords(frames, k.nch, 0.002, gen);
        auto run = [&](int threads) {
            JobSettings s;
            s.sfrq = k.sfrq;
            s.dfrq = k.dfrq;
            s.nch = k.nch;
            s.profile = *k.profile;
            s.in = SampleFormat{2, false};
            s.out = k.out;
            s.threads = threads;
            s.dither = k.dither;
            s.gain = 1.1;
            DitherState quant;
            if (k.dither) {
                const OutRange& r = outranges[k.out.bits / 8];
                dithersetup(quant, k.dfrq, k.nch, r.lo, r.hi, k.dither, 1, 0.9);
                s.quant = &quant;
            }
            s.frames = frames;
            return jobon(data, s, frames);
        };
        const std::string what = std::to_string(k.sfrq) + " -> " + std::to_string(k.dfrq);
        const JobRun one = run(1);
        ASSERT_TRUE(one.ok) << what << ": " << one.error.text;
        EXPECT_GT(one.report.peak, 0.0) << what;
        for (int threads : {k.nch + 1, 3 * k.nch, 64}) {
            const JobRun many = run(threads);
            ASSERT_TRUE(many.ok) << what << ": " << many.error.text;
            EXPECT_EQ(many.out, one.out) << what << ", " << threads << " threads";
            EXPECT_EQ(many.report.peak, one.report.peak) << what << ", " << threads << " threads";
            EXPECT_EQ(many.report.frameswritten, one.report.frameswritten) << what;
        }
    }
}

// Dithered runs quantised by threads of their own while the team filters:
// the bytes and the peak of the conversion quantised after the filtering,
// for every count of quantising threads, up and down, hot enough to clip.
TEST(Converters, QuantisingBesideTheFiltersGivesTheSameBytes) {
    struct Case {
        int sfrq, dfrq, nch, bits, dither;
    } cases[] = {{44100, 48000, 2, 16, 3}, {96000, 44100, 2, 16, 4}, {48000, 44100, 6, 24, 2},
                 {22050, 44100, 1, 8, 3}, {44100, 32000, 3, 16, 1}};
    for (const Case& k : cases) {
        const size_t frames = size_t(k.sfrq);  // 1 s: several runs
        std::mt19937 gen(uint32_t(k.sfrq + k.nch));
        const Bytes data = hotwords(frames, k.nch, 0.003, gen);
        auto settings = [&](int threads, int quantthreads, DitherState& quant) {
            JobSettings s;
            s.sfrq = k.sfrq;
            s.dfrq = k.dfrq;
            s.nch = k.nch;
            s.in = SampleFormat{2, false};
            s.out = Coding{OutKind::words, k.bits};
            s.threads = threads;
            s.quantthreads = quantthreads;
            s.dither = k.dither;
            s.gain = 1.1;
            const OutRange& r = outranges[k.bits / 8];
            dithersetup(quant, k.dfrq, k.nch, r.lo, r.hi, k.dither, 1, 0.9);
            s.quant = &quant;
            s.frames = frames;
            return s;
        };
        auto run = [&](int threads, int quantthreads) {
            DitherState quant;
            return jobon(data, settings(threads, quantthreads, quant), frames);
        };
        // The same pushed through convertsome in pieces, where each run is
        // quantised while it is filtered.
        auto pushed = [&](int threads, int quantthreads, double& peak) {
            DitherState quant;
            Result<ConversionPtr> made = makeconversion(settings(threads, quantthreads, quant));
            Bytes out;
            if (!made) return out;
            Conversion& c = *made.value();
            const size_t framebytes = size_t(k.nch) * 2, outbytes = size_t(k.nch) * size_t(k.bits / 8);
            size_t at = 0;
            for (int guard = 0; guard < 100000 && !conversiondone(c); ++guard) {
                const size_t piece = std::min(frames - at, size_t(gen() % 20000));
                const bool end = at + piece == frames;
                Bytes room(conversionroom(c, piece) * outbytes);
                Result<JobStep> step = convertsome(c, data.data() + at * framebytes, piece, end, room.data(),
                                                   room.size() / outbytes);
                if (!step) return Bytes{};
                at += step->used;
                out.insert(out.end(), room.begin(), room.begin() + ptrdiff_t(step->made * outbytes));
            }
            peak = conversionpeak(c);
            return out;
        };
        const JobRun after = run(k.nch, 0), one = run(1, 0);
        ASSERT_TRUE(after.ok && one.ok);
        EXPECT_EQ(after.out, one.out);
        EXPECT_GT(after.report.peak, 1.0);
        for (int q : {1, 2, 3, 8}) {
            const JobRun beside = run(k.nch, q);
            ASSERT_TRUE(beside.ok) << beside.error.text;
            EXPECT_EQ(beside.out, after.out) << k.sfrq << " -> " << k.dfrq << " " << k.nch << " ch, " << q;
            EXPECT_EQ(beside.report.peak, after.report.peak) << k.sfrq << " -> " << k.dfrq << ", " << q;
            // Spread over more threads than channels.
            const JobRun spread = run(3 * k.nch, q);
            ASSERT_TRUE(spread.ok) << spread.error.text;
            EXPECT_EQ(spread.out, after.out) << k.sfrq << " -> " << k.dfrq << " " << k.nch << " ch, spread, " << q;
            EXPECT_EQ(spread.report.peak, after.report.peak) << k.sfrq << " -> " << k.dfrq << ", spread, " << q;
            double peak = 0.0;
            const Bytes bytes = pushed(k.nch, q, peak);
            const Bytes body(after.out.begin(), after.out.end());
            EXPECT_EQ(bytes, body) << k.sfrq << " -> " << k.dfrq << " " << k.nch << " ch, pushed, " << q;
            EXPECT_EQ(peak, after.report.peak) << k.sfrq << " -> " << k.dfrq << ", pushed, " << q;
        }
    }
}
