// The high profile's converter: against a direct double-precision model of
// its chain, streamed in random pieces, and measured on its output (timing,
// length, aliases and images, pass band, gain, THD+N) over a table of pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "resample/resample.h"
#include "testutil.h"
#include "io/wav.h"
#include "../tools/measure.h"

namespace {
#include "resample/minphase.inc"
}

using namespace varlo;
using namespace testutil;

namespace {

constexpr double pi = 3.14159265358979323846;

std::string pairname(int s, int d) { return std::to_string(s) + " -> " + std::to_string(d); }

// The whole conversion of x (frames of nch, interleaved) through the engine,
// pushed and pulled in one piece each time.
std::vector<double> run(int sfrq, int dfrq, int nch, const std::vector<double>& x, int threads = 1,
                        Phase phase = Phase::linear) {
    Result<HighEnginePtr> made = makehighengine(sfrq, dfrq, nch, threads, 8192, phase);
    EXPECT_TRUE(made) << made.error().text;
    if (!made) return {};
    HighEngine& e = *made.value();
    const size_t uch = size_t(nch), frames = x.size() / uch;
    std::vector<double> out, buf(8192 * uch);
    size_t pos = 0;
    while (!highdone(e)) {
        for (size_t n; (n = highpull(e, buf.data(), 8192)) > 0;)
            out.insert(out.end(), buf.begin(), buf.begin() + ptrdiff_t(n * uch));
        if (highdone(e)) break;
        const size_t take = std::min(highwants(e), frames - pos);
        highpush(e, x.data() + pos * uch, take);
        pos += take;
        if (pos == frames) highfinish(e);
    }
    return out;
}

// ---- The model: every sum taken directly, every position exactly -------------------

double i0(double x) { return std::cyl_bessel_i(0.0, x); }
double sinc(double x) { return x == 0.0 ? 1.0 : std::sin(x) / x; }

// The long filter at M = 2 L: a Kaiser-windowed sinc about its centre, or
// the minimum-phase table; summing to 1.
std::vector<double> longfilter(Phase phase) {
    std::vector<double> g;
    if (phase == Phase::minimum) {
        g.assign(minphasefilter, minphasefilter + minphasetaps);
    } else {
        const int c = (highlongtaps - 1) / 2;
        const double fc = 0.5 * highlongcut;
        for (int i = 0; i < highlongtaps; ++i) {
            const double r = double(i - c) / double(c);
            g.push_back(2 * fc * sinc(2 * pi * fc * (i - c)) * i0(highlongbeta * std::sqrt(1 - r * r)) /
                        i0(highlongbeta));
        }
    }
    double sum = 0.0;
    for (double v : g) sum += v;
    for (double& v : g) v /= sum;
    return g;
}

struct Model {
    int sfrq, dfrq;
    HighPlan p;
    std::vector<double> g;  // the long filter

    Model(int s, int d, Phase phase = Phase::linear) : sfrq(s), dfrq(d), p(planhigh(s, d, phase).value()) {
        g = longfilter(phase);
        if (p.up)
            for (double& v : g) v *= 2.0;
    }
    // The polyphase kernel v input samples from its centre.
    double kernel(double v) const {
        const double hw = p.kernel.hw, s = p.kernel.s;
        if (std::fabs(v) >= hw) return 0.0;
        const double r = v / hw;
        return s * sinc(pi * s * v) * i0(highpolybeta * std::sqrt(1 - r * r)) / i0(highpolybeta);
    }
    // Output j's position at the polyphase stage's input less its fixed
    // fraction shift, as a whole sample and a fraction: (j ain + ip0 aout) /
    // aout.
    void position(int64_t j, int64_t& ip, double& frac) const {
        const int64_t ain = p.kernel.ain, aout = p.kernel.aout;
        const __int128 num = __int128(j) * ain + __int128(p.ip0) * aout;
        ip = int64_t(num / aout);
        frac = double(int64_t(num % aout)) / double(aout);
    }
    // Every tap of the polyphase stage for output j, over in(m) for m >= 0.
    template <typename In>
    double poly(int64_t j, In in) const {
        int64_t ip;
        double frac;
        position(j, ip, frac);
        const int64_t reach = int64_t(std::ceil(p.kernel.hw)) + 2;
        double s = 0.0;
        for (int64_t m = ip - reach; m <= ip + reach; ++m)
            if (m >= 0) s += kernel(frac + double(ip - m) + p.kernel.shift) * in(m);
        return s;
    }

    std::vector<double> convert(const std::vector<double>& x, int nch, size_t nout) const {
        const int64_t n = int64_t(x.size()) / nch;
        const int64_t nf = int64_t(g.size());
        std::vector<double> y(nout * size_t(nch));
        for (int ch = 0; ch < nch; ++ch) {
            auto xs = [&](int64_t i) { return i < n ? x[size_t(i * nch + ch)] : 0.0; };
            if (p.up) {
                // u[m] = sum g[m - 2 i] x[i]: the source at 2 L.
                int64_t last;
                double f;
                position(int64_t(nout), last, f);
                std::vector<double> u(size_t(last + int64_t(std::ceil(p.kernel.hw)) + 4));
                for (int64_t m = 0; m < int64_t(u.size()); ++m) {
                    double s = 0.0;
                    for (int64_t i = std::max<int64_t>(0, (m - nf + 2) / 2); 2 * i <= m; ++i)
                        if (m - 2 * i < nf) s += g[size_t(m - 2 * i)] * xs(i);
                    u[size_t(m)] = s;
                }
                for (size_t j = 0; j < nout; ++j)
                    y[j * size_t(nch) + size_t(ch)] = poly(int64_t(j), [&](int64_t m) { return u[size_t(m)]; });
            } else {
                // u[m] = the source at time m / 2 L (plus the long filter's
                // delay for minimum phase); y[j] = sum g[i] u[2 j + 2 ydelay - i].
                const size_t nu = 2 * nout + size_t(2 * p.ydelay) + 1;
                std::vector<double> u(nu);
                for (size_t m = 0; m < nu; ++m) u[m] = poly(int64_t(m), xs);
                for (size_t j = 0; j < nout; ++j) {
                    double s = 0.0;
                    const int64_t at = 2 * (int64_t(j) + p.ydelay);
                    for (int64_t i = 0; i < nf; ++i)
                        if (at - i >= 0 && at - i < int64_t(nu)) s += g[size_t(i)] * u[size_t(at - i)];
                    y[j * size_t(nch) + size_t(ch)] = s;
                }
            }
        }
        return y;
    }
};

// |sum x[n] e^(-2 pi i f n)| by a direct sum, the rotation taken afresh
// every 64 terms.
double dtft(const std::vector<double>& x, double f, double step = 1.0) {
    double re = 0.0, im = 0.0;
    const double cr = std::cos(2 * pi * f * step), ci = -std::sin(2 * pi * f * step);
    for (size_t n0 = 0; n0 < x.size(); n0 += 64) {
        const double a = -2 * pi * std::fmod(f * double(n0) * step, 1.0);
        double wr = std::cos(a), wi = std::sin(a);
        for (size_t n = n0; n < std::min(x.size(), n0 + 64); ++n) {
            re += x[n] * wr;
            im += x[n] * wi;
            const double t = wr * cr - wi * ci;
            wi = wr * ci + wi * cr;
            wr = t;
        }
    }
    return std::hypot(re, im);
}

// The two filters reach the stop bands their constants claim, by direct
// sums: the long filter (either phase) flat within 1.2e-6 dB to 0.4975 L and
// highlongdb down from 0.5 L; the polyphase kernel, as the continuous
// function its phases are read from, highpolydb down from 1.5 L.
TEST(HighDesign, StopBandsAsMeasured) {
    for (Phase phase : {Phase::linear, Phase::minimum}) {
        const std::vector<double> g = longfilter(phase);
        const double nf = double(g.size());
        // Frequencies as fractions of M = 2 L: the stop band from 0.25, the
        // pass band to 0.24875; finely near the edges, where the extremes lie.
        double stop = 0.0, passlo = 1.0, passhi = 1.0;
        for (double f = 0.25; f <= 0.5; f += f < 0.252 ? 1 / (16 * nf) : 1 / (2 * nf)) stop = std::max(stop, dtft(g, f));
        for (double f = 0.0; f <= 0.5 * highpassedge; f += f < 0.247 ? 1e-4 : 1 / (16 * nf)) {
            const double a = dtft(g, f);
            passlo = std::min(passlo, a), passhi = std::max(passhi, a);
        }
        const char* what = phasename(phase);
        EXPECT_LE(20 * std::log10(stop), -highlongdb) << what;
        EXPECT_LT(20 * std::log10(passhi), 1.2e-6) << what;
        EXPECT_GT(20 * std::log10(passlo), -1.2e-6) << what;
        if (std::getenv("VARLO_TEST_VERBOSE"))
            std::printf("long filter, %s phase: stop band %.2f dB, pass band %.2g .. %.2g dB\n", what,
                        20 * std::log10(stop), 20 * std::log10(passlo), 20 * std::log10(passhi));
    }
    // The kernel of upsampling (its input at M), 64 points per sample.
    const Model m(44100, 48000);
    std::vector<double> k;
    for (double v = -highpolyhalf; v <= highpolyhalf; v += 1.0 / 64) k.push_back(m.kernel(v) / 64);
    const double dc = dtft(k, 0.0, 1.0 / 64);
    double stop = 0.0;
    for (double f = 0.75; f <= 8.0; f += 0.001) stop = std::max(stop, dtft(k, f, 1.0 / 64));
    EXPECT_NEAR(dc, 1.0, 1e-9);
    EXPECT_LE(20 * std::log10(stop / dc), -highpolydb);
    if (std::getenv("VARLO_TEST_VERBOSE")) std::printf("polyphase kernel: stop band %.2f dB\n", 20 * std::log10(stop / dc));
}

// Test material: tones and noise below full scale, different per channel.
std::vector<double> material(size_t frames, int nch, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> noise(-0.1, 0.1);
    std::vector<double> x;
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < nch; ++c) {
            const double t = double(i);
            x.push_back(0.4 * std::sin(0.031 * t + c) + 0.25 * std::sin(0.77 * t * (1 + 0.1 * c)) +
                        0.1 * std::sin(2.9 * t) + noise(gen));
        }
    return x;
}

TEST(HighEngine, MatchesTheDirectModel) {
    constexpr Phase L = Phase::linear, Min = Phase::minimum;
    struct Case {
        int sfrq, dfrq, nch;
        size_t frames;
        double tolerance;
        Phase phase;
    } cases[] = {
        {44100, 48000, 2, 12000, 1e-12, L},
        {96000, 44100, 1, 16000, 1e-12, L},
        {44100, 96000, 1, 6000, 1e-12, L},
        {44100, 22050, 3, 20000, 1e-12, L},
        {8000, 44100, 1, 3000, 1e-12, L},
        {48000, 44056, 2, 8000, 1e-12, L},  // 5507 phases
        // Coprime rates: the coefficients are interpolated between table
        // phases, to about 1e-10 of the kernel's peak.
        {44100, 44101, 1, 8000, 1e-9, L},
        {44101, 44100, 1, 8000, 1e-9, L},
        // Minimum phase: the first outputs read before the source's start
        // (up), or the polyphase stage starts past it (down).
        {44100, 48000, 2, 12000, 1e-12, Min},
        {96000, 44100, 1, 16000, 1e-12, Min},
        {192000, 8000, 1, 40000, 1e-12, Min},
        {44100, 44101, 1, 8000, 1e-9, Min},
        {44101, 44100, 1, 8000, 1e-9, Min},
    };
    for (const Case& c : cases) {
        const std::string what = pairname(c.sfrq, c.dfrq) + " " + phasename(c.phase);
        const std::vector<double> x = material(c.frames, c.nch, 5);
        const std::vector<double> got = run(c.sfrq, c.dfrq, c.nch, x, 2, c.phase);
        const size_t nout = size_t(highlength(c.frames, c.sfrq, c.dfrq));
        ASSERT_EQ(got.size(), nout * size_t(c.nch)) << what;
        const std::vector<double> want = Model(c.sfrq, c.dfrq, c.phase).convert(x, c.nch, nout);
        double worst = 0.0, peak = 0.0;
        size_t at = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            const double e = std::fabs(got[i] - want[i]);
            if (e > worst) worst = e, at = i;
            peak = std::max(peak, std::fabs(want[i]));
        }
        EXPECT_LT(worst, c.tolerance) << what << " at sample " << at;
        EXPECT_GT(peak, 0.3) << what;  // the signal did come through
        if (std::getenv("VARLO_TEST_VERBOSE")) std::printf("%s: largest error %.3g\n", what.c_str(), worst);
    }
}

// Pushed and pulled in random pieces, with several threads, the engine gives
// the bits of the conversion job (whose pass 1 writes the doubles).
TEST(HighEngine, StreamsInRandomPiecesAsTheFileConversion) {
    struct Case {
        int sfrq, dfrq, nch, threads;
        Phase phase;
    } cases[] = {{44100, 48000, 2, 3, Phase::linear},  {96000, 44100, 3, 2, Phase::linear},
                 {44100, 44101, 1, 1, Phase::linear},  {22050, 192000, 2, 2, Phase::linear},
                 {44100, 48000, 2, 2, Phase::minimum}, {96000, 44100, 2, 3, Phase::minimum}};
    for (const Case& c : cases) {
        const std::string what = pairname(c.sfrq, c.dfrq) + " " + phasename(c.phase);
        const size_t frames = 70000;
        std::vector<int32_t> words;
        for (double v : material(frames, c.nch, 9)) words.push_back(int32_t(std::lround(v * 8388607.0)));
        const Bytes data = pcmwords(words, 24);
        std::vector<double> x(words.size());
        decodewords(data.data(), SampleFormat{3, false}, words.size(), x.data());

        JobSettings s;
        s.sfrq = c.sfrq;
        s.dfrq = c.dfrq;
        s.nch = c.nch;
        s.profile = highprofile;
        s.phase = c.phase;
        s.in = SampleFormat{3, false};
        s.out = Coding{OutKind::store, 0};
        const JobRun run = jobon(data, s, frames);
        ASSERT_TRUE(run.ok) << what << ": " << run.error.text;
        const Bytes& b = run.out;
        std::vector<double> ref;
        for (size_t i = 0; i + 8 <= b.size(); i += 8) ref.push_back(gettempd(&b[i]));
        ASSERT_EQ(ref.size(), size_t(highlength(frames, c.sfrq, c.dfrq)) * size_t(c.nch)) << what;

        Result<HighEnginePtr> made = makehighengine(c.sfrq, c.dfrq, c.nch, c.threads, 5000, c.phase);
        ASSERT_TRUE(made) << what;
        HighEngine& e = *made.value();
        const size_t uch = size_t(c.nch);
        std::mt19937 gen(7);
        std::vector<double> out, buf(5000 * uch);
        size_t pos = 0;
        while (!highdone(e)) {
            const size_t room = 1 + gen() % 5000;
            const size_t n = highpull(e, buf.data(), room);
            ASSERT_LE(n, room) << what;
            out.insert(out.end(), buf.begin(), buf.begin() + ptrdiff_t(n * uch));
            if (n > 0 || highdone(e)) continue;
            const size_t want = highwants(e);
            ASSERT_GT(want, 0u) << what << ": the engine neither gives output nor takes input";
            const size_t take = std::min({want, frames - pos, size_t(1 + gen() % 9000)});
            highpush(e, x.data() + pos * uch, take);
            pos += take;
            if (pos == frames) highfinish(e);
        }
        ASSERT_EQ(out.size(), ref.size()) << what;
        size_t first = ref.size();
        for (size_t i = 0; i < ref.size() && first == ref.size(); ++i)
            if (out[i] != ref[i]) first = i;
        EXPECT_EQ(first, ref.size()) << what << ": first differing sample";
    }
}

TEST(HighEngine, LengthIsTheRoundedDuration) {
    struct Case {
        uint64_t n;
        int s, d;
        uint64_t want;
    } cases[] = {
        {0, 44100, 48000, 0},
        {1, 96000, 44100, 1},  // 0.46 rounds to 0, but a frame gives a frame
        {1, 2, 1, 1},          // 0.5: halves round up
        {3, 2, 1, 2},          // 1.5
        {5, 4, 1, 1},          // 1.25
        {44100, 44100, 48000, 48000},
        {1000, 44100, 48000, 1088},  // 1088.44
        {2205, 44100, 47952, 2398},  // 2397.6
        // Products beyond 64 bits on the way.
        {uint64_t(1) << 32, 1, 2147483647, (uint64_t(1) << 32) * 2147483647u},
        {(uint64_t(1) << 62) + 1, 2147483647, 2147483646, 4611686016279904256u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(highlength(c.n, c.s, c.d), c.want) << c.n << " frames " << pairname(c.s, c.d);
}

// ---- Measured on the output -------------------------------------------------------

std::vector<double> tone(double f, double db, int rate, size_t n, double phase = 0.0) {
    const double a = std::pow(10.0, db / 20.0);
    std::vector<double> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = a * std::sin(2 * pi * f * double(i) / rate + phase);
    return x;
}

std::vector<double> plus(std::vector<double> a, const std::vector<double>& b) {
    for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
    return a;
}

// The strongest component of x between lo and hi Hz, leaving out skip Hz
// either side of each frequency in avoid, through a Kaiser window of beta 38
// (side lobes below -300 dB).
double strongest(const std::vector<double>& x, size_t from, size_t n, int rate, double lo, double hi,
                 const std::vector<double>& avoid = {}, double skip = 60.0) {
    std::vector<double> edges = {lo};
    for (double f : avoid)
        if (f > lo && f < hi) edges.push_back(f - skip), edges.push_back(f + skip);
    edges.push_back(hi);
    std::sort(edges.begin() + 1, edges.end() - 1);
    double worst = -400.0;
    for (size_t i = 0; i + 1 < edges.size(); i += 2)
        if (edges[i + 1] > edges[i])
            worst = std::max(worst, measure::strongestdb(x, from, n, rate, edges[i], edges[i + 1], nullptr, 38.0));
    return worst;
}

// Enough source at s for fftn output frames at d after a quarter of a
// second: the first frame measured, the source's frames and its seconds.
struct Span {
    size_t from, n;
    double seconds;
};
constexpr size_t fftn = 65536;
Span spanof(int s, int d) {
    const size_t n = size_t(std::ceil((double(fftn) / d + 0.5) * s));
    return {size_t(d / 4), n, double(n) / s};
}

// The strongest alias or image of -1 dBFS tones at the frequencies fs,
// anywhere in the output.  Down: no tone passes; everything in the output is
// alias.  Up: everything but the tones is image, folded or not.  (Images
// that fold to within 60 Hz of a tone, as at 44100 -> 44101, are not told
// from it.)
double aliasorimage(int s, int d, const Span& w, const std::vector<double>& fs, Phase phase) {
    std::vector<double> mix(w.n, 0.0);
    for (double f : fs) mix = plus(mix, tone(f, -1, s, w.n, f));
    const std::vector<double> m = run(s, d, 1, mix, 1, phase);
    return s > d ? strongest(m, w.from, fftn, d, 10.0, 0.5 * d) : strongest(m, w.from, fftn, d, 10.0, 0.5 * d, fs);
}

// Each pair of the table, noiseless tones and 24-bit material converted in
// double precision: the output is in time, has the rounded duration, keeps
// aliases and images of -1 dBFS tones, and spurs in the pass band, at or
// below -200 dBFS, is within 1e-5 dB to 0.4975 of the lower rate, gives a
// noiseless 1 kHz tone a THD+N at or below -200 dB, and adds nothing
// measurable to the THD+N of 24-bit material.
TEST(HighQuality, EveryPairOfTheTable) {
    const std::pair<int, int> pairs[] = {
        {96000, 44100}, {44100, 48000}, {44100, 96000}, {48000, 44100}, {44100, 192000}, {192000, 44100},
        {8000, 44100},  {22050, 16000}, {44100, 88200}, {44100, 47999}, {44100, 47952}, {47952, 44100},
        {48000, 44056}, {44100, 44101},
    };
    for (const auto& [s, d] : pairs) {
        const std::string what = pairname(s, d);
        const double lower = std::min(s, d);
        const Span span = spanof(s, d);
        const size_t from = span.from, n = span.n;
        const double seconds = span.seconds;

        // Timing and length: two tones on two channels.
        const double f1 = 997.0, f2 = 0.37 * lower;
        std::vector<double> x(2 * n);
        const std::vector<double> a = tone(f1, -6, s, n, 0.3), b = tone(f2, -6, s, n, 1.1);
        for (size_t i = 0; i < n; ++i) x[2 * i] = a[i], x[2 * i + 1] = b[i];
        const std::vector<double> y = run(s, d, 2, x, 2);
        ASSERT_EQ(y.size(), 2 * size_t(highlength(n, s, d))) << what;
        std::vector<double> y1(y.size() / 2), y2(y.size() / 2);
        for (size_t i = 0; i < y1.size(); ++i) y1[i] = y[2 * i], y2[i] = y[2 * i + 1];
        const double lag1 = measure::lag(a, s, y1, d, f1, 0.25, seconds - 0.25);
        const double lag2 = measure::lag(b, s, y2, d, f2, 0.25, seconds - 0.25);
        EXPECT_LT(std::fabs(lag1), 1e-3) << what << ": lag at " << f1 << " Hz";
        EXPECT_LT(std::fabs(lag2), 1e-3) << what << ": lag at " << f2 << " Hz";

        // Gain at 1 kHz and at the pass band's edge.
        const double edge = highpassedge * lower;
        const std::vector<double> g1 = run(s, d, 1, tone(1000.0, -1, s, n), 1);
        const std::vector<double> g2 = run(s, d, 1, tone(edge, -1, s, n), 1);
        const double at1k = 20 * std::log10(measure::amplitude(g1, from, from + fftn, 1000.0, d)) + 1;
        const double atedge = 20 * std::log10(measure::amplitude(g2, from, from + fftn, edge, d)) + 1;
        EXPECT_LT(std::fabs(at1k), 1e-5) << what << ": gain at 1 kHz " << at1k << " dB";
        EXPECT_LT(std::fabs(atedge), 1e-5) << what << ": gain at " << edge << " Hz " << atedge << " dB";

        // Aliases (tones above the lower Nyquist rate) and images (tones
        // within the band, as they fold and repeat).
        const double alias = aliasorimage(s, d, span,
                                          s > d ? std::vector<double>{0.5 * lower * 1.004, 0.5 * (0.5 * lower + 0.5 * s),
                                                                      0.48 * s}
                                                : std::vector<double>{0.1 * lower, 0.45 * lower, 0.4972 * lower},
                                          Phase::linear);
        EXPECT_LE(alias, -200.0) << what << ": worst alias or image";

        // Spurs in the pass band, around an in-band tone, and its THD+N.
        const double spur = strongest(g1, from, fftn, d, 20.0, edge, {1000.0});
        EXPECT_LE(spur, -200.0) << what << ": worst spur in the pass band";
        const double noiseless = measure::thdn(g1, from, fftn, 1000.0, d, 20.0, std::min(20000.0, 0.45 * lower), 38.0);
        EXPECT_LE(noiseless, -200.0) << what << ": THD+N of a noiseless tone";

        // THD+N of a 1 kHz tone with triangular dither at 24 bits, against
        // that of the source itself, over 20 Hz to 20 kHz (or less within
        // the lower rate), both over about 3 s about the same centre (the
        // estimate of a noise floor spreads by about 0.1 dB over 1 s).
        const double tseconds = 3.6, centre = 1.8;
        const std::vector<int> w = measure::tone(1000.0, -1, s, tseconds, 24, 0.01, true, 3);
        std::vector<double> dx(w.size());
        for (size_t i = 0; i < w.size(); ++i) dx[i] = w[i] / 8388608.0;
        const std::vector<double> dy = run(s, d, 1, dx, 2);
        const double hi = std::min(20000.0, 0.45 * lower);
        auto window = [&](int rate, size_t& at) {
            const size_t len = size_t(1) << int(std::log2(3.0 * rate));
            at = size_t(centre * rate) - len / 2;
            return len;
        };
        size_t atin, atout;
        const size_t lenin = window(s, atin), lenout = window(d, atout);
        const double floorin = measure::thdn(dx, atin, lenin, 1000.0, s, 20.0, hi);
        const double floorout = measure::thdn(dy, atout, lenout, 1000.0, d, 20.0, hi);
        EXPECT_LT(floorout - floorin, 0.3) << what << ": THD+N " << floorout << " dB against the source's " << floorin;
        if (std::getenv("VARLO_TEST_VERBOSE"))
            std::printf("%-16s lag %+.1e %+.1e  1 kHz %+.1e dB  edge %+.1e dB  alias/image %.1f  spur %.1f  "
                        "THD+N %.1f, 24-bit %.2f (source %.2f)\n",
                        what.c_str(), lag1, lag2, at1k, atedge, alias, spur, noiseless, floorout, floorin);
    }
}

// Minimum phase keeps the stop band, the pass band and the timing at low
// frequencies, and, at rates of 44.1 kHz and up, rings before a click for at
// most 0.5 ms above -120 dB of its peak (linear phase: tens of ms).  (The
// filters scale with the lower rate: at 8 kHz every time is 5.5 times as
// long.)
TEST(HighQuality, MinimumPhase) {
    const std::pair<int, int> pairs[] = {{44100, 48000}, {48000, 44100}, {96000, 44100}, {44100, 192000}, {44100, 44101}};
    for (const auto& [s, d] : pairs) {
        const std::string what = pairname(s, d);
        const double lower = std::min(s, d);
        const Span span = spanof(s, d);
        const size_t from = span.from, n = span.n;
        const double seconds = span.seconds;
        const Phase mp = Phase::minimum;

        const std::vector<double> a = tone(200.0, -1, s, n, 0.3);
        const double lag = measure::lag(a, s, run(s, d, 1, a, 1, mp), d, 200.0, 0.25, seconds - 0.25);
        // Within 10 ns (about 1e-3 frame at 96 kHz).
        EXPECT_LT(std::fabs(lag) / d, 1e-8) << what << ": lag at 200 Hz, " << lag << " frames";

        const double edge = highpassedge * lower;
        const std::vector<double> g = run(s, d, 1, tone(edge, -1, s, n), 1, mp);
        const double atedge = 20 * std::log10(measure::amplitude(g, from, from + fftn, edge, d)) + 1;
        EXPECT_LT(std::fabs(atedge), 1e-5) << what << ": gain at " << edge << " Hz " << atedge << " dB";

        const double alias = aliasorimage(s, d, span,
                                          s > d ? std::vector<double>{0.5 * lower * 1.004, 0.48 * s}
                                                : std::vector<double>{0.1 * lower, 0.4972 * lower},
                                          mp);
        EXPECT_LE(alias, -200.0) << what << ": worst alias or image";

        std::vector<double> click(size_t(s), 0.0);
        click[click.size() / 2] = 0.5;
        double ring[2];
        for (Phase ph : {Phase::linear, mp}) {
            const std::vector<double> y = run(s, d, 1, click, 1, ph);
            size_t peak = 0;
            for (size_t i = 0; i < y.size(); ++i)
                if (std::fabs(y[i]) > std::fabs(y[peak])) peak = i;
            size_t first = 0;
            while (std::fabs(y[first]) <= 1e-6 * std::fabs(y[peak])) ++first;
            ring[ph == mp] = double(peak - first) / d * 1000.0;
        }
        EXPECT_LE(ring[1], 0.5) << what << ": ms before the peak, minimum phase";
        EXPECT_GT(ring[0], 10.0) << what << ": ms before the peak, linear phase";
        if (std::getenv("VARLO_TEST_VERBOSE"))
            std::printf("%-16s minimum phase: lag %+.1e  edge %+.1e dB  alias/image %.1f  before the click %.2f ms "
                        "(linear %.1f)\n",
                        what.c_str(), lag, atedge, alias, ring[1], ring[0]);
    }
}

// ---- Through the program ------------------------------------------------------------

TEST(HighProgram, ConvertsThePairsOtherProfilesRefuse) {
    TempDir td;
    for (const auto& [s, d] : {std::pair{44100, 47952}, std::pair{47952, 44100}, std::pair{48000, 44056}}) {
        const std::string what = pairname(s, d);
        const size_t n = 5000;
        std::vector<int32_t> words;
        for (double v : material(n, 2, 4)) words.push_back(int32_t(std::lround(v * 32767)));
        writefile(td.file("in.wav"), makewav(2, s, 16, pcmwords(words, 16)));
        const std::string rate = std::to_string(d);
        for (const char* prof : {"standard", "fast"}) {
            const RunResult r =
                runvarlo({"--quiet", "--profile", prof, "--rate", rate, td.file("in.wav"), td.file("out.wav")});
            EXPECT_NE(r.status, 0) << what << " " << prof;
            EXPECT_NE(r.err.find("Resampling from " + std::to_string(s) + "Hz to " + rate + "Hz is not supported.\n"),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("must be divided by 2 or 3.\nUse --profile high to convert between these rates.\n"),
                      std::string::npos)
                << r.err;
        }
        const RunResult r =
            runvarlo({"--quiet", "--profile", "high", "--rate", rate, td.file("in.wav"), td.file("out.wav")});
        ASSERT_EQ(r.status, 0) << what << ": " << r.err;
        const Bytes out = readfile(td.file("out.wav"));
        ASSERT_GT(out.size(), 44u);
        EXPECT_EQ((out.size() - 44) / 4, highlength(n, s, d)) << what;
    }
}

// Two-pass mode gives the one-pass samples, and the thread count changes no
// byte, also with dither.
TEST(HighProgram, TwoPassAndThreadsGiveTheOnePassBytes) {
    TempDir td;
    const size_t n = 30000;
    std::vector<int32_t> words;
    for (double v : material(n, 2, 6)) words.push_back(int32_t(std::lround(v * 8388607)));
    writefile(td.file("in.wav"), makewav(2, 96000, 24, pcmwords(words, 24)));
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"--bits", "24"}, std::vector<std::string>{"--bits", "16", "--dither", "3"}}) {
        Bytes first;
        std::vector<std::vector<std::string>> modes = {{"--threads", "1"}, {"--threads", "3"}};
        // With dither, pass 2 leaves the dither its headroom.
        if (extra.size() == 2) modes.push_back({"--twopass", "--threads", "2"});
        for (const std::vector<std::string>& mode : modes) {
            std::vector<std::string> args = {"--quiet", "--profile", "high", "--rate", "44100"};
            args.insert(args.end(), extra.begin(), extra.end());
            args.insert(args.end(), mode.begin(), mode.end());
            args.push_back(td.file("in.wav"));
            args.push_back(td.file("out.wav"));
            const RunResult r = runvarlo(args);
            ASSERT_EQ(r.status, 0) << r.err;
            const Bytes out = readfile(td.file("out.wav"));
            if (first.empty())
                first = out;
            else
                EXPECT_TRUE(out == first) << mode[0] << " " << extra[1] << " bits";
        }
        EXPECT_EQ((first.size() - 44) / (extra[1] == "24" ? 6 : 4), highlength(n, 96000, 44100));
    }
}

}  // namespace
