// The same-rate converter on in-memory streams, against emulated
// single-precision arithmetic and the known values of its contract.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "dither/dither.h"
#include "convert/convert.h"
#include "testutil.h"
#include "io/wav.h"

using namespace varlo;
using namespace testutil;

namespace {

struct Outcome {
    Bytes out;
    double peak;
};

Outcome run(const Bytes& in, int nch, int bps, int dbps, double gain, uint32_t frames, int twopass = 0,
            int dither = 0, DitherState* quant = nullptr, const Profile& profile = standardprofile) {
    JobSettings s;
    s.sfrq = s.dfrq = 44100;
    s.nch = nch;
    s.profile = profile;
    s.in = SampleFormat{bps, false};
    s.out = twopass ? Coding{OutKind::store, 0} : Coding{OutKind::words, dbps * 8};
    s.gain = gain;
    s.dither = dither;
    s.quant = quant;
    s.frames = frames;
    const JobRun r = jobon(in, s, frames);
    EXPECT_TRUE(r.ok) << r.error.text;
    return Outcome{r.out, r.ok ? r.report.peak : -1.0};
}

}  // namespace

// Under the high profile the words are scaled and rounded in double: every
// 32-bit word becomes the 24-bit word that exact arithmetic gives (w *
// 8388607 / 2^31, halves away from zero), and pass 1 keeps doubles.  Single
// precision, as the other profiles use, misses some.
TEST(SameRate, HighProfileCodesInDouble) {
    std::mt19937 gen(3);
    std::vector<int32_t> words(20000);
    for (int32_t& w : words) w = int32_t(gen());
    const Bytes in = pcmwords(words, 32);
    const std::vector<int32_t> got = parsewords(run(in, 2, 4, 3, 1.0, 10000, 0, 0, nullptr, highprofile).out, 24);
    const std::vector<int32_t> single = parsewords(run(in, 2, 4, 3, 1.0, 10000).out, 24);
    ASSERT_EQ(got.size(), words.size());
    size_t wrong = 0, singlewrong = 0;
    for (size_t i = 0; i < words.size(); ++i) {
        const int64_t num = int64_t(words[i]) * 8388607, half = int64_t(1) << 30;
        const int64_t want = num >= 0 ? (num + half) >> 31 : -((-num + half) >> 31);
        wrong += got[i] != want;
        singlewrong += single[i] != want;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(singlewrong, 0u);
    const Outcome p = run(pcmwords({1073741825, -5}, 32), 2, 4, 4, 0.5, 1, 1, 0, nullptr, highprofile);
    ASSERT_EQ(p.out.size(), 16u);
    EXPECT_EQ(gettempd(p.out.data()), 1073741825.0 / 4294967296.0);
    EXPECT_EQ(gettempd(p.out.data() + 8), -5.0 / 4294967296.0);
}

TEST(SameRate, KnownValues) {
    // 16 to 8 bits: the negative full scale of the wider word stops at -127.
    Outcome r = run(pcmwords({32767, 0, -32768}, 16), 1, 2, 1, 1.0, 3);
    EXPECT_EQ(r.out, (Bytes{0xFF, 0x80, 0x01}));
    EXPECT_EQ(r.peak, 0.0);
    // Gain 2 on 20000: 39999.99609375 rounds to 40000 and clips.
    r = run(pcmwords({20000, 100}, 16), 1, 2, 2, 2.0, 2);
    EXPECT_EQ(parsewords(r.out, 16), (std::vector<int32_t>{32767, 200}));
    EXPECT_DOUBLE_EQ(r.peak, 40000.0 / 32767);
    r = run(pcmwords({20000}, 16), 1, 2, 2, 1.0, 1);
    EXPECT_EQ(r.peak, 0.0);
    // Pass 1 of two-pass mode: floats times the gain, and their peak.
    r = run(pcmwords({1073741824, -1610612736}, 32), 2, 4, 4, 0.5, 1, 1);
    ASSERT_EQ(r.out.size(), 8u);
    EXPECT_EQ(gettemp(r.out.data()), 0.25f);
    EXPECT_EQ(gettemp(r.out.data() + 4), -0.375f);
    EXPECT_EQ(r.peak, 0.375);
    // Nothing to convert.
    r = run({}, 2, 2, 2, 1.0, 0);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.peak, 0.0);
}

TEST(SameRate, StopsAtTheEndOfTheInput) {
    // Three words and one byte of a fourth, but the header claims 1000 frames.
    Bytes in = pcmwords({1, -2, 3}, 24);
    in.push_back(0x7F);
    Outcome r = run(in, 1, 3, 3, 1.0, 1000);
    EXPECT_EQ(r.out, pcmwords({1, -2, 3}, 24));
}

// Random 24-bit stereo words through an attenuation to 16 bits, against the
// arithmetic emulated with integer rounding: decode (one rounding), times the
// gain (the double product, rounded to single), times 32767 (rounded), round
// half away from zero, clip.
TEST(SameRate, AttenuationFollowsSinglePrecisionExactly) {
    std::mt19937 gen(42);
    std::uniform_int_distribution<int32_t> d(-8388608, 8388607);
    std::vector<int32_t> words(20000);
    for (auto& w : words) w = d(gen);
    words[0] = 8388607;
    words[1] = -8388608;
    for (double att : {0.0, 3.7, -0.3, 20.0}) {
        const double gain = std::pow(10.0, -att / 20.0);
        Outcome r = run(pcmwords(words, 24), 2, 3, 2, gain, uint32_t(words.size() / 2));
        const auto got = parsewords(r.out, 16);
        ASSERT_EQ(got.size(), words.size());
        double peak = 0;
        for (size_t i = 0; i < words.size(); ++i) {
            const double s = emulround(words[i] * double(decodescale[3]));
            const double g = emulround(emulround(s * gain) * 32767.0);
            double t = g < 0 ? std::trunc(g - 0.5) : std::trunc(g + 0.5);
            if (t > 32767) peak = std::max(peak, t / 32767), t = 32767;
            if (t < -32768) peak = std::max(peak, t / -32768), t = -32768;
            ASSERT_EQ(got[i], int32_t(t)) << "att " << att << " word " << words[i];
        }
        EXPECT_EQ(r.peak, peak) << att;
    }
}

TEST(SameRate, DitherSeesEveryChannelInOrder) {
    // Shaped dither with zero noise: channel 0 holds 10.3 / 32767 full scale,
    // channel 1 silence.  Each channel's error history is its own.
    DitherState d;
    dithersetup(d, 44100, 2, -32768, 32767, 2, 0, 0.0);
    std::vector<int32_t> words;
    for (int i = 0; i < 4; ++i) words.push_back(8388607), words.push_back(0);
    // Full-scale 24-bit input times gain 10.3/32767 gives v = 10.3 in float.
    const double gain = 10.3 / 32767;
    Outcome r = run(pcmwords(words, 24), 2, 3, 2, gain, 4, 0, 2, &d);
    ASSERT_NEAR(float(float(1.0 * gain) * 32767.0f), 10.3, 1e-5);
    // First-order shaping of 10.3: errors -0.3, 0.4, 0.1, -0.2 fed back.
    EXPECT_EQ(parsewords(r.out, 16), (std::vector<int32_t>{10, 0, 11, 0, 10, 0, 10, 0}));
}
