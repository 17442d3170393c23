// The varlo program run on small files written here: exact output bytes,
// standard output, standard error and exit status.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

#include "testutil.h"

using namespace testutil;

namespace {

// Runs the varlo program on small WAV files and compares what it leaves behind: exit status, both
// output streams and the bytes of the result. A test builds its input from words with pcmwords and
// makewav, writes it into its own TempDir, starts the program through runvarlo or runshell, then
// takes the result apart with parse and parsewords. The tests share no files, so they can run in
// any order. Expected samples are mostly worked out by hand from the decibel gain or taken from a
// second run; the last two tests use sox and emulated single-precision arithmetic as independent
// references.
const char* banner = "Korvane sampling rate converter version 1.30\n\n";

// Output header fields and data of a file varlo wrote.
struct Parsed {
    int nch = 0, rate = 0, bits = 0;
    // In a file with the plain 44-byte header riffsize is datasize + 36, the header bytes after
    // the first eight: 400 bytes of data give 436.
    uint32_t riffsize = 0, datasize = 0;
    Bytes data;
};

// Reads the header at fixed offsets, so it fits only files whose 16-byte fmt chunk is followed
// directly by data; no chunk tag is looked at. A file under 44 bytes yields all zeros and no data,
// which looks like an empty conversion, so a test that expects no samples has to check the file
// size first. The data runs to the end of the file whatever datasize says, and the two must be
// checked separately.
Parsed parse(const Bytes& f) {
    Parsed p;
    if (f.size() < 44) return p;
    // Little-endian read of n bytes at o: 0x44 0xAC gives 0xAC44 = 44100. The cast comes before
    // the shift because a byte of 0x80 or more shifted by 24 would overflow an int. The size check
    // above covers the furthest read, bytes 40 to 43.
    auto le = [&](size_t o, int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v |= uint32_t(f[o + size_t(i)]) << (8 * i);
        return v;
    };
    p.riffsize = le(4, 4);
    p.nch = int(le(22, 2));
    p.rate = int(le(24, 4));
    p.bits = int(le(34, 2));
    p.datasize = le(40, 4);
    p.data.assign(f.begin() + 44, f.end());
    return p;
}

// The fixed seed makes a failure repeatable. The range takes in both ends, -32768 to 32767 for 16
// bits, so the asymmetric negative limit can occur too. bits must stay below 32, since 1 << 31
// does not fit an int.
std::vector<int32_t> randomwords(size_t n, int bits, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int32_t> d(-(1 << (bits - 1)), (1 << (bits - 1)) - 1);
    std::vector<int32_t> w(n);
    for (auto& x : w) x = d(gen);
    return w;
}

// Interleaved words, frames * nch of them. Channel c is shifted by c radians, so swapped or mixed
// channels would change the data. Amplitude 1 corresponds to 2^(bits-1) - 1, for example 32767 at
// 16 bits.
std::vector<int32_t> sine(size_t frames, int nch, double amp, int bits) {
    std::vector<int32_t> w;
    const double fs = std::ldexp(1.0, bits - 1) - 1;
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < nch; ++c) w.push_back(int32_t(std::lround(amp * fs * std::sin(0.01 * double(i) + c))));
    return w;
}

}  // namespace

TEST(EndToEnd, SameWordLengthIsBitExact) {
    TempDir td;
    for (int bits : {8, 16, 24}) {
        const auto words = randomwords(3000, bits, unsigned(bits));
        // A LIST chunk between fmt and data must be skipped.
        Bytes wav = makewav(2, 44100, bits, pcmwords(words, bits));
        Bytes list = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c'};
        // Offset 36 is the end of the fmt chunk: 12 bytes of RIFF header, 8 of chunk header and 16
        // of format fields.
        wav.insert(wav.begin() + 36, list.begin(), list.end());
        writefile(td.file("in.wav"), wav);
        RunResult r = runvarlo({"--quiet", "--bits", std::to_string(bits), td.file("in.wav"), td.file("out.wav")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        const Bytes out = readfile(td.file("out.wav"));
        // The whole file is compared, so the header must be the plain 44 bytes and the LIST chunk
        // must not be carried over.
        EXPECT_EQ(out, makewav(2, 44100, bits, pcmwords(words, bits))) << bits;
    }
}

TEST(EndToEnd, SummaryAndProgressOnStandardOutput) {
    TempDir td;
    writefile(td.file("in.wav"), makewav(2, 48000, 24, pcmwords(sine(100, 2, 0.5, 24), 24)));
    // --dither is followed directly by another option, so the dither line of the summary shows the
    // type, distribution and amplitude used when none are given.
    RunResult r = runvarlo({"--bits", "16", "--dither", "--att", "1.5", td.file("in.wav"), td.file("out.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    // 100 stereo frames of 3-byte samples are 600 bytes, and 100 / 48000 is 0.00208333 seconds.
    const std::string summary = std::string(banner) +
                                "frequency : 48000 -> 48000\n"
                                "attenuation : 1.5dB\n"
                                "bits per sample : 24 -> 16\n"
                                "nchannels : 2\n"
                                "length : 600 bytes, 0.00208333 secs\n"
                                "dither type : ATH based noise shaping, rectangular p.d.f, amp = 0.18\n"
                                "\n";
    // The clock has whole seconds: a run that straddles a second boundary
    // also shows the ETA.
    EXPECT_TRUE(r.out == summary + " 100% processed\r\n" || r.out == summary + " 100% processed, ETA =   0sec\r\n")
        << r.out;
    EXPECT_EQ(r.err, "");
    const Parsed p = parse(readfile(td.file("out.wav")));
    EXPECT_EQ(p.bits, 16);
    // 100 frames * 2 channels * 2 bytes.
    EXPECT_EQ(p.datasize, 400u);
    EXPECT_EQ(p.riffsize, 436u);
}

// A stream of unknown length from a pipe: the progress line tells the audio
// time done (no percentage can be known), then the final 100 %.
TEST(EndToEnd, ProgressOfAStreamOfUnknownLength) {
    TempDir td;
    Bytes wav = makewav(2, 48000, 16, pcmwords(sine(48000 * 6, 2, 0.5, 16), 16));
    // Sets the data length field to 0xFFFFFFFF, the mark of a stream whose length was not known
    // when its header was written.
    std::fill_n(wav.begin() + 40, 4, 0xFF);
    writefile(td.file("in.wav"), wav);
    // One run keeps the rate and the other resamples, so the progress line is checked with and
    // without a rate change.
    for (const char* rate : {"48000", "44100"}) {
        const RunResult r =
            runshell("cat '" + td.file("in.wav") + "' | '" VARLO_BINARY "' --rate " + rate + " - '" + td.file("out.wav") + "'");
        ASSERT_EQ(r.status, 0) << r.err;
        const size_t line = r.out.find("length : unknown\n");
        ASSERT_NE(line, std::string::npos) << r.out;
        // The summary ends with an empty line. The search starts at the length line because the
        // banner ends with an empty line as well and would match first.
        const std::string progress = r.out.substr(r.out.find("\n\n", line) + 2);
        EXPECT_NE(progress.find(" sec of audio processed\r"), std::string::npos) << rate << ": " << progress;
        // The percent sign is the character at index 4 of " 100% processed". If the first percent
        // sign is that of the last such text, no percentage was shown earlier.
        EXPECT_EQ(progress.find("%"), progress.rfind(" 100% processed") + 4) << rate << ": " << progress;
        if (std::string(rate) == "48000") {
            EXPECT_EQ(progress.find(" 2.7 sec of audio processed\r"), 0u) << progress;
        }
    }
}

TEST(EndToEnd, ClippingIsReportedInOnePassOnly) {
    TempDir td;
    // An attenuation of -6.0206 dB is a gain of 2: 20000 becomes 40000 and is held at 32767,
    // -20000 is held at -32768, and 100 becomes 200.
    writefile(td.file("in.wav"), makewav(1, 44100, 16, pcmwords({20000, -20000, 100}, 16)));
    RunResult r = runvarlo({"--att", "-6.0206", td.file("in.wav"), td.file("out.wav")});
    ASSERT_EQ(r.status, 0);
    // The overshoot is given in dB: 40000 / 32767 is 1.2207, or 1.73 dB. The text is cut after one
    // decimal so that further digits don't matter.
    EXPECT_NE(r.out.find("clipping detected : 1.7"), std::string::npos) << r.out;
    EXPECT_EQ(parsewords(parse(readfile(td.file("out.wav"))).data, 16), (std::vector<int32_t>{32767, -32768, 200}));
    r = runvarlo({"--twopass", "--att", "-6.0206", td.file("in.wav"), td.file("out2.wav")});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("clipping"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Pass 1\n"), std::string::npos);
    EXPECT_NE(r.out.find("\nPass 2\n"), std::string::npos);
}

// Without clipping, pass 2 of "--twopass" multiplies by full scale exactly as
// one pass does, so both give the same bytes.
TEST(EndToEnd, TwoPassBelowTheLimitEqualsOnePass) {
    TempDir td;
    for (int bits : {8, 16, 24}) {
        // 0.7 of full scale lowered by 2 dB peaks near 0.56, well clear of the limit at each
        // output word length.
        writefile(td.file("in.wav"), makewav(2, 32000, 24, pcmwords(sine(5000, 2, 0.7, 24), 24)));
        const std::string b = std::to_string(bits);
        RunResult one = runvarlo({"--quiet", "--bits", b, "--att", "2", td.file("in.wav"), td.file("one.wav")});
        RunResult two = runvarlo({"--quiet", "--twopass", "--bits", b, "--att", "2", td.file("in.wav"), td.file("two.wav")});
        ASSERT_EQ(one.status, 0);
        ASSERT_EQ(two.status, 0);
        EXPECT_EQ(readfile(td.file("one.wav")), readfile(td.file("two.wav"))) << bits;
    }
}

TEST(EndToEnd, NormalizeBringsThePeakToTheLevel) {
    TempDir td;
    // The peak is 3000, so the gain is 32767 / 3000 = 10.922: 1000 gives 10922.3, 2000 gives
    // 21844.7 and rounds up, and -3000 lands on -32767, not -32768, because full scale is the
    // positive limit.
    writefile(td.file("in.wav"), makewav(1, 44100, 16, pcmwords({1000, -3000, 2000, 0}, 16)));
    RunResult r = runvarlo({"--normalize", td.file("in.wav"), td.file("out.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto w = parsewords(parse(readfile(td.file("out.wav"))).data, 16);
    EXPECT_EQ(w, (std::vector<int32_t>{10922, -32767, 21845, 0}));
    // 3000 / 32767 is -20.77 dB; the leading newline ties the match to the start of a line.
    EXPECT_NE(r.out.find("\npeak : -20.7"), std::string::npos) << r.out;
    // 3 dB below full scale; 8-bit output is offset binary.
    r = runvarlo({"--quiet", "--normalize", "--att", "3", "--bits", "8", td.file("in.wav"), td.file("o8.wav")});
    ASSERT_EQ(r.status, 0);
    const auto b = parse(readfile(td.file("o8.wav"))).data;
    const double m = std::pow(10.0, -3 / 20.0) * 127;  // about 89.9
    // With m near 89.9 the four bytes are 158, 38, 188 and 128; 128 is the zero of offset binary.
    EXPECT_EQ(b, (Bytes{uint8_t(128 + std::lround(m / 3)), uint8_t(128 - std::lround(m)),
                        uint8_t(128 + std::lround(2 * m / 3)), 128}));
}

// A peak of zero has no finite level in dB and no finite reciprocal to scale by. The run must
// still succeed, and the samples must come out as zeros instead of the result of zero times
// infinity.
TEST(EndToEnd, SilenceStaysSilentWhenNormalized) {
    TempDir td;
    writefile(td.file("in.wav"), makewav(2, 44100, 16, Bytes(400, 0)));
    RunResult r = runvarlo({"--normalize", td.file("in.wav"), td.file("out.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("peak : -infdB"), std::string::npos) << r.out;
    EXPECT_EQ(parse(readfile(td.file("out.wav"))).data, Bytes(400, 0));
}

TEST(EndToEnd, TwoPassClipsInsteadOfWrapping) {
    TempDir td;
    writefile(td.file("in.wav"), makewav(1, 44100, 16, pcmwords({30000, -30000, 10}, 16)));
    // --twopass with a negative attenuation leaves values beyond the range.
    RunResult r = runvarlo({"--quiet", "--twopass", "--att", "-6", td.file("in.wav"), td.file("out.wav")});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(parsewords(parse(readfile(td.file("out.wav"))).data, 16), (std::vector<int32_t>{32767, -32768, 20}));
}

TEST(EndToEnd, EmptyDataChunk) {
    TempDir td;
    writefile(td.file("in.wav"), makewav(2, 44100, 16, {}));
    // --twopass has to cope with a peak search over no samples; --quiet takes the one-pass route.
    for (const char* mode : {"--twopass", "--quiet"}) {
        RunResult r = runvarlo({mode, td.file("in.wav"), td.file("out.wav")});
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes out = readfile(td.file("out.wav"));
        // Checked before parse is used, since parse would also report a datasize of 0 for a
        // truncated file.
        ASSERT_EQ(out.size(), 44u);
        EXPECT_EQ(parse(out).riffsize, 36u);
        EXPECT_EQ(parse(out).datasize, 0u);
    }
}

TEST(EndToEnd, NamedTemporaryFileIsRemoved) {
    TempDir td;
    writefile(td.file("in.wav"), makewav(1, 44100, 16, pcmwords({1, 2, 3}, 16)));
    RunResult r = runvarlo({"--quiet", "--twopass", "--tmpfile", td.file("t.raw"), td.file("in.wav"), td.file("out.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(std::filesystem::exists(td.file("t.raw")));
    EXPECT_EQ(parsewords(parse(readfile(td.file("out.wav"))).data, 16), (std::vector<int32_t>{1, 2, 3}));
    // Without two-pass mode the name is not used at all.
    r = runvarlo({"--quiet", "--tmpfile", td.file("in.wav"), td.file("in.wav"), td.file("o2.wav")});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(EndToEnd, DitherIsRepeatableBoundedAndAudible) {
    TempDir td;
    writefile(td.file("in.wav"), makewav(2, 44100, 24, pcmwords(sine(20000, 2, 0.25, 24), 24)));
    // The undithered conversion is the reference from which the dithered words are measured.
    RunResult plain = runvarlo({"--quiet", "--bits", "16", td.file("in.wav"), td.file("plain.wav")});
    ASSERT_EQ(plain.status, 0);
    const auto ref = parsewords(parse(readfile(td.file("plain.wav"))).data, 16);
    for (const char* type : {"1", "2", "3", "4"}) {
        for (const char* pdf : {"0", "1", "2"}) {
            std::vector<int32_t> first;
            for (int run = 0; run < 2; ++run) {
                const std::string out = td.file("d" + std::to_string(run) + ".wav");
                RunResult r = runvarlo({"--quiet", "--bits", "16", "--dither", type, "--pdf", pdf, "0.5",
                                        td.file("in.wav"), out});
                ASSERT_EQ(r.status, 0) << r.err;
                const auto w = parsewords(parse(readfile(out)).data, 16);
                ASSERT_EQ(w.size(), ref.size());
                // The first run only supplies the words to compare with. The checks below happen
                // once per combination, on the second run.
                if (run == 0) {
                    first = w;
                    continue;
                }
                EXPECT_EQ(w, first) << "type " << type << " pdf " << pdf;
                int maxdiff = 0, changed = 0;
                for (size_t i = 0; i < w.size(); ++i) {
                    maxdiff = std::max(maxdiff, std::abs(w[i] - ref[i]));
                    changed += w[i] != ref[i];
                }
                // More than a tenth of the 40000 words must differ from the plain conversion;
                // otherwise a dither option that was accepted but ignored would pass.
                EXPECT_GT(changed, int(w.size() / 10)) << "type " << type << " pdf " << pdf;
                // Plain dither moves a sample by at most one step more than the
                // noise peak; the shapers of 44100 Hz by up to a few dozen.
                EXPECT_LE(maxdiff, std::string(type) == "1" ? 4 : 100) << "type " << type << " pdf " << pdf;
            }
        }
    }
}

TEST(EndToEnd, DataLengthBeyondTheFileConvertsWhatIsThere) {
    TempDir td;
    const auto words = randomwords(1001, 16, 5);
    Bytes wav = makewav(1, 44100, 16, pcmwords(words, 16));
    wav[40] = wav[41] = wav[42] = wav[43] = 0xFF;  // streamed WAV: unknown length
    writefile(td.file("in.wav"), wav);
    RunResult r = runvarlo({td.file("in.wav"), td.file("out.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The file gives the length its header does not.
    EXPECT_NE(r.out.find("length : 2002 bytes, 0.0226984 secs\n"), std::string::npos) << r.out;
    EXPECT_EQ(parsewords(parse(readfile(td.file("out.wav"))).data, 16), words);
    // A length of 2 GiB or more is a count of bytes, not a negative number.
    wav[40] = wav[41] = wav[42] = 0;
    wav[43] = 0x80;
    writefile(td.file("in.wav"), wav);
    r = runvarlo({td.file("in.wav"), td.file("out.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("length : 2147483648 bytes, 24347.9 secs\n"), std::string::npos) << r.out;
    // A 32-bit stereo variant: frames times channels leaves 32 bits.
    Bytes wav32 = makewav(2, 8000, 32, pcmwords(randomwords(64, 16, 6), 32));
    wav32[40] = wav32[41] = wav32[42] = wav32[43] = 0xFF;
    writefile(td.file("in32.wav"), wav32);
    r = runvarlo({"--quiet", "--bits", "16", td.file("in32.wav"), td.file("out32.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parse(readfile(td.file("out32.wav"))).data.size(), 64u * 2);
}

TEST(EndToEnd, RefusedRunsCreateNoOutput) {
    TempDir td;
    writefile(td.file("in.wav"), makewav(1, 44100, 16, pcmwords({1, 2}, 16)));
    struct Case {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"--rate", "abc"}, "Error: --rate takes a whole number of Hz"},
        {{"--rate", "-5"}, "Error: --rate takes a whole number of Hz"},
        {{"--rate", "3500"},
         "Resampling from 44100Hz to 3500Hz is not supported.\n3500/gcd(44100,3500)=5 must be divided by 2 or 3.\n"},
        {{"--rate", "63000"},
         "Resampling from 44100Hz to 63000Hz is not supported.\n44100/gcd(44100,63000)=7 must be divided by 2 or 3.\n"},
    };
    for (const Case& c : cases) {
        auto args = c.args;
        args.push_back(td.file("in.wav"));
        args.push_back(td.file("out.wav"));
        RunResult r = runvarlo(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(td.file("out.wav"))) << c.args[1];
    }
    // A refused ratio leaves an existing destination as it was.
    writefile(td.file("keep.wav"), {1, 2, 3});
    RunResult r = runvarlo({"--quiet", "--rate", "3500", td.file("in.wav"), td.file("keep.wav")});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(readfile(td.file("keep.wav")), Bytes({1, 2, 3}));
    r = runvarlo({"--rate", "-1", "--quiet", td.file("in.wav"), td.file("out.wav")});
    EXPECT_EQ(r.status, 0);  // -1 means the source rate
    r = runvarlo({td.file("missing.wav"), td.file("x.wav")});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "cannot open input file.\nvarlo: " + td.file("missing.wav") + ": No such file or directory\n");
    // A directory is no source to look into either (Reliability tests it
    // converted).
    r = runvarlo({"--info", td.path});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "cannot open input file.\nvarlo: " + td.path + ": Is a directory\n");
    r = runvarlo({"--quiet", td.file("in.wav"), td.file("nodir/x.wav")});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "cannot open output file.\nvarlo: " + td.file("nodir/x.wav") + ": No such file or directory\n");
    r = runvarlo({"--quiet", "--twopass", "--tmpfile", td.file("nodir/t"), td.file("in.wav"), td.file("x.wav")});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "cannot open temporary file.\nvarlo: " + td.file("nodir/t") + ": No such file or directory\n");
}

TEST(EndToEnd, NeverOverwritesTheSource) {
    TempDir td;
    const Bytes wav = makewav(1, 44100, 16, pcmwords({1, 2, 3, 4}, 16));
    writefile(td.file("in.wav"), wav);
    // A hard link and a symbolic link give the source further names, so comparing path strings
    // would not be enough to recognise it.
    ASSERT_EQ(::link(td.file("in.wav").c_str(), td.file("hard.wav").c_str()), 0);
    ASSERT_EQ(::symlink(td.file("in.wav").c_str(), td.file("soft.wav").c_str()), 0);
    const std::string dotted = td.path + "/./in.wav";
    struct Case {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{td.file("in.wav"), td.file("in.wav")}, "is the source file"},
        {{td.file("in.wav"), dotted}, "is the source file"},
        {{td.file("in.wav"), td.file("hard.wav")}, "is the source file"},
        {{td.file("soft.wav"), td.file("in.wav")}, "is the source file"},
        {{"--twopass", "--tmpfile", td.file("hard.wav"), td.file("in.wav"), td.file("out.wav")}, "is the source file"},
        {{"--normalize", "--tmpfile", td.file("out.wav"), td.file("in.wav"), td.path + "/./out.wav"},
         "is the destination file"},
    };
    for (const Case& c : cases) {
        RunResult r = runvarlo(c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // Compared after each case, since a run that truncated the source and then failed would
        // also exit with 255.
        EXPECT_EQ(readfile(td.file("in.wav")), wav);
        EXPECT_FALSE(std::filesystem::exists(td.file("out.wav")));
    }
}

// A full disk, simulated with a file-size limit: the run fails, it is not
// reported as a success.
TEST(EndToEnd, FailedWritesFailTheRun) {
    TempDir td;
    writefile(td.file("in.wav"), makewav(2, 44100, 16, pcmwords(randomwords(40000, 16, 9), 16)));
    // /bin/sh counts the limit in blocks of 512 or 1024 bytes: 10 or 20 KiB.
    const std::string limit = "trap '' XFSZ; ulimit -f 20;";
    for (const char* mode : {"--quiet", "--twopass"}) {
        RunResult r = runvarlo({"--quiet", mode, td.file("in.wav"), td.file("out.wav")}, limit);
        EXPECT_EQ(r.status, 255) << mode;
        // The text stops before the name of the file, so the test does not fix which one the
        // message is about.
        EXPECT_NE(r.err.find("cannot write the"), std::string::npos) << mode << ": " << r.err;
    }
    // 40 KB of 8-bit output fits under 50 or 100 KiB.
    RunResult r = runvarlo({"--quiet", "--bits", "8", td.file("in.wav"), td.file("out.wav")}, "trap '' XFSZ; ulimit -f 100;");
    EXPECT_EQ(r.status, 0) << r.err;
}

// sox reads what varlo writes, and varlo converts what sox writes.
TEST(EndToEnd, SoxAgreesOnTheSamples) {
    if (!havecommand("sox")) GTEST_SKIP() << "sox not installed";
    TempDir td;
    // 0.2 seconds make 8820 frames, with a different tone in each channel, and the 3 dB reduction
    // keeps the peaks off full scale.
    ASSERT_EQ(runshell("sox -n -r 44100 -c 2 -b 16 " + td.file("in.wav") + " synth 0.2 sine 1000 sine 3000 gain -3").status, 0);
    RunResult r = runvarlo({"--quiet", "--bits", "8", td.file("in.wav"), td.file("out.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    // sox's own 16 to 8-bit reduction without dither: differs from ours by at
    // most one step (its scale is 128/32768, ours 127/32767).
    ASSERT_EQ(runshell("sox " + td.file("in.wav") + " -D -b 8 -e unsigned -t raw " + td.file("sox8.raw")).status, 0);
    const Bytes ours = parse(readfile(td.file("out.wav"))).data, theirs = readfile(td.file("sox8.raw"));
    ASSERT_EQ(ours.size(), theirs.size());
    int maxdiff = 0;
    for (size_t i = 0; i < ours.size(); ++i) maxdiff = std::max(maxdiff, std::abs(int(ours[i]) - int(theirs[i])));
    EXPECT_LE(maxdiff, 1);
    r = runshell("soxi -s " + td.file("out.wav"));
    // soxi -s counts samples per channel: the data has one byte per sample and two channels, hence
    // the division by 2.
    EXPECT_EQ(r.out, std::to_string(ours.size() / 2) + "\n");
}

// Pass 2 of "--normalize" against emulated single-precision arithmetic: the
// multiplier is (1 / peak) times full scale in single precision, each product
// is rounded to single, then to the nearest step (halves away from zero).
TEST(EndToEnd, NormalizeFollowsSinglePrecisionExactly) {
    TempDir td;
    const auto words = randomwords(6000, 24, 77);
    writefile(td.file("in.wav"), makewav(2, 96000, 24, pcmwords(words, 24)));
    RunResult r = runvarlo({"--quiet", "--normalize", "--bits", "16", td.file("in.wav"), td.file("out.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    const double k = std::ldexp(1.0 + 1.0 / 8388608, -23);  // the single nearest to 1/8388607
    // Confirms that emulround agrees with the hand-derived single before the rest of the test
    // relies on it.
    ASSERT_EQ(k, emulround(1.0 / 8388607));
    std::vector<double> t;
    double peak = 0;
    for (int32_t w : words) {
        // A word and k have at most 24 significant bits each, so their product is exact in a
        // double and is rounded just once, as in single-precision hardware.
        t.push_back(emulround(w * k));
        peak = std::max(peak, std::fabs(t.back()));
    }
    // The reciprocal and the product are taken in double and rounded to single once at the end;
    // rounding the reciprocal first could give a different multiplier.
    const double m = emulround((1.0 / peak) * 32767);
    const auto got = parsewords(parse(readfile(td.file("out.wav"))).data, 16);
    ASSERT_EQ(got.size(), words.size());
    for (size_t i = 0; i < t.size(); ++i) {
        const double p = emulround(t[i] * m);
        // Adding half a step away from zero and truncating sends 2.5 to 3 and -2.5 to -3. No clamp
        // is needed, because the peak itself maps to about 32767.
        const double want = p < 0 ? std::trunc(p - 0.5) : std::trunc(p + 0.5);
        ASSERT_EQ(got[i], int32_t(want)) << "sample " << i;
    }
}

// A gain beyond what single precision holds (--att -1000, 10^50) clips as a
// large finite one (--att -600) does, on every path that codes a value:
// one pass and two, each dither and none, equal rates, each profile (high
// dithered aside: its double precision holds 10^50, and the filters'
// rounding residues in the silence, some 10^-33, clip under one gain and not
// under the other).  At
// 10^50 the coded gain becomes infinite in single precision, and 0 times it
// no number, which the noise shaper carries into every later sample (all
// zeros), and two passes divide by an infinite peak.  Float output holds
// finite values, saturated at the largest float, zero where the large
// finite gain gives zero and of the same sign elsewhere.
TEST(EndToEnd, AHugeGainClipsAsALargeFiniteOne) {
    TempDir td;
    // A tone after and between stretches of digital silence, whose zeros
    // meet the gain.
    std::vector<int32_t> words = sine(9000, 2, 0.5, 16);
    std::fill(words.begin(), words.begin() + 8000, 0);
    std::fill(words.begin() + 12000, words.begin() + 14000, 0);
    writefile(td.file("in.wav"), makewav(2, 44100, 16, pcmwords(words, 16)));
    auto samples = [&](const std::string& name) {
        const Bytes f = readfile(td.file(name));
        size_t at = 12;
        while (at + 8 <= f.size() && std::string(f.begin() + long(at), f.begin() + long(at) + 4) != "data")
            at += 8 + (uint32_t(f[at + 4]) | uint32_t(f[at + 5]) << 8 | uint32_t(f[at + 6]) << 16 |
                       uint32_t(f[at + 7]) << 24);
        return at + 8 <= f.size() ? Bytes(f.begin() + long(at) + 8, f.end()) : Bytes();
    };
    const std::vector<std::vector<std::string>> cases = {
        {"--rate", "48000"},
        {"--rate", "48000", "--dither", "3"},
        {"--rate", "48000", "--dither", "1"},
        {"--rate", "48000", "--bits", "24", "--dither", "4"},
        {"--rate", "48000", "--bits", "8", "--dither", "3"},
        {"--rate", "48000", "--profile", "fast", "--dither", "2"},
        {"--dither", "3"},
        {"--rate", "48000", "--twopass"},
        {"--rate", "48000", "--twopass", "--dither", "3"},
        {"--rate", "48000", "--normalize", "--dither", "3"},
        {"--rate", "48000", "--bits", "32f"},
        {"--bits", "32f"},
        {"--rate", "48000", "--profile", "high", "--bits", "32f"},
        {"--rate", "48000", "--twopass", "--bits", "32f"},
        {"--rate", "48000", "--normalize", "--bits", "32f"},
        {"--rate", "48000", "--profile", "high", "--twopass", "--bits", "32f"},
        {"--rate", "48000", "--profile", "high", "--normalize", "--bits", "32f"},
    };
    for (const auto& opts : cases) {
        std::string what;
        for (const std::string& o : opts) what += " " + o;
        std::vector<std::string> huge = {"--quiet", "--att", "-1000"}, large = {"--quiet", "--att", "-600"};
        huge.insert(huge.end(), opts.begin(), opts.end());
        large.insert(large.end(), opts.begin(), opts.end());
        huge.insert(huge.end(), {td.file("in.wav"), td.file("huge.wav")});
        large.insert(large.end(), {td.file("in.wav"), td.file("large.wav")});
        RunResult r = runvarlo(huge);
        ASSERT_EQ(r.status, 0) << what << ": " << r.err;
        r = runvarlo(large);
        ASSERT_EQ(r.status, 0) << what << ": " << r.err;
        const Bytes h = samples("huge.wav"), l = samples("large.wav");
        ASSERT_EQ(h.size(), l.size()) << what;
        ASSERT_FALSE(h.empty()) << what;
        if (opts.back() != "32f") {
            // The large gain puts the samples of the tone at the limits.
            const int bits = opts.size() > 3 && opts[2] == "--bits" ? std::stoi(opts[3]) : 16;
            const auto lw = parsewords(l, bits);
            const int32_t top = bits == 8 ? 127 : (1 << (bits - 1)) - 1;
            EXPECT_GT(std::count_if(lw.begin(), lw.end(), [&](int32_t w) { return w >= top || w < -top; }),
                      long(lw.size() / 4))
                << what;
            const auto hw = parsewords(h, bits);
            size_t first = 0;
            while (first < hw.size() && hw[first] == lw[first]) ++first;
            EXPECT_EQ(first, hw.size()) << what << ": sample " << first << " is " << hw[first] << ", not "
                                        << lw[first];
            continue;
        }
        size_t bad = h.size();
        for (size_t i = 0; i + 4 <= h.size() && bad == h.size(); i += 4) {
            float a, b;
            std::memcpy(&a, &h[i], 4);
            std::memcpy(&b, &l[i], 4);
            if (!std::isfinite(a) || (a == 0) != (b == 0) || (b != 0 && std::signbit(a) != std::signbit(b))) bad = i / 4;
        }
        EXPECT_EQ(bad, h.size()) << what << ": sample " << bad << " is not finite, or not of the large gain's sign";
    }
}
