// The conversion job through the C API: pieces of any size give the frames
// of one call, the room asked for is always enough, and the words no other
// client can check (32-bit integers) against exact arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "testutil.h"
#include "varlo/varlo.h"

namespace {

struct Stream {
    std::vector<int16_t> out;
    bool allused = true;  // every call with room from varlo_output_room took all its input
};

// Converts in pieces: sizes and rooms drawn from gen, or one call when
// pieces is false; the end given with the last piece, or late in a call of
// its own.
Stream convert(varlo_converter* c, const std::vector<int16_t>& in, int nch, std::mt19937* gen, bool late) {
    Stream s;
    const size_t frames = in.size() / size_t(nch);
    size_t at = 0;
    bool endsaid = false;
    for (int calls = 0; calls < 100000; ++calls) {
        size_t piece = frames - at;
        if (gen && piece) piece = 1 + (*gen)() % std::min<size_t>(piece, 7000);
        const bool end = at + piece == frames && !(late && piece > 0);
        size_t room = varlo_output_room(c, piece);
        const bool scant = gen && (*gen)() % 5 == 0 && room > 1;
        if (scant) room /= 2;
        std::vector<int16_t> out(room * size_t(nch) + 1);
        size_t used = 0, made = 0;
        const varlo_status st =
            varlo_process(c, in.data() + at * size_t(nch), piece, &used, out.data(), room, &made, end);
        EXPECT_EQ(st, VARLO_OK) << varlo_error_text(c);
        if (st != VARLO_OK) break;
        if (!scant && used != piece) s.allused = false;
        s.out.insert(s.out.end(), out.begin(), out.begin() + ptrdiff_t(made * size_t(nch)));
        at += used;
        endsaid = endsaid || end;
        // Once the end is said and every frame given, a call that hands out
        // nothing (whatever its room) has drained the output.
        if (endsaid && made == 0 && at == frames) break;
    }
    return s;
}

// The same conversion fed in random pieces, with the end said at once or
// late, hands out the frames of one call, and as many as the length rule
// says: up, down and equal rates, standard and high profiles, with dither.
TEST(Api, PiecesGiveTheFramesOfOneCall) {
    struct Case {
        int sfrq, dfrq, nch;
        const char* profile;
        int dither;
    } cases[] = {
        {44100, 48000, 2, "standard", 3}, {96000, 44100, 1, "standard", 0}, {44100, 44100, 3, "standard", 3},
        {44100, 48000, 2, "high", 0},     {48000, 22050, 2, "high", 3},     {32000, 32000, 1, "high", 0},
        {8000, 11025, 1, "fast", 0},
    };
    std::mt19937 gen(11);
    for (const Case& k : cases) {
        const size_t frames = 30011;
        std::vector<int16_t> in(frames * size_t(k.nch));
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = int16_t(12000 * std::sin(0.01 * double(i)) + double(gen() % 2001) - 1000.0);
        varlo_options o;
        varlo_options_init(&o);
        o.profile = k.profile;
        o.input = o.output = VARLO_INT16;
        o.dither = k.dither;
        auto make = [&] {
            varlo_converter* c = nullptr;
            EXPECT_EQ(varlo_new(k.sfrq, k.dfrq, k.nch, &o, &c), VARLO_OK) << varlo_error_text(c);
            return c;
        };
        const std::string what = std::to_string(k.sfrq) + " -> " + std::to_string(k.dfrq) + " " + k.profile;
        varlo_converter* one = make();
        const Stream whole = convert(one, in, k.nch, nullptr, false);
        EXPECT_EQ(whole.out.size() / size_t(k.nch), varlo_output_length(one, frames)) << what;
        varlo_delete(one);
        for (bool late : {false, true}) {
            varlo_converter* c = make();
            const Stream pieces = convert(c, in, k.nch, &gen, late);
            EXPECT_TRUE(pieces.allused) << what;
            EXPECT_EQ(pieces.out, whole.out) << what << (late ? ", the end said late" : "");
            // After the drain nothing more is taken.
            size_t used = 0, made = 0;
            int16_t x[4] = {};
            EXPECT_EQ(varlo_process(c, x, 1, &used, x, 1, &made, 1), VARLO_E_STATE) << what;
            varlo_delete(c);
        }
    }
}

// 32-bit words: the float sample times 2147483647 in double, rounded halves
// away from zero, clipped, and the clipping measured as for shorter words.
TEST(Api, ThirtyTwoBitWordsAreExact) {
    const std::vector<float> in = {0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 1.5f, -2.0f, 3e-10f, -2.3283064e-10f, 0.999999f};
    varlo_options o;
    varlo_options_init(&o);
    o.input = VARLO_FLOAT32;
    o.output = VARLO_INT32;
    varlo_converter* c = nullptr;
    ASSERT_EQ(varlo_new(48000, 48000, 1, &o, &c), VARLO_OK) << varlo_error_text(c);
    std::vector<int32_t> out(in.size());
    size_t used = 0, made = 0;
    ASSERT_EQ(varlo_process(c, in.data(), in.size(), &used, out.data(), out.size(), &made, 1), VARLO_OK);
    ASSERT_EQ(made, in.size());
    double peak = 0.0;
    for (size_t i = 0; i < in.size(); ++i) {
        const double y = double(in[i]) * 2147483647.0;
        double r = y < 0 ? std::trunc(y - 0.5) : std::trunc(y + 0.5);
        if (r > 2147483647.0) peak = std::max(peak, r / 2147483647.0), r = 2147483647.0;
        if (r < -2147483648.0) peak = std::max(peak, r / -2147483648.0), r = -2147483648.0;
        EXPECT_EQ(out[i], int32_t(r)) << i;
    }
    EXPECT_GT(peak, 1.9);
    EXPECT_EQ(varlo_peak(c), peak);
    varlo_delete(c);
}

// A 24-bit file and its words given as 24-bit values in int32 give the
// command line's words: down, up and at the same rate, standard and high.
TEST(Api, TwentyFourBitInputReadsAsTheCommandLineReadsIt) {
    using namespace testutil;
    TempDir dir;
    const int nch = 2, rate = 96000;
    std::mt19937 gen(5);
    std::vector<int32_t> words(size_t(rate) * 3 / 10 * nch);
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = int32_t(4000000 * std::sin(0.003 * double(i))) + int32_t(gen() % 4001) - 2000;
    const std::string src = dir.path + "/s.wav", dst = dir.path + "/d.wav";
    writefile(src, makewav(nch, rate, 24, pcmwords(words, 24)));
    for (const char* profile : {"standard", "high"})
        for (int dfrq : {44100, 192000, 96000}) {
            const std::string what = std::string(profile) + " " + std::to_string(dfrq);
            const RunResult r = runvarlo({"--quiet", "--profile", profile, "--rate", std::to_string(dfrq), src, dst});
            ASSERT_EQ(r.status, 0) << r.err;
            const Bytes out = readfile(dst);
            const std::vector<int32_t> want = parsewords(Bytes(out.begin() + 44, out.end()), 24);
            varlo_options o;
            varlo_options_init(&o);
            o.profile = profile;
            o.input = o.output = VARLO_INT32;
            o.input_bits = o.bits = 24;
            varlo_converter* c = nullptr;
            ASSERT_EQ(varlo_new(rate, dfrq, nch, &o, &c), VARLO_OK) << varlo_error_text(c);
            const size_t frames = words.size() / nch;
            std::vector<int32_t> got(varlo_output_room(c, frames) * nch);
            size_t used = 0, made = 0, at = 0;
            ASSERT_EQ(varlo_process(c, words.data(), frames, &used, got.data(), got.size() / nch, &made, 1), VARLO_OK);
            at = made;
            do {
                got.resize(at * nch + varlo_output_room(c, 0) * nch);
                ASSERT_EQ(varlo_process(c, nullptr, 0, &used, got.data() + at * nch, got.size() / nch - at, &made, 1),
                          VARLO_OK);
                at += made;
            } while (made);
            got.resize(at * nch);
            EXPECT_EQ(got, want) << what;
            varlo_delete(c);
        }
}

}  // namespace
