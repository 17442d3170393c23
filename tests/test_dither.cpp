// Dither set-up and the quantiser.  With the noise table zeroed the quantiser
// is deterministic, which lets the shaping be checked exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dither/dither.h"

using namespace varlo;

namespace {

// The error-feedback coefficients of the eight shaping rows, as published
// with the filters: typed here once, independently of the program's table.
const std::vector<double> rowcoefs[8] = {
    {-1.0},
    {-2.87207293510437, 5.041323184967041, -6.244299411773682, 5.848398685455322,
     -3.706754207611084, 1.0495119094848633, 1.1830236911773682, -2.1126792430877686,
     1.9094531536102295, -0.9991308450698853, 0.17090806365013123, 0.32615602016448975,
     -0.39127644896507263, 0.2687646150588989, -0.0976761057972908, 0.023473845794796944},
    {-2.6773197650909424, 4.830892562866211, -6.570110321044922, 7.4572014808654785,
     -6.726327419281006, 4.848165035247803, -2.0412089824676514, -0.7006359100341797,
     2.95375657081604, -4.080038547515869, 4.184521675109863, -3.331181287765503,
     2.117992639541626, -0.879302978515625, 0.031759146600961685, 0.4238278865814209,
     -0.4788210391998291, 0.35490813851356506, -0.1749683916568756, 0.06090816855430603},
    {-1.6335992813110352, 2.261549234390259, -2.407702922821045, 2.634171724319458,
     -2.144036293029785, 1.8153258562088013, -1.0816224813461304, 0.703026533126831,
     -0.15991993248462677, -0.04154951870441437, 0.2941657602787018, -0.25183168053627014,
     0.27766478061676025, -0.15785403549671173, 0.10165894031524658, -0.016833892092108727},
    {-0.8290129899978638, 0.9892265796661377, -0.5982571244239807, 1.0028809309005737,
     -0.5993821620941162, 0.7950245141983032, -0.42723315954208374, 0.5449252724647522,
     -0.3079260587692261, 0.3687179982662201, -0.187920480966568, 0.2261127084493637,
     -0.10573341697454453, 0.11435490846633911, -0.0388006791472435, 0.040842197835445404},
    {-0.06522997468709946, 0.5498126149177551, 0.4027854800224304, 0.3178376853466034,
     0.2820179760456085, 0.16985194385051727, 0.15433363616466522, 0.12507140636444092,
     0.08903945237398148, 0.06441012024879456, 0.04714600369334221, 0.03280523791909218,
     0.028495194390416145, 0.011695005930960178, 0.011831838637590408},
    {-2.3925774097442627, 3.4350297451019287, -3.185370922088623, 1.8117271661758423,
     0.2012477070093155, -1.4759907722473145, 1.7210904359817505, -0.9774670004844666,
     0.13790138065814972, 0.38185903429985046, -0.27421241998672485, -0.06658421456813812,
     0.35223302245140076, -0.37672343850135803, 0.23964276909828186, -0.06867482513189316},
    {-2.0833916664123535, 3.0418450832366943, -3.204789876937866, 2.757192611694336,
     -1.4978630542755127, 0.34275946021080017, 0.7173374891281128, -1.073705792427063,
     1.0225815773010254, -0.5664999485015869, 0.20968692004680634, 0.06537853181362152,
     -0.10322438180446625, 0.06744202226400375, 0.00495197344571352},
};

// Sets up for 16-bit limits and passes on the headroom that dithersetup returns. The default
// amplitude of 0 is what the shaping tests use to get a silent noise table.
int setup(DitherState& d, int dfrq, int dither, int pdf = 0, double amp = 0.0, int nch = 1) {
    return dithersetup(d, dfrq, nch, -32768, 32767, dither, pdf, amp);
}

}  // namespace

TEST(Dither, ShaperTablesAreThePublishedFilters) {
    // Rows 6 and 7 repeat the rates of rows 1 and 2, so a rate alone does not identify a row; the
    // dither type decides between them.
    const int freq[8] = {0, 48000, 44100, 37800, 32000, 22050, 48000, 44100};
    const int headroom[8] = {8, 18, 27, 8, 8, 8, 10, 9};
    for (int row = 0; row < 8; ++row) {
        EXPECT_EQ(shaperfreq[row], freq[row]) << row;
        EXPECT_EQ(shaperheadroom[row], headroom[row]) << row;
        ASSERT_EQ(size_t(shaperlen[row]), rowcoefs[row].size()) << row;
        // The longest row has 20 coefficients, so running to 21 also checks that the unused tail
        // of every row is zero.
        for (int i = 0; i < 21; ++i) {
            const double want = i < shaperlen[row] ? rowcoefs[row][size_t(i)] : 0.0;
            EXPECT_EQ(shapertaps[row][i], want) << "row " << row << " coefficient " << i;
        }
    }
}

// Types 3 and 4 pick a row by rate, and at 96000, which has none, fall back to row 0 with the
// warning flag set. Type 2 takes row 0 at any rate listed here. Type 1 still records a row, but
// its headroom is 1 and it raises no warning even at 96000.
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
        // Set up for two channels, so the history must hold a full filter length for each of them.
        EXPECT_GE(d.errhist.size(), size_t(2 * shaperlen[c.row]));
        EXPECT_GE(d.histstride, shaperlen[c.row] + 8);
        EXPECT_EQ(d.fellback, c.warning) << c.dfrq << " " << c.dither;
        ditherfree(d);
        EXPECT_TRUE(d.noise.empty());
    }
    EXPECT_EQ(shapingwarning(96000),
              "Warning: ATH based noise shaping for destination frequency 96000Hz is not available, "
              "using triangular dither\n");
}

// The generator's sequence from its fixed start, computed independently as
// the top 15 bits of the 64-bit linear congruential state.
TEST(Dither, GeneratorDrawsFifteenBitsFromAFixedStart) {
    NoiseGenerator a;
    const int first[12] = {251, 17398, 4951, 27398, 28307, 25689, 1874, 11490, 15121, 3180, 20730, 31102};
    for (int want : first) EXPECT_EQ(a.draw(), want);
    // The extremes start at the opposite ends of the range, so the first draw replaces both unless
    // it is itself an end value.
    int lo = 32767, hi = 0;
    long sum = 0;
    for (int i = 0; i < 100000; ++i) {
        const int v = a.draw();
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 32767);
        lo = std::min(lo, v), hi = std::max(hi, v), sum += v;
    }
    // About three draws fall on each of the 32768 values, so reaching both ends is a property of
    // this fixed sequence; another start or multiplier could miss one without being wrong.
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 32767);
    // 16383.5 is the midpoint of 0 and 32767. The mean of 100000 uniform draws has a standard
    // error near 30, so 100 leaves a little over three of them.
    EXPECT_NEAR(double(sum) / 100000, 16383.5, 100);
}

// The variances follow from the shapes: a uniform of width amp has amp^2/12, the difference of two
// such uniforms twice that, and for p.d.f. 2 amp is itself the standard deviation.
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
        // The small factor allows for table entries being rounded to float.
        EXPECT_LE(mx, c.bound * (1 + 1e-6)) << c.pdf;
        // Guards against a table that is too quiet. For p.d.f. 0 the peak must pass 0.8 * 0.09 =
        // 0.072; for p.d.f. 2 the 3 * amp term is the smaller, giving 0.8 * 0.54 = 0.432, since a
        // long tail need not come near its bound.
        EXPECT_GT(mx, 0.8 * std::min(c.bound, 3 * c.amp)) << c.pdf;
        EXPECT_NEAR(mean, 0.0, 0.02 * c.amp) << c.pdf;
        EXPECT_NEAR(var, c.variance, 0.05 * c.variance) << c.pdf;
        // A second state must get the same table, so setup may not carry generator state over from
        // an earlier call.
        DitherState again;
        setup(again, 44100, 1, c.pdf, c.amp);
        EXPECT_EQ(again.noise, first) << "not repeatable, pdf " << c.pdf;
        EXPECT_EQ(again.noisepos, 0u);
    }
    DitherState silent;
    setup(silent, 44100, 1, 7, 1.0);  // an unknown p.d.f. leaves the table silent
    for (float v : silent.noise) ASSERT_EQ(v, 0.0f);
}

// The first noise values of each p.d.f. at amplitude 1, recorded: a change
// of the generator, the shuffle or a formula shows here.
TEST(Dither, NoiseTablesStartWithTheRecordedValues) {
    // Hexadecimal floats give each value exactly, so no tolerance is needed. The seventh number of
    // a row belongs to the last table entry, 65535, and not to entry 6.
    const float want[3][7] = {
        {-0x1.60c2c2p-6f, -0x1.6546cap-2f, 0x1.fb43f6p-6f, 0x1.d527aap-2f, 0x1.873b0ep-3f, -0x1.60f2c2p-4f,
         0x1.5afeb6p-2f},
        {0x1.4f3a9ep-2f, -0x1.b5736ap-2f, 0x1.1bda38p-2f, -0x1.977b2ep-2f, -0x1.20224p-4f, -0x1.7aeaf6p-2f,
         0x1.95b32cp-2f},
        {0x1.54201ap-1f, 0x1.dafe7ap-1f, 0x1.302f9p+0f, -0x1.477408p-2f, -0x1.503e76p+0f, 0x1.946792p-1f,
         -0x1.5ba456p+0f},
    };
    for (int pdf = 0; pdf < 3; ++pdf) {
        DitherState d;
        setup(d, 44100, 1, pdf, 1.0);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(d.noise[size_t(i)], want[pdf][i]) << "pdf " << pdf << " entry " << i;
        EXPECT_EQ(d.noise[65535], want[pdf][6]) << "pdf " << pdf << " last entry";
    }
}

TEST(Quantize, PlainDither) {
    DitherState d;
    setup(d, 44100, 1);
    auto& noise = d.noise;
    // The noise is added first and the sum rounded with halves away from zero: 100.25 + 0.25 =
    // 100.5 gives 101, and -2.25 - 0.25 = -2.5 gives -3. The peak is the unrounded sum over the
    // limit it passed, and stays 0 without clipping. The input -32768.4 would round to the limit
    // by itself; the noise takes it to -32768.6, which clips.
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
        // Rewinding makes quantize read the entry that the next line sets.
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
    // With the call before it this makes 65536 draws, so the next one reads entry 0 again and
    // gives 101. The entries between are zero and would give 100.
    for (int i = 1; i < 65536; ++i) quantize(d, 100.25, peak, 1, 0);
    EXPECT_EQ(quantize(d, 100.25, peak, 1, 0), 101);
    // The last count before the 32-bit wrap selects entry 65535, where 99.5 rounds to 100. The
    // count then becomes 0 and entry 0 follows, because 2^32 is a multiple of the table size.
    d.noisepos = 0xFFFFFFFFu;
    noise[65535] = -0.75f;
    EXPECT_EQ(quantize(d, 100.25, peak, 1, 0), 100);
    EXPECT_EQ(quantize(d, 100.25, peak, 1, 0), 101);
}

TEST(Quantize, FirstOrderShapingIsExact) {
    DitherState d;
    setup(d, 44100, 2, 0, 0.0, 2);  // row 0, zero noise
    double peak = 0;
    // With the single coefficient -1, the previous error (output minus the value rounded) is
    // subtracted from the input. 10.3 gives 10 with error -0.3; 10.6 gives 11 with error 0.4; 9.9
    // gives 10 with error 0.1; 10.2 gives 10.
    const int want[] = {10, 11, 10, 10};
    for (int w : want) {
        EXPECT_EQ(quantize(d, 10.3, peak, 2, 0), w);
        EXPECT_EQ(quantize(d, 0.0, peak, 2, 1), 0);  // the other channel has its own history
    }
    EXPECT_EQ(peak, 0.0);
    // Both channels draw from one noise position: four rounds of two calls.
    EXPECT_EQ(d.noisepos, 8u);
}

TEST(Quantize, ClippedErrorIsLimited) {
    DitherState d;
    setup(d, 44100, 2, 0, 0.0);
    double peak = 0;
    EXPECT_EQ(quantize(d, 32767 + 5.2, peak, 2, 0), 32767);
    EXPECT_DOUBLE_EQ(peak, (32767 + 5.2) / 32767);
    EXPECT_EQ(d.errhist[0], -1.0);  // not -5.2
    // The stored -1 times the coefficient -1 adds 1 to a silent input. An unlimited -5.2 would
    // have given 5 here.
    EXPECT_EQ(quantize(d, 0.0, peak, 2, 0), 1);
    // The previous call rounded exactly 1 and left no error, so this one starts clean: the sum is
    // -32771, and its error of 3 is limited to 1.
    EXPECT_EQ(quantize(d, -32768 - 3.0, peak, 2, 0), -32768);
    EXPECT_EQ(d.errhist[0], 1.0);
}

// Every shaping row: with zero noise and no clipping the output is the input
// plus a quantisation error E filtered by 1 + c0 z^-1 + c1 z^-2 + ..., with
// |E| <= 1/2.  E is recovered here from inputs and outputs alone, with the
// published coefficients of the row that each rate and type must choose.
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
        const std::vector<double>& c = rowcoefs[row];
        const int order = int(c.size());
        std::vector<double> e;
        double peak = 0;
        bool moved = false;
        for (int n = 0; n < 2000; ++n) {
            // The sine stays near 1000, far from the 16-bit limits, so the shaped error has room
            // and no clipping disturbs the recovery of E.
            const double x = 1000.0 * std::sin(n * 0.05) + 0.37;
            const int y = quantize(d, x, peak, r.dither, 0);
            double en = y - x;
            // Taking the filtered past errors out of y - x leaves the error of this sample alone.
            // Terms before the first sample are skipped, since the history starts at zero.
            for (int i = 0; i < order && n - 1 - i >= 0; ++i) en -= c[size_t(i)] * e[size_t(n - 1 - i)];
            e.push_back(en);
            ASSERT_LE(std::fabs(en), 0.5 + 1e-9) << "row " << row << " n " << n;
            // Plain rounding can't put y more than 0.5 from x, so one larger difference proves
            // that past errors were fed back.
            moved = moved || std::fabs(y - x) > 0.5;
        }
        EXPECT_TRUE(moved) << "row " << row << ": the shaping filter had no effect";
        EXPECT_EQ(peak, 0.0);
    }
}

TEST(Quantize, NoisyOutputIsBoundedRepeatableAndNotSilent) {
    std::vector<int> first;
    // Each pass builds its own state, so equal outputs show that the noise and the history both
    // start afresh.
    for (int pass = 0; pass < 2; ++pass) {
        DitherState d;
        setup(d, 44100, 3, 1, 0.9);
        double peak = 0;
        std::vector<int> out;
        for (int n = 0; n < 20000; ++n) out.push_back(quantize(d, 0.0, peak, 3, 0));
        int mx = 0, nonzero = 0;
        for (int v : out) mx = std::max(mx, std::abs(v)), nonzero += v != 0;
        // The input is silence, so any nonzero output comes from the noise and its shaping.
        EXPECT_GT(nonzero, 1000);
        // |E| <= 1/2 + amp, so the shaped error is at most (1/2 + amp)(1 + sum |c|).
        double bound = 1.0;
        // Type 3 at 44100 uses row 2. The bound starts at 1 for the current error; with the
        // coefficients it comes to about 56, which allows outputs up to about 78.
        for (double c : rowcoefs[2]) bound += std::fabs(c);
        EXPECT_LE(mx, (0.5 + 0.9) * bound);
        if (pass == 0)
            first = out;
        else
            EXPECT_EQ(out, first);
    }
}
