// Dither set-up and the quantiser.  With the noise table zeroed the quantiser
// is deterministic, which lets the shaping be checked exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dither/dither.h"

using namespace varlo;

namespace {

int setup(DitherState& d, int dfrq, int dither, int pdf = 0, double amp = 0.0, int nch = 1) {
    return dithersetup(d, dfrq, nch, -32768, 32767, dither, pdf, amp);
}

}  // namespace

TEST(Dither, ShaperChoiceAndHeadroom) {
    struct Case {
        int dfrq, dither;
        int row, headroom;
        bool warning;
    } cases[] = {
        {96000, 3, 0, 8, true},  {96000, 4, 0, 8, true},  {44100, 4, 7, 9, false},
        {44100, 3, 2, 27, false}, {48000, 3, 1, 18, false}, {48000, 4, 6, 10, false},
        {32000, 4, 4, 8, false},  {37800, 3, 3, 8, false},  {22050, 4, 5, 8, false},
        {44100, 2, 0, 8, false},  {8000, 2, 0, 8, false},   {96000, 1, 0, 1, false},
        {44100, 1, 2, 1, false},
    };
    for (const Case& c : cases) {
        DitherState d;
        EXPECT_EQ(setup(d, c.dfrq, c.dither, 0, 0.18, 2), c.headroom) << c.dfrq << " " << c.dither;
        EXPECT_EQ(d.shaperrow, c.row) << c.dfrq << " " << c.dither;
        EXPECT_EQ(d.order, shaperlen[c.row]);
        EXPECT_EQ(d.errhist.size(), size_t(2 * shaperlen[c.row]));
        EXPECT_EQ(d.fellback, c.warning) << c.dfrq << " " << c.dither;
        ditherfree(d);
        EXPECT_TRUE(d.noise.empty());
    }
    char text[160];
    shapingwarning(96000, text, sizeof text);
    EXPECT_STREQ(text,
                 "Warning: ATH based noise shaping for destination frequency 96000Hz is not available, "
                 "using triangular dither\n");
}

TEST(Dither, GeneratorDrawsFifteenBitsFromAFixedStart) {
    NoiseGenerator a, b;
    int lo = 32767, hi = 0;
    long sum = 0;
    for (int i = 0; i < 100000; ++i) {
        const int v = a.draw();
        ASSERT_EQ(v, b.draw());
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 32767);
        lo = std::min(lo, v), hi = std::max(hi, v), sum += v;
    }
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 32767);
    EXPECT_NEAR(double(sum) / 100000, 16383.5, 100);
}

TEST(Dither, NoiseTablesHaveTheirDistribution) {
    struct Case {
        int pdf;
        double amp, bound, variance;
    } cases[] = {
        {0, 0.18, 0.09, 0.18 * 0.18 / 12},  // uniform on [-amp/2, amp/2]
        {1, 0.9, 0.9, 0.9 * 0.9 / 6},       // difference of two uniforms
        {2, 0.18, 4.57 * 0.18, 0.18 * 0.18},
    };
    for (const Case& c : cases) {
        DitherState d;
        setup(d, 44100, 1, c.pdf, c.amp);
        const std::vector<float> first = d.noise;
        ASSERT_EQ(first.size(), 65536u);
        double sum = 0, sq = 0, mx = 0;
        for (float v : first) {
            sum += v;
            sq += double(v) * v;
            mx = std::max(mx, double(std::fabs(v)));
        }
        const double mean = sum / 65536, var = sq / 65536 - mean * mean;
        EXPECT_LE(mx, c.bound * (1 + 1e-6)) << c.pdf;
        EXPECT_GT(mx, 0.8 * std::min(c.bound, 3 * c.amp)) << c.pdf;
        EXPECT_NEAR(mean, 0.0, 0.02 * c.amp) << c.pdf;
        EXPECT_NEAR(var, c.variance, 0.05 * c.variance) << c.pdf;
        DitherState again;
        setup(again, 44100, 1, c.pdf, c.amp);
        EXPECT_EQ(again.noise, first) << "not repeatable, pdf " << c.pdf;
        EXPECT_EQ(again.noisepos, 0u);
    }
    DitherState silent;
    setup(silent, 44100, 1, 7, 1.0);  // an unknown p.d.f. leaves the table silent
    for (float v : silent.noise) ASSERT_EQ(v, 0.0f);
}

TEST(Quantize, PlainDither) {
    DitherState d;
    setup(d, 44100, 1);
    auto& noise = d.noise;
    struct Case {
        double x;
        float noise;
        int want;
        double peak;
    } cases[] = {
        {100.25, 0.25f, 101, 0.0},
        {100.25, -0.75f, 100, 0.0},
        {-2.25, -0.25f, -3, 0.0},
        {-32768.4, -0.2f, -32768, (-32768.4 + double(-0.2f)) / -32768},
        {32766.5, 0.5f, 32767, 0.0},  // exactly at the limit: not clipped
        {32767.0, 0.75f, 32767, (32767.0 + 0.75) / 32767},
    };
    for (const Case& c : cases) {
        d.noisepos = 0;
        noise[0] = c.noise;
        double peak = 0;
        EXPECT_EQ(quantize(d, c.x, peak, 1, 0), c.want) << c.x;
        EXPECT_EQ(peak, c.peak) << c.x;
        EXPECT_EQ(d.noisepos, 1u);
    }
    // The table repeats every 65536 values; the count wraps without a jump.
    d.noisepos = 0;
    noise[0] = 0.25f;
    double peak = 0;
    EXPECT_EQ(quantize(d, 100.25, peak, 1, 0), 101);
    for (int i = 1; i < 65536; ++i) quantize(d, 100.25, peak, 1, 0);
    EXPECT_EQ(quantize(d, 100.25, peak, 1, 0), 101);
    d.noisepos = 0xFFFFFFFFu;
    noise[65535] = -0.75f;
    EXPECT_EQ(quantize(d, 100.25, peak, 1, 0), 100);
    EXPECT_EQ(quantize(d, 100.25, peak, 1, 0), 101);
}

TEST(Quantize, FirstOrderShapingIsExact) {
    DitherState d;
    setup(d, 44100, 2, 0, 0.0, 2);  // row 0, zero noise
    double peak = 0;
    const int want[] = {10, 11, 10, 10};
    for (int w : want) {
        EXPECT_EQ(quantize(d, 10.3, peak, 2, 0), w);
        EXPECT_EQ(quantize(d, 0.0, peak, 2, 1), 0);  // the other channel has its own history
    }
    EXPECT_EQ(peak, 0.0);
    EXPECT_EQ(d.noisepos, 8u);
}

TEST(Quantize, ClippedErrorIsLimited) {
    DitherState d;
    setup(d, 44100, 2, 0, 0.0);
    double peak = 0;
    EXPECT_EQ(quantize(d, 32767 + 5.2, peak, 2, 0), 32767);
    EXPECT_DOUBLE_EQ(peak, (32767 + 5.2) / 32767);
    EXPECT_EQ(d.errhist[0], -1.0);  // not -5.2
    EXPECT_EQ(quantize(d, 0.0, peak, 2, 0), 1);
    EXPECT_EQ(quantize(d, -32768 - 3.0, peak, 2, 0), -32768);
    EXPECT_EQ(d.errhist[0], 1.0);
}

// Every shaping row: with zero noise and no clipping the output is the input
// plus a quantisation error E filtered by 1 + c0 z^-1 + c1 z^-2 + ..., with
// |E| <= 1/2.  E is recovered here from inputs and outputs alone.
TEST(Quantize, EveryRowShapesTheError) {
    const struct {
        int dfrq, dither, row;
    } rows[] = {{44100, 2, 0}, {48000, 3, 1}, {44100, 3, 2}, {37800, 3, 3},
                {32000, 3, 4}, {22050, 3, 5}, {48000, 4, 6}, {44100, 4, 7}};
    for (const auto& r : rows) {
        DitherState d;
        setup(d, r.dfrq, r.dither, 0, 0.0);
        const int row = r.row;
        ASSERT_EQ(d.shaperrow, row) << r.dfrq << " " << r.dither;
        const int order = shaperlen[row];
        std::vector<double> e;
        double peak = 0;
        bool moved = false;
        for (int n = 0; n < 2000; ++n) {
            const double x = 1000.0 * std::sin(n * 0.05) + 0.37;
            const int y = quantize(d, x, peak, r.dither, 0);
            double en = y - x;
            for (int i = 0; i < order && n - 1 - i >= 0; ++i) en -= shapertaps[row][i] * e[size_t(n - 1 - i)];
            e.push_back(en);
            ASSERT_LE(std::fabs(en), 0.5 + 1e-9) << "row " << row << " n " << n;
            moved = moved || std::fabs(y - x) > 0.5;
        }
        EXPECT_TRUE(moved) << "row " << row << ": the shaping filter had no effect";
        EXPECT_EQ(peak, 0.0);
    }
}

TEST(Quantize, NoisyOutputIsBoundedRepeatableAndNotSilent) {
    std::vector<int> first;
    for (int pass = 0; pass < 2; ++pass) {
        DitherState d;
        setup(d, 44100, 3, 1, 0.9);
        double peak = 0;
        std::vector<int> out;
        for (int n = 0; n < 20000; ++n) out.push_back(quantize(d, 0.0, peak, 3, 0));
        int mx = 0, nonzero = 0;
        for (int v : out) mx = std::max(mx, std::abs(v)), nonzero += v != 0;
        EXPECT_GT(nonzero, 1000);
        // |E| <= 1/2 + amp, so the shaped error is at most (1/2 + amp)(1 + sum |c|).
        double bound = 1.0;
        for (int i = 0; i < shaperlen[2]; ++i) bound += std::fabs(shapertaps[2][i]);
        EXPECT_LE(mx, (0.5 + 0.9) * bound);
        if (pass == 0)
            first = out;
        else
            EXPECT_EQ(out, first);
    }
}
