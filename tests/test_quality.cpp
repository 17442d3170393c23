// Rate conversions run through the varlo program: measured quality (aliases,
// images, pass-band level), and the runs' lengths, modes and failures.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testutil.h"
#include "../tools/measure.h"

using namespace testutil;

namespace {

const double pi = 3.14159265358979323846;

// VARLO_TEST_VERBOSE=1 prints the measured levels.
bool verbose() { return std::getenv("VARLO_TEST_VERBOSE") != nullptr; }

// A sine of amplitude 10^(db/20) of full scale on every channel, faded in
// and out over fade seconds with a raised cosine so that its onset adds no
// broadband energy; with dither, triangular dither of one step is added
// before rounding.
std::vector<int32_t> tone(double freq, double db, int rate, double seconds, int bits, int nch,
                          double fade = 0.2, bool dither = false) {
    std::vector<int32_t> w;
    for (int v : measure::tone(freq, db, rate, seconds, bits, fade, dither))
        for (int c = 0; c < nch; ++c) w.push_back(v);
    return w;
}

struct Output {
    int rate = 0, nch = 0, bits = 0;
    std::vector<double> x;  // channel 0, full scale 1.0
    std::vector<int32_t> words;
};

Output readoutput(const std::string& path) {
    const Bytes f = readfile(path);
    Output o;
    if (f.size() < 44) return o;
    o.nch = f[22] | f[23] << 8;
    o.rate = int(uint32_t(f[24]) | uint32_t(f[25]) << 8 | uint32_t(f[26]) << 16 | uint32_t(f[27]) << 24);
    o.bits = f[34];
    o.words = parsewords(Bytes(f.begin() + 44, f.end()), o.bits);
    const double fs = std::ldexp(1.0, o.bits - 1) - 1;
    for (size_t i = 0; i < o.words.size(); i += size_t(o.nch)) o.x.push_back(o.words[i] / fs);
    return o;
}

Output convert(const TempDir& td, const std::vector<int32_t>& words, int nch, int rate, int bits,
               std::vector<std::string> args) {
    writefile(td.file("in.wav"), makewav(nch, rate, bits, pcmwords(words, bits)));
    args.push_back(td.file("in.wav"));
    args.push_back(td.file("out.wav"));
    const RunResult r = runvarlo(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return readoutput(td.file("out.wav"));
}

using measure::amplitude;
using measure::strongestdb;

TEST(Quality, NoAliasOfAToneAboveTheTargetBand) {
    TempDir td;
    // 23 kHz lies just past the transition band, where the filter is weakest.
    for (double f : {30000.0, 23000.0}) {
        const Output o = convert(td, tone(f, -1, 96000, 2.0, 24, 1), 1, 96000, 24, {"--quiet", "--rate", "44100"});
        ASSERT_EQ(o.rate, 44100);
        ASSERT_GE(o.x.size(), 65536u + 8820u);
        const double db = strongestdb(o.x, 8820, 65536, 44100, 0, 22050);
        EXPECT_LT(db, -115.0) << f;
        if (verbose()) std::printf("%.0f Hz at -1 dBFS, 96000 -> 44100: strongest alias %.1f dBFS\n", f, db);
    }
}

TEST(Quality, NoImagesAboveTheSourceBand) {
    TempDir td;
    for (double f : {1000.0, 20000.0}) {
        const Output o = convert(td, tone(f, -1, 44100, 1.5, 24, 1), 1, 44100, 24, {"--quiet", "--rate", "96000"});
        ASSERT_GE(o.x.size(), 65536u + 19200u);
        const double db = strongestdb(o.x, 19200, 65536, 96000, 22100, 48000);
        EXPECT_LT(db, -115.0) << f;
        // The tone itself is there, at its level.
        EXPECT_NEAR(20 * std::log10(amplitude(o.x, 19200, 19200 + 65536, f, 96000)), -1.0, 0.01) << f;
        if (verbose()) std::printf("%.0f Hz at -1 dBFS, 44100 -> 96000: strongest image %.1f dBFS\n", f, db);
    }
}

TEST(Quality, PassBandLevelIsKept) {
    struct Case {
        int sfrq, dfrq;
        const char* profile;
    } cases[] = {{44100, 48000, "standard"}, {96000, 44100, "standard"}, {44100, 96000, "standard"},
                 {48000, 44100, "fast"},      {44100, 48000, "high"},     {96000, 44100, "high"},
                 {44100, 96000, "high"}};
    TempDir td;
    for (const Case& c : cases) {
        const std::vector<int32_t> in = tone(1000, -3, c.sfrq, 1.0, 24, 1);
        std::vector<double> x;
        for (int32_t w : in) x.push_back(w / 8388607.0);
        const double ain = amplitude(x, size_t(0.3 * c.sfrq), size_t(0.7 * c.sfrq), 1000, c.sfrq);
        const Output o = convert(td, in, 1, c.sfrq, 24,
                                 {"--quiet", "--profile", c.profile, "--rate", std::to_string(c.dfrq)});
        const double aout = amplitude(o.x, size_t(0.3 * c.dfrq), size_t(0.7 * c.dfrq), 1000, c.dfrq);
        const double db = 20 * std::log10(aout / ain);
        EXPECT_NEAR(db, 0.0, 0.001) << c.sfrq << " -> " << c.dfrq;
        if (verbose()) std::printf("1 kHz, %d -> %d, %s: level change %.2g dB\n", c.sfrq, c.dfrq, c.profile, db);
    }
}

// The high profile reaches the floor of 24-bit audio: the THD+N of a 1 kHz
// tone at -1 dBFS, itself 24-bit with triangular dither (-140.5 dB over its
// whole band), is what the input and the output's own rounding leave (an
// ideal converter reads -139.7 dB at 44100 -> 48000); no alias or image of
// a -1 dBFS tone reaches -150 dBFS; the pass band is flat to within 0.1 dB
// up to 21950 Hz at 44100 Hz and 23900 Hz at 48000 Hz.
TEST(Quality, HighProfileReachesTheTwentyFourBitFloor) {
    TempDir td;
    using A = std::vector<std::string>;
    const A high = {"--quiet", "--profile", "high", "--rate"};
    auto run = [&](const std::vector<int32_t>& in, int sfrq, int dfrq) {
        A args = high;
        args.push_back(std::to_string(dfrq));
        return convert(td, in, 1, sfrq, 24, args);
    };
    struct Thdn {
        int sfrq, dfrq;
        double most;  // dB
    } thdn[] = {{44100, 48000, -139.5}, {96000, 44100, -140.0}, {44100, 96000, -140.0}};
    for (const Thdn& c : thdn) {
        const Output o = run(tone(1000, -1, c.sfrq, 3.0, 24, 1, 0.2, true), c.sfrq, c.dfrq);
        ASSERT_GE(o.x.size(), size_t(c.dfrq / 2) + 65536) << c.sfrq << " -> " << c.dfrq;
        const double db = measure::thdn(o.x, size_t(c.dfrq / 2), 65536, 1000, c.dfrq);
        EXPECT_LE(db, c.most) << c.sfrq << " -> " << c.dfrq;
        if (verbose()) std::printf("high, %d -> %d: THD+N %.2f dB\n", c.sfrq, c.dfrq, db);
    }
    struct Spur {
        int sfrq, dfrq;
        double freq, lo, hi;  // the tone; the band searched
    } spurs[] = {
        {96000, 44100, 22500, 0, 22050},     {96000, 44100, 30000, 0, 22050}, {96000, 44100, 40000, 0, 22050},
        {44100, 96000, 20000, 22100, 48000}, {44100, 48000, 1000, 1100, 24000}, {44100, 48000, 21900, 22100, 24000},
    };
    for (const Spur& c : spurs) {
        // With dither, so that the output's rounding cannot hide what lies
        // below half a step (-144.5 dBFS).
        const Output o = run(tone(c.freq, -1, c.sfrq, 2.0, 24, 1, 0.2, true), c.sfrq, c.dfrq);
        ASSERT_GE(o.x.size(), size_t(c.dfrq / 2) + 65536);
        const double db = strongestdb(o.x, size_t(c.dfrq / 2), 65536, c.dfrq, c.lo, c.hi);
        EXPECT_LT(db, -150.0) << c.freq << " Hz, " << c.sfrq << " -> " << c.dfrq;
        if (verbose())
            std::printf("high, %d -> %d, %.0f Hz: strongest in %.0f..%.0f Hz %.1f dBFS\n", c.sfrq, c.dfrq, c.freq,
                        c.lo, c.hi, db);
    }
    struct Edge {
        int sfrq, dfrq;
        double freq;
    } edges[] = {{96000, 44100, 21950}, {44100, 48000, 21950}, {96000, 48000, 23900}};
    for (const Edge& c : edges) {
        const Output o = run(tone(c.freq, -1, c.sfrq, 1.5, 24, 1), c.sfrq, c.dfrq);
        const double db = 20 * std::log10(amplitude(o.x, size_t(0.4 * c.dfrq), size_t(1.1 * c.dfrq), c.freq, c.dfrq));
        EXPECT_NEAR(db, -1.0, 0.1) << c.freq << " Hz, " << c.sfrq << " -> " << c.dfrq;
        if (verbose()) std::printf("high, %d -> %d: %.0f Hz at %.4f dB\n", c.sfrq, c.dfrq, c.freq, db + 1.0);
    }
}

// Where output frame 0 lies, measured from the phase of a 1 kHz tone: it
// stands for a time shortly before source frame 0 (0.86 source periods going
// up from 44100 to 48000, 0.56 output periods going down from 48000 to 44100).
TEST(Quality, OutputTiming) {
    struct Case {
        int sfrq, dfrq;
        double lead;  // in periods of the lower rate
    } cases[] = {{44100, 48000, 0.8625}, {48000, 44100, 0.5625}};
    TempDir td;
    for (const Case& c : cases) {
        const double f = 1000.0, w = 2 * pi * f;
        const Output o = convert(td, tone(f, -3, c.sfrq, 1.0, 24, 1), 1, c.sfrq, 24,
                                 {"--quiet", "--rate", std::to_string(c.dfrq)});
        double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
        for (size_t i = size_t(0.3 * c.dfrq); i < size_t(0.7 * c.dfrq); ++i) {
            const double sn = std::sin(w * double(i) / c.dfrq), cs = std::cos(w * double(i) / c.dfrq);
            ss += sn * sn, cc += cs * cs, sc += sn * cs, ys += o.x[i] * sn, yc += o.x[i] * cs;
        }
        const double det = ss * cc - sc * sc;
        const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
        // y(o) = sin(w (o / dfrq - lead)): the phase is -w * lead.
        const double lead = -std::atan2(b, a) / w * std::min(c.sfrq, c.dfrq);
        EXPECT_NEAR(lead, c.lead, 0.01) << c.sfrq << " -> " << c.dfrq;
    }
}

// measure::lag on tones written analytically: the output is the source's
// tone delayed by a known number of output frames, at another level and with
// an offset.  A delay beyond half a period of the tone reads as the nearest
// equivalent lag.
TEST(Quality, LagOfADelayedTone) {
    struct Case {
        int inrate, outrate;
        double freq, delay, lag;  // delay and the lag read, in output frames
    } cases[] = {{44100, 48000, 997, 0.3137, 0.3137},     {96000, 44100, 997, -1.75, -1.75},
                 {8000, 44100, 440, 2.5, 2.5},            {44100, 44101, 1000, 0.0004, 0.0004},
                 {48000, 44100, 1000, 44.1 - 0.25, -0.25}, {44100, 192000, 700, 0.0, 0.0}};
    for (const Case& c : cases) {
        const double w = 2 * pi * c.freq, phase = 0.7;
        std::vector<double> src(size_t(c.inrate)), out(size_t(c.outrate) + 17);
        for (size_t n = 0; n < src.size(); ++n) src[n] = 0.9 * std::sin(w * double(n) / c.inrate + phase);
        for (size_t j = 0; j < out.size(); ++j)
            out[j] = 0.01 + 0.45 * std::sin(w * (double(j) - c.delay) / c.outrate + phase);
        EXPECT_NEAR(measure::lag(src, c.inrate, out, c.outrate, c.freq, 0.2, 0.8), c.lag, 1e-8)
            << c.inrate << " -> " << c.outrate << ", delay " << c.delay;
    }
}

// The same conversion in every mode: lengths, channel order, two passes,
// dither, and the word lengths at both ends.
TEST(RateConversion, ModesChannelsAndWordLengths) {
    TempDir td;
    const size_t n = 9000;
    std::vector<int32_t> stereo, swapped;
    const std::vector<int32_t> a = tone(700, -2, 44100, n / 44100.0, 16, 1, 0.01);
    const std::vector<int32_t> b = tone(3100, -9, 44100, n / 44100.0, 16, 1, 0.01);
    for (size_t i = 0; i < n; ++i) {
        stereo.insert(stereo.end(), {a[i], b[i]});
        swapped.insert(swapped.end(), {b[i], a[i]});
    }
    for (int dfrq : {48000, 32000}) {
        const std::string rate = std::to_string(dfrq);
        const size_t frames = size_t(std::floor(double(n) * dfrq / 44100)) + 2;
        const Output one = convert(td, stereo, 2, 44100, 16, {"--quiet", "--rate", rate});
        EXPECT_EQ(one.rate, dfrq);
        ASSERT_EQ(one.words.size(), frames * 2) << dfrq;
        const Output sw = convert(td, swapped, 2, 44100, 16, {"--quiet", "--rate", rate});
        ASSERT_EQ(sw.words.size(), one.words.size());
        for (size_t i = 0; i < frames; ++i) {
            ASSERT_EQ(sw.words[2 * i], one.words[2 * i + 1]) << i;
            ASSERT_EQ(sw.words[2 * i + 1], one.words[2 * i]) << i;
        }
        // Below full scale the second pass changes nothing.
        const Output two = convert(td, stereo, 2, 44100, 16, {"--quiet", "--twopass", "--rate", rate});
        EXPECT_EQ(two.words, one.words) << dfrq;
        // Dither moves samples by a few steps at most, and repeats exactly.
        const Output d1 = convert(td, stereo, 2, 44100, 16, {"--quiet", "--dither", "3", "--rate", rate});
        const Output d2 = convert(td, stereo, 2, 44100, 16, {"--quiet", "--dither", "3", "--rate", rate});
        EXPECT_EQ(d1.words, d2.words);
        ASSERT_EQ(d1.words.size(), one.words.size());
        int worst = 0;
        for (size_t i = 0; i < one.words.size(); ++i) worst = std::max(worst, std::abs(d1.words[i] - one.words[i]));
        EXPECT_GT(worst, 0);
        EXPECT_LT(worst, 40);
        // --normalize brings the louder channel's peak to full scale.
        const Output nz = convert(td, stereo, 2, 44100, 16, {"--quiet", "--normalize", "--rate", rate});
        int peak = 0;
        for (int32_t w : nz.words) peak = std::max(peak, std::abs(w));
        EXPECT_GE(peak, 32766) << dfrq;
    }
    // Eight channels, 32-bit words in, 8-bit words out.
    std::vector<int32_t> eight;
    const std::vector<int32_t> t32 = tone(440, -1, 48000, 0.2, 32, 1, 0.01);
    for (int32_t w : t32)
        for (int c = 0; c < 8; ++c) eight.push_back(c % 2 ? w : -w);
    const Output o8 = convert(td, eight, 8, 48000, 32, {"--quiet", "--bits", "8", "--rate", "22050"});
    EXPECT_EQ(o8.nch, 8);
    EXPECT_EQ(o8.bits, 8);
    ASSERT_EQ(o8.words.size(), (size_t(std::floor(t32.size() * 22050.0 / 48000)) + 2) * 8);
    int peak8 = 0;
    for (size_t i = 0; i < o8.words.size(); i += 8) {
        peak8 = std::max(peak8, std::abs(o8.words[i]));
        ASSERT_NEAR(o8.words[i + 1], -o8.words[i], 1) << i;
    }
    EXPECT_GE(peak8, 110);
}

// A full disk in the middle of a rate conversion: the numbered message, and
// an abnormal end, never a success.
// A short block write is a failure like any other: its numbered line, the
// file and the system's reason, status 255 (not an abnormal end).
TEST(RateConversion, ShortWritesFailTheRun) {
    TempDir td;
    writefile(td.file("in.wav"), makewav(2, 44100, 16, pcmwords(tone(1000, -3, 44100, 2.0, 16, 2), 16)));
    for (const char* rate : {"96000", "22050"})
        for (const char* mode : {"--quiet", "--twopass"}) {
            RunResult r = runvarlo({"--quiet", mode, "--rate", rate, td.file("in.wav"), td.file("out.wav")},
                                   "trap '' XFSZ; ulimit -f 40;");
            EXPECT_EQ(r.status, 255) << rate << " " << mode;
            EXPECT_EQ(r.err.rfind("fwrite error(", 0), 0u) << rate << " " << mode << ": " << r.err;
            EXPECT_NE(r.err.find("varlo: "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(": File too large\n"), std::string::npos) << r.err;
            EXPECT_FALSE(std::filesystem::exists(td.file("out.wav")));
        }
}

#ifndef VARLO_SANITIZED
// Tables of about 170 MB for two nearby high rates, under a 100 MB address
// space limit.
TEST(RateConversion, MemoryThatCannotBeHadFailsTheRun) {
    TempDir td;
    writefile(td.file("in.wav"), makewav(1, 2000000, 16, pcmwords({1, 2, 3, 4}, 16)));
    RunResult r = runvarlo({"--quiet", "--rate", "2000001", td.file("in.wav"), td.file("out.wav")},
                           "ulimit -v 100000;");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Error: not enough memory"), std::string::npos) << r.err;
}
#endif

}  // namespace
