// Whole runs of the varlo program on generated inputs, each output file
// compared by its SHA-256 with the one recorded when the table was written:
// any change to any output byte of any mode shows here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "base/cpu.h"
#include "sha256.h"
#include "testutil.h"

using namespace testutil;

// Checks the hash helper against published digests first, since each golden comparison below rests
// on it. The empty input must hash to a block of padding alone. The 56-byte string needs 56 + 1 +
// 8 = 65 bytes with its marker and length, one more than a 64-byte block holds.
TEST(Sha256, StandardVectors) {
    EXPECT_EQ(sha256hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 56 bytes: the padding does not fit and takes a second block.
    EXPECT_EQ(sha256hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Checks that update() gives the same digest however the input is cut. 1000000 is exactly 15625
// blocks of 64 bytes, so the data ends on a block boundary and the padding fills a block of its
// own.
TEST(Sha256, MillionAsInPiecesOfAnySize) {
    const std::string a(1000000, 'a');
    const char* want = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
    EXPECT_EQ(sha256hex(a), want);
    // Pieces that straddle block boundaries in every way.
    for (size_t piece : {1, 63, 64, 65, 997}) {
        // A new object for each piece size, so no buffered bytes or length carry over from the
        // round before.
        Sha256 s;
        // The last piece is cut to what is left: with 997 the loop makes 1003 full pieces and then
        // one of 9 bytes, and without std::min it would read past the end of the string.
        for (size_t at = 0; at < a.size(); at += piece)
            s.update(reinterpret_cast<const unsigned char*>(a.data()) + at, std::min(piece, a.size() - at));
        EXPECT_EQ(hexdigest(s.finish()), want) << "pieces of " << piece;
    }
}

namespace {

enum class Signal {
    Triangle,  // about -3 dBFS plus a little noise
    Square,    // full scale: the filters' overshoot goes past it
};

// One golden case: how to make the input, how to run the program on it, and the digest its output
// must have. Both parameterized suites below take their cases from this type.
struct Row {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, as GoogleTest demands.
    const char* name;
    // bits may be at most 32, because makesignal returns its samples as int32_t.
    int nch, rate, bits;  // the input file
    Signal signal;
    // varlo's options (--quiet is added); "@tmp" stands for a temporary file
    // name in the run's directory.
    std::vector<std::string> args;
    const char* sha256;  // of the whole output file
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the same namespace as Row. Without it a failing case would be shown as raw bytes.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name << " (" << row.nch << " ch, " << row.rate << " Hz, " << row.bits << " bits:";
    for (const auto& a : row.args) *os << ' ' << a;
    *os << ')';
}

// Integer arithmetic only, so the input is the same on every machine.  Each
// channel has its own frequency and phase, so that channels swapped or mixed
// up change the output.
std::vector<int32_t> makesignal(Signal signal, int nch, int rate, int bits, size_t frames) {
    // The largest positive sample: 127 for 8 bits, 32767 for 16, 2147483647 for 32. The shift is
    // done in 64 bits because 1 << 31 does not fit a 32-bit int.
    const int64_t fullscale = (int64_t(1) << (bits - 1)) - 1;
    std::vector<int32_t> w;
    w.reserve(frames * size_t(nch));
    // A phase counts one period as 2^32, so the wraparound of uint32_t is the return to the start
    // of the period and needs no code.
    std::vector<uint32_t> phase(static_cast<size_t>(nch)), step(static_cast<size_t>(nch));
    for (int c = 0; c < nch; ++c) {
        // Triangle channels run at 440, 550, 660 Hz and so on, square ones at 1000, 1250 Hz and so
        // on.
        const uint64_t freq = signal == Signal::Triangle ? 440 + 110 * uint64_t(c) : 1000 + 250 * uint64_t(c);
        // The phase advance per frame, rounded down: 440 Hz at 44100 Hz gives 42852281. The
        // frequency must stay below the rate for the quotient to fit 32 bits.
        step[size_t(c)] = uint32_t((freq << 32) / uint64_t(rate));
        // Each channel starts 37/256 of a period after the one before it.
        phase[size_t(c)] = uint32_t(c) * 0x25000000u;
    }
    // 23170 / 32768 is -3.01 dB.
    const int64_t amp = fullscale * 23170 / 32768;
    // About 1/128 of full scale: 255 for 16 bits. For 8 bits the shift gives 0, which std::max
    // raises to 1.
    const int64_t noiseamp = std::max<int64_t>(1, fullscale >> 7);
    // The fixed seed makes each call repeat the same noise. Changing it, or the constants of the
    // recurrence, changes the input and so the digest of every triangle row.
    uint32_t lcg = 12345;
    for (size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < nch; ++c) {
            // Widened to a signed 64-bit value because the falling half below goes negative, down
            // to -2^30 + 1.
            const int64_t p = phase[size_t(c)];
            int64_t v;
            if (signal == Signal::Square) {
                // The low half is -fullscale, so the wave is symmetric and the most negative code,
                // such as -32768, is not used.
                v = p < (int64_t(1) << 31) ? fullscale : -fullscale;
            } else {
                // -2^30 .. 2^30 and back over one period.
                const int64_t tri = p < (int64_t(1) << 31) ? p - (int64_t(1) << 30) : 3 * (int64_t(1) << 30) - p;
                // One generator serves all channels in turn, so each sample draws its own value
                // and the order of the two loops is part of the result.
                lcg = lcg * 1664525u + 1013904223u;
                // The upper 16 bits are used, as the low bits of such a generator repeat after
                // short periods. They are centred to -32768..32767 and scaled, for 16 bits to
                // -255..254. Division truncates toward zero on every compiler.
                const int64_t noise = (int64_t(lcg >> 16) - 32768) * noiseamp / 32768;
                // The product stays below 2^61, well inside int64_t. The sum cannot leave the
                // sample range: for 16 bits the triangle peaks at 23169 and the noise adds at most
                // 255 in magnitude.
                v = tri * amp / (int64_t(1) << 30) + noise;
            }
            w.push_back(int32_t(v));
            // Advanced after the sample is stored, so the first frame uses the starting phase.
            phase[size_t(c)] += step[size_t(c)];
        }
    }
    // Samples are interleaved, frames * nch in all, channel 0 first in each frame.
    return w;
}

using A = std::vector<std::string>;
// Short names that keep the table rows readable.
constexpr Signal tri = Signal::Triangle, square = Signal::Square;

const std::vector<Row> rows = {
    // Up, one pass.
    {"Up44100to48000Stereo16", 2, 44100, 16, tri, A{"--rate", "48000"},
     "e5ac49288909f98d53e0ecf4f638fd76f4c029d742808539f540512e890126a3"},
    {"Up44100to48000Stereo16Fast", 2, 44100, 16, tri, A{"--profile", "fast", "--rate", "48000"},
     "5985e97db16992e576012efc1cfe8514017c1075961fe69dbeea205a194c328d"},
    {"Up22050to44100Mono16", 1, 22050, 16, tri, A{"--rate", "44100"},
     "17656b33d2e076c731183d4c2edcb44fac87cbd7e4e9755e65a144d015c2bcae"},
    {"Up22050to44100Mono8Fast", 1, 22050, 8, tri, A{"--profile", "fast", "--rate", "44100"},
     "364c45da851f7cb47b3b0e95ac712e30da310481e9e8baca49031efd1b3c8244"},
    {"Up32000to48000Stereo24To16Dither3", 2, 32000, 24, tri, A{"--rate", "48000", "--bits", "16", "--dither", "3"},
     "ff227b92966488af68b7d6a346b728f44a9b2a8a06f9097d5f3a982b82a83cb4"},
    {"Up44100to96000Stereo16To24", 2, 44100, 16, tri, A{"--rate", "96000", "--bits", "24"},
     "5a9d06b03c6fb01ff2454c5e98aded76fdd9d454dba03316b7ffab238cd84fb0"},
    // 96000 Hz has no shaping filter of its own: first-order shaping instead.
    {"Up44100to96000Stereo24To16Dither3", 2, 44100, 24, tri, A{"--rate", "96000", "--bits", "16", "--dither", "3"},
     "15b1616c666de27d34b8e7284255a8dff00bca7c13033e52bb678c5341290c2c"},
    {"Up44100to48000Stereo16To8Dither3", 2, 44100, 16, tri, A{"--rate", "48000", "--bits", "8", "--dither", "3"},
     "d0be56140fb88f678274b8f5ef3916deb5336b4c33a96e6fd43e2cf63989cdb8"},
    {"Up44100to48000Stereo16AttMinus3Clips", 2, 44100, 16, tri, A{"--rate", "48000", "--att", "-3"},
     "245d4a8b8d171e11091c2be897d075a74626a8e3927fccf090c9fbcf0e39ab9d"},
    // The high profile: double precision, in time with the source.
    {"Up44100to48000Stereo24High", 2, 44100, 24, tri, A{"--profile", "high", "--rate", "48000"},
     "a776adbc0e256cce5322499179d20bfff8dea830a2c1650988464eb706078b02"},
    {"Up44100to96000Mono16To24High", 1, 44100, 16, tri, A{"--profile", "high", "--rate", "96000", "--bits", "24"},
     "5132e655723268f643d06be47ebefee9c51fb364d3d83a109167933dd9b6e74a"},
    {"Down96000to44100Stereo24To16Dither3High", 2, 96000, 24, tri,
     A{"--profile", "high", "--rate", "44100", "--bits", "16", "--dither", "3"},
     "91b45187b5a216679798fdea86c86f02c9a3bd086bfd4d90e0e6db598614ee64"},
    {"Down96000to48000Stereo32High", 2, 96000, 32, tri, A{"--profile", "high", "--rate", "48000"},
     "f67242060212cb74fe47d9f7e7a33ef5f049d924fe109bce3a9e74419b431073"},
    {"Down48000to44100Six24HighNormalize", 6, 48000, 24, tri, A{"--profile", "high", "--rate", "44100", "--normalize"},
     "7c5adb254d8c05bb239d6a723e95fbbf54403203db4eb4658f2a367530ec731c"},
    // Doubles written as computed, every bit of them pinned: a polyphase
    // stage of a few whole phases (3:2), and one whose coefficients are
    // interpolated between the rows of its table (rates that share no
    // factor).  tools/highcheck.py finds both within 205 dB of a direct
    // windowed-sinc model below 0.44 of the lower rate.
    {"Down48000to32000Stereo24To64fHigh", 2, 48000, 24, tri, A{"--profile", "high", "--rate", "32000", "--bits", "64f"},
     "b956d55c73111eb0b1105f889e89cb34d91ee83b9deacae4826dd8a42496d494"},
    {"Up44100to44101Stereo24To64fHigh", 2, 44100, 24, tri, A{"--profile", "high", "--rate", "44101", "--bits", "64f"},
     "1d031356bb010f5dbd4bbc1d136f8400bceb3e3251af15aa04937f33f417bf5c"},
    // Minimum phase, up and down.
    {"Up44100to48000Stereo24To64fHighMinimum", 2, 44100, 24, tri,
     A{"--profile", "high", "--phase", "minimum", "--rate", "48000", "--bits", "64f"},
     "69e2620b171606461e44d3cf10df4080f273f3d1fbe608d8e8bd4a9eac8bfa29"},
    {"Down96000to44100Stereo24HighMinimum", 2, 96000, 24, tri,
     A{"--profile", "high", "--phase", "minimum", "--rate", "44100"},
     "32322c548b2e97a0156241fb8f3140c560d0d3fc9d385cf017c7a0116b8b7471"},
    // Up, two passes.
    {"Up44100to48000Stereo16TwopassAttMinus3", 2, 44100, 16, tri, A{"--rate", "48000", "--att", "-3", "--twopass"},
     "1022d2f5ce064248d1174895d429efed66c4afefa95841173aab56b52a985436"},
    {"Up44100to48000Six24FastNormalize", 6, 44100, 24, tri,
     A{"--profile", "fast", "--rate", "48000", "--normalize"},
     "203bb0999e414aa0fa838fae9a45b8df913a3a049ac6f078a86b8d6f13b8cc78"},
    // Down, one pass.
    {"Down48000to44100Stereo24To16Dither", 2, 48000, 24, tri, A{"--rate", "44100", "--bits", "16", "--dither"},
     "8b307bc8484d909d2fef38ab5b343892886ccefd959485cf94cc5e6b8bfcaa51"},
    {"Down48000to44100Stereo16Fast", 2, 48000, 16, tri, A{"--profile", "fast", "--rate", "44100"},
     "2ea5896f8a2adc1745bf05683c74be78e1bf589da35499f23a76449b8d026b23"},
    {"Down96000to44100Stereo24To16Dither4Pdf1", 2, 96000, 24, tri,
     A{"--rate", "44100", "--bits", "16", "--dither", "4", "--pdf", "1"},
     "b3bef51e9932925437b77dd8a00d479c5733caac76f4ab974ecc5372920eb107"},
    {"Down96000to48000Stereo32", 2, 96000, 32, tri, A{"--rate", "48000"},
     "5f8c1a29a695f8901856e0082a80ac5e668db8fae2bffa2d18133b6f56c55f8f"},
    {"Down48000to32000Mono16Dither2Pdf2Amp", 1, 48000, 16, tri, A{"--rate", "32000", "--dither", "2", "--pdf", "2", "0.5"},
     "26b618ab1ca8a1927b73aa0c49e9863bdb824ced5278dfe68f735640d9f305dd"},
    {"Down48000to44100Stereo24Att6", 2, 48000, 24, tri, A{"--rate", "44100", "--att", "6"},
     "eadeffcdb3822047c01416728fabe9607505a478315c3a6f65aacf93474881bc"},
    {"Down48000to44100Mono8", 1, 48000, 8, tri, A{"--rate", "44100"},
     "ebd6b723afa3114944bd0be58d3df99d25143bb17c3deaf046494059d36cbdc9"},
    {"Down48000to44100Stereo16SquareClips", 2, 48000, 16, square, A{"--rate", "44100"},
     "4da67860aabe7faf0e8f31c539f222ff06f6d612acc2b9ae5c67852f8310a629"},
    // Down, two passes.
    {"Down48000to44100Stereo16SquareTwopass", 2, 48000, 16, square, A{"--rate", "44100", "--twopass"},
     "f8e67c80924f3b7cc28af0fbc2a50c4c71b010f31bf0a3192d67459d0aab3d2e"},
    {"Down96000to48000Six24TwopassTmpfile", 6, 96000, 24, tri, A{"--rate", "48000", "--twopass", "--tmpfile", "@tmp"},
     "03f6e0d9d483a350b45dd407a7715167b1bf577052b4135a84b4f1fd4e6ecb0f"},
    {"Down48000to32000Stereo16FastNormalizeAtt", 2, 48000, 16, tri,
     A{"--profile", "fast", "--rate", "32000", "--normalize", "--att", "1.5"},
     "43a3fe0cef77b1e4207d8f5c7fb3c510a6b5519b3571af7c2aed3b67bfaf9744"},
    // Same rate, one pass.
    {"Same44100Stereo16", 2, 44100, 16, tri, A{},
     "1375b5d423e7353c5ea33d8e02618ad78db21502c2bee5eed5791307b9f99247"},
    {"Same44100Six8", 6, 44100, 8, tri, A{},
     "ab499e6ae8cd37797a552b1d99e9762fcf67c700074d692bc3f067bd6b10c6f8"},
    {"Same44100Stereo24To16Dither0", 2, 44100, 24, tri, A{"--bits", "16", "--dither", "0"},
     "e8596e2d74f8a0f4ae5a2e0ed5a7d97ce6b2d49abee4a342a0efb0db7a299cd1"},
    {"Same44100Stereo24To16Dither1Pdf0", 2, 44100, 24, tri, A{"--bits", "16", "--dither", "1", "--pdf", "0"},
     "d417bd94d23332a022330eed76a68213bae1a872176a6f348378257dc0be75be"},
    {"Same48000Stereo24To16Dither3Pdf0Amp", 2, 48000, 24, tri, A{"--bits", "16", "--dither", "3", "--pdf", "0", "1.0"},
     "97fac9237659fec74314218c141377ffa7b4aa27ffc400392c48dbc83c73e286"},
    {"Same44100Mono16To8Dither", 1, 44100, 16, tri, A{"--bits", "8", "--dither"},
     "3c490b95bc94e32572ed939dbbc2f0f25bc41ace40e76ba284c9407b4ac0b678"},
    {"Same22050Stereo16To8Dither4Pdf2", 2, 22050, 16, tri, A{"--bits", "8", "--dither", "4", "--pdf", "2"},
     "4b14528650d8101f3370b1241a15ab0cbd75d68e3cbdb5c7e1e0d4f54a94310f"},
    {"Same48000Stereo32To24Dither2Pdf1Amp", 2, 48000, 32, tri, A{"--dither", "2", "--pdf", "1", "0.6"},
     "9824b0854b40e2e8cc86cb828ed09a8c150d9c6b54ded9dccde72d6e8d1e0bb5"},
    // The default amplitude (0.18 step, rectangular) never moves an integer
    // sample; the triangular p.d.f.'s 0.9 does.
    {"Same44100Stereo16Dither1Pdf1", 2, 44100, 16, tri, A{"--dither", "1", "--pdf", "1"},
     "611b11f7e9a9752b68cf7b178737955b9ea688656e7ac6f06803e62aa3583893"},
    {"Same44100Stereo16SquareAttMinus2Clips", 2, 44100, 16, square, A{"--att", "-2"},
     "f43b9fa11bfdd95506ba5db445a5a9a2ea10b0b6f7739c8a08db42cf2ba376ce"},
    // Same rate, two passes.
    {"Same44100Stereo16TwopassAttMinus3", 2, 44100, 16, tri, A{"--att", "-3", "--twopass"},
     "434f799463f95498c34764e9ac426bde8bc7a98da7197411eebb60ef71aee39b"},
    {"Same32000Stereo24SquareNormalizeTo16Dither", 2, 32000, 24, square, A{"--normalize", "--bits", "16", "--dither"},
     "fe6dc302de90f221ae95e58c8526ecd7249fe830530447685e185d09a87a9a91"},
};

class Golden : public testing::TestWithParam<Row> {};

// The row's input as in.wav in td: 0.3 s, long enough that the signal is
// more than the filters' flush.
void writeinput(const Row& row, const TempDir& td) {
    // The multiplication comes first to keep the integer division exact: 22050 * 3 / 10 is 6615
    // frames.
    const size_t frames = size_t(row.rate) * 3 / 10;
    const auto words = makesignal(row.signal, row.nch, row.rate, row.bits, frames);
    writefile(td.file("in.wav"), makewav(row.nch, row.rate, row.bits, pcmwords(words, row.bits)));
}

// Runs the program once per row with neither a thread count nor an instruction set given, then
// compares the digest of the whole output file, header included.
TEST_P(Golden, OutputBytes) {
    const Row& row = GetParam();
    TempDir td;
    writeinput(row, td);

    A args = {"--quiet"};
    // Only an argument that is exactly "@tmp" is replaced; the others pass through unchanged and
    // in order.
    for (const auto& a : row.args) args.push_back(a == "@tmp" ? td.file("pass.tmp") : a);
    // The paths come last, input before output. Some rows end in an option with an optional value,
    // such as a bare "--dither", so the program has to tell a path from that value.
    args.push_back(td.file("in.wav"));
    args.push_back(td.file("out.wav"));
    const RunResult r = runvarlo(args);
    // Stops here on failure, since there may be no output file to read, and shows the program's
    // own error text.
    ASSERT_EQ(r.status, 0) << row.name << ": " << r.err;
    // Matters for the row that passes "@tmp". It does not stop the test, so a leftover file and
    // changed bytes are both reported in one run.
    EXPECT_FALSE(std::filesystem::exists(td.file("pass.tmp"))) << row.name << ": temporary file left behind";

    const Bytes out = readfile(td.file("out.wav"));
    const std::string got = sha256hex(out);
    // Written as a plain condition so that the message can put both digests one above the other.
    // The byte count helps tell a changed length from changed samples.
    EXPECT_TRUE(got == row.sha256) << row.name << ": output bytes changed\n  expected SHA-256 " << row.sha256
                                   << "\n       got SHA-256 " << got << " (" << out.size() << " bytes)";
}

// The rate converters split their work among threads and pick their
// kernels by the processor: every thread count and every instruction set
// this machine runs must give the bytes above.
class GoldenPaths : public testing::TestWithParam<Row> {};

// Picks the rows that pass "--rate"; the same-rate rows are left to Golden alone.
std::vector<Row> raterows() {
    std::vector<Row> r;
    for (const Row& row : rows)
        if (std::find(row.args.begin(), row.args.end(), "--rate") != row.args.end()) r.push_back(row);
    return r;
}

// Runs each row three times per instruction set, so six times where avx2 is usable. Each run is
// held to the recorded digest, not to another run, so a failure names the combination that
// differs.
TEST_P(GoldenPaths, SameBytesOnEveryKernelPathAndThreadCount) {
    const Row& row = GetParam();
    TempDir td;
    writeinput(row, td);
    std::vector<std::string> isas = {"base"};
    // On a machine without avx2 the test still passes, but covers only the base kernels.
    if (varlo::isausable(varlo::Isa::avx2)) isas.push_back("avx2");
    for (const std::string& isa : isas)
        for (const char* threads : {"1", "2", "8"}) {
            // The thread count goes before the row's own options, so it cannot be taken for the
            // value of a trailing one.
            A args = {"--quiet", "--threads", threads};
            for (const auto& a : row.args) args.push_back(a == "@tmp" ? td.file("pass.tmp") : a);
            args.push_back(td.file("in.wav"));
            args.push_back(td.file("out.wav"));
            // The instruction set is chosen through an environment setting, for example
            // VARLO_ISA=avx2, not through an option.
            const RunResult r = runvarlo(args, "VARLO_ISA=" + isa);
            // All combinations write the same out.wav, so going on after a failed run could hash
            // the file of an earlier one.
            ASSERT_EQ(r.status, 0) << row.name << ": " << r.err;
            // A mismatch lets the loops go on, which shows whether one path or all of them differ.
            EXPECT_EQ(sha256hex(readfile(td.file("out.wav"))), row.sha256)
                << row.name << " with VARLO_ISA=" << isa << " --threads " << threads;
        }
}

// The generator names each case after its row instead of its index, as in
// Runs/Golden.OutputBytes/Same44100Stereo16, so a filter keeps working when rows are added or
// moved.
INSTANTIATE_TEST_SUITE_P(Runs, Golden, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The row names repeat those of the suite above, which is allowed because the suite name differs.
INSTANTIATE_TEST_SUITE_P(Runs, GoldenPaths, testing::ValuesIn(raterows()),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
