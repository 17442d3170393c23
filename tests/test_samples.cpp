// PCM sample coding against known values and an emulation of single-precision
// rounding done with integer arithmetic.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "testutil.h"
#include "base/rounding.h"
#include "io/wav.h"

using namespace varlo;
using namespace testutil;

TEST(Samples, ScaleConstantsAreTheNearestSingles) {
    EXPECT_EQ(std::bit_cast<uint32_t>(decodescale[1]), 0x3C010204u);
    EXPECT_EQ(double(decodescale[1]), emulround(1.0 / 127));
    EXPECT_EQ(double(decodescale[2]), emulround(1.0 / 32767));
    EXPECT_EQ(double(decodescale[3]), emulround(1.0 / 8388607));
    EXPECT_EQ(double(decodescale[4]), std::ldexp(1.0, -31));
}

TEST(Samples, DecodeKnownWords) {
    struct Case {
        Bytes bytes;
        double want;
    } cases[] = {
        {{0x00}, -1.0078740119934082},
        {{0x80}, 0.0},
        {{0xFF}, 1.0},
        {{0x00, 0x80}, -1.000030517578125},
        {{0xFF, 0x7F}, 1.0},
        {{0x00, 0x00, 0x80}, -1.0000001192092896},
        {{0xFF, 0xFF, 0x7F}, 1.0},
        {{0xFF, 0xFF, 0xFF}, -double(decodescale[3])},
        {{0xFF, 0xFF, 0xFF, 0x7F}, 1.0},
        {{0x00, 0x00, 0x00, 0x40}, 0.5},
        {{0x00, 0x00, 0x00, 0xA0}, -0.75},
    };
    for (const Case& c : cases)
        EXPECT_EQ(double(decodesample(c.bytes.data(), int(c.bytes.size()))), c.want) << c.bytes.size();
}

// Every word of 8, 16 and 24 bits: decoding equals the exactly rounded
// product, and re-encoding as the same-rate path does gives the word back.
TEST(Samples, EveryWordDecodesExactlyAndComesBack) {
    for (int bps = 1; bps <= 3; ++bps) {
        const int bits = 8 * bps;
        const int32_t lo = -(1 << (bits - 1)), hi = (1 << (bits - 1)) - 1;
        const float fs = float(outranges[bps].fs);
        for (int32_t w = lo; w <= hi; ++w) {
            Bytes b = pcmwords({w}, bits);
            const float s = decodesample(b.data(), bps);
            ASSERT_EQ(double(s), emulround(double(w) * double(decodescale[bps]))) << bits << " " << w;
            double peak = 0;
            const float v = static_cast<float>(s * 1.0) * fs;
            const int r = clipsample(roundsample(v), bps, peak);
            unsigned char out[4];
            packsample(r, bps, out);
            ASSERT_EQ(Bytes(out, out + bps), b) << bits << " " << w;
            ASSERT_EQ(peak, 0.0);
        }
        // A whole buffer of every word, as the converters decode their
        // blocks, gives each word's own value.
        std::vector<int32_t> all;
        for (int32_t w = lo; w <= hi; ++w) all.push_back(w);
        const Bytes words = pcmwords(all, bits);
        std::vector<float> got(all.size());
        decodewords(words.data(), SampleFormat{bps, false}, all.size(), got.data());
        for (size_t i = 0; i < all.size(); ++i)
            ASSERT_EQ(got[i], decodesample(words.data() + i * size_t(bps), bps)) << bits << " " << all[i];
    }
}

TEST(Samples, RoundHalvesAwayFromZero) {
    struct Case {
        double v;
        int want;
    } cases[] = {{2.5, 3}, {-2.5, -3}, {2.4999, 2}, {-0.4, 0}, {-0.0, 0}, {0.5, 1}, {-0.5, -1},
                 {1e300, 2147483647}, {-1e300, -2147483647 - 1}, {NAN, 0}};
    for (const Case& c : cases) EXPECT_EQ(roundsample(c.v), c.want) << c.v;
}

TEST(Samples, ClipRecordsTheOvershoot) {
    struct Case {
        double v;
        int dbps;
        int want;
        double peak;
        unsigned char byte0;
    } cases[] = {
        {127.4, 1, 127, 0.0, 0xFF},
        {127.6, 1, 127, 128.0 / 127, 0xFF},
        {-128.5, 1, -128, 129.0 / 128, 0x00},
        {-130.4, 1, -128, 130.0 / 128, 0x00},
        {-32768.7, 2, -32768, 32769.0 / 32768, 0x00},
        {8388607.5, 3, 8388607, 8388608.0 / 8388607, 0xFF},
    };
    for (const Case& c : cases) {
        double peak = 0;
        const int r = clipsample(roundsample(c.v), c.dbps, peak);
        EXPECT_EQ(r, c.want) << c.v;
        EXPECT_EQ(peak, c.peak) << c.v;
        unsigned char b[4];
        packsample(r, c.dbps, b);
        EXPECT_EQ(b[0], c.byte0) << c.v;
    }
    double peak = 2.0;  // peak only ever grows
    clipsample(200, 1, peak);
    EXPECT_EQ(peak, 2.0);
}

TEST(Samples, PackWords) {
    unsigned char b[4];
    packsample(-1, 2, b);
    EXPECT_EQ(Bytes(b, b + 2), (Bytes{0xFF, 0xFF}));
    packsample(-2, 3, b);
    EXPECT_EQ(Bytes(b, b + 3), (Bytes{0xFE, 0xFF, 0xFF}));
    packsample(-128, 1, b);
    EXPECT_EQ(b[0], 0x00);
    packsample(0, 1, b);
    EXPECT_EQ(b[0], 0x80);
    packsample(0x123456, 3, b);
    EXPECT_EQ(Bytes(b, b + 3), (Bytes{0x56, 0x34, 0x12}));
}

TEST(Samples, TemporaryElementIsLittleEndianFloat) {
    unsigned char b[4];
    puttemp(-0.375f, b);
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x00, 0x00, 0xC0, 0xBE}));
    EXPECT_EQ(gettemp(b), -0.375f);
}

// Float words: values as they stand (beyond full scale too), 64-bit values
// rounded once to single, NaN silent, infinities full scale, and absurd
// magnitudes held where no filter sum can overflow.
TEST(Samples, FloatWordsDecode) {
    const double tie = 1.0 + std::ldexp(1.0, -24);          // halfway between two singles
    const double above = tie + std::ldexp(1.0, -40);        // just above: rounds up
    struct Case {
        double in;
        float want;
    } cases[] = {
        {0.5, 0.5f},
        {-1.0, -1.0f},
        {3.75, 3.75f},                                      // beyond full scale, unchanged
        {tie, 1.0f},                                        // ties to even
        {above, std::bit_cast<float>(0x3F800001u)},         // one rounding, not two
        {std::nan(""), 0.0f},
        {HUGE_VAL, 1.0f},
        {-HUGE_VAL, -1.0f},
        {1e35, 1e30f},
        {-1e300, -1e30f},
    };
    for (const Case& c : cases) {
        Bytes w64;
        putle(w64, std::bit_cast<uint64_t>(c.in), 8);
        float got = -7.0f;
        decodewords(w64.data(), SampleFormat{8, true}, 1, &got);
        EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(c.want)) << c.in;
        const float single = static_cast<float>(c.in);
        if (std::isinf(single) && std::isfinite(c.in)) continue;  // no such single word
        Bytes w32;
        putle(w32, std::bit_cast<uint32_t>(single), 4);
        decodewords(w32.data(), SampleFormat{4, true}, 1, &got);
        const float want32 = c.in == tie || c.in == above ? single : c.want;
        EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want32)) << c.in;
    }
}
