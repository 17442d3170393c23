// Files written by other programs (tests/fixtures, made by
// tools/makefixtures.py): varlo reads each of them, and what it writes is
// read alike by sox, ffprobe, Python's wave module and sndfile-info.  The
// samples are compared with what sox (or, where sox refuses the file, ffmpeg)
// decodes from the source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <unistd.h>
#include <string>
#include <vector>

#include "testutil.h"
#include "io/wav.h"

using namespace varlo;
using namespace testutil;

namespace {

const std::string fixturedir = std::string(VARLO_SOURCE_DIR) + "/tests/fixtures";

std::vector<std::string> fixtures() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(fixturedir))
        if (e.path().extension() == ".wav") names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string q(const std::string& s) { return "'" + s + "'"; }

std::string leaf(const std::string& p) { return std::filesystem::path(p).filename().string(); }

WavInfo header(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    Result<WavInfo> wi = readheader(f);
    std::fclose(f);
    if (!wi) {
        ADD_FAILURE() << path << ": " << wi.error().text;
        return {};
    }
    return wi.value();
}

// The samples of a file as signed little-endian words of bits bits, as sox
// decodes them; ffmpeg where sox cannot read the file.
Bytes decoded(const std::string& path, int bits) {
    RunResult r = runshell("sox -V1 " + q(path) + " -t raw -e signed-integer -b " + std::to_string(bits) + " -");
    if (r.status != 0)
        r = runshell("ffmpeg -nostdin -v error -i " + q(path) + " -f s" + std::to_string(bits) + (bits > 8 ? "le" : "") +
                     " -");
    EXPECT_EQ(r.status, 0) << path << ": " << r.err;
    return Bytes(r.out.begin(), r.out.end());
}

bool havetools() {
    return havecommand("sox") && havecommand("ffprobe") && havecommand("sndfile-info") && havecommand("python3");
}

// The value after "key" and a separator in the output of a reader.
std::string field(const std::string& text, const std::string& key) {
    const size_t k = text.find(key);
    if (k == std::string::npos) return "";
    size_t i = k + key.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == ':' || text[i] == '=')) ++i;
    size_t j = i;
    while (j < text.size() && text[j] != '\n' && text[j] != ' ') ++j;
    return text.substr(i, j - i);
}

// rate, channels, bits and frames of a file as one reader sees them.
struct Seen {
    std::string rate, nch, bits, frames;
};

// The pieces of text between the separators, padded to n pieces.
std::vector<std::string> split(const std::string& text, const char* seps, size_t n) {
    std::vector<std::string> v;
    size_t a = 0;
    for (size_t b; (b = text.find_first_of(seps, a)) != std::string::npos; a = b + 1) v.push_back(text.substr(a, b - a));
    v.resize(n);
    return v;
}

std::string describe(const Seen& s) { return s.rate + " Hz, " + s.nch + " ch, " + s.bits + " bits, " + s.frames + " frames"; }

std::vector<std::pair<std::string, Seen>> readers(const std::string& f) {
    std::vector<std::pair<std::string, Seen>> v;
    RunResult r = runshell("soxi -r " + q(f) + "; soxi -c " + q(f) + "; soxi -b " + q(f) + "; soxi -s " + q(f));
    const std::vector<std::string> lines = split(r.out, "\n", 4);
    v.push_back({"soxi", {lines[0], lines[1], lines[2], lines[3]}});
    r = runshell("ffprobe -v error -show_entries stream=sample_rate,channels,bits_per_sample,duration_ts -of "
                 "default=noprint_wrappers=1 " + q(f));
    v.push_back({"ffprobe", {field(r.out, "sample_rate"), field(r.out, "channels"), field(r.out, "bits_per_sample"),
                             field(r.out, "duration_ts")}});
    r = runshell("python3 -c 'import sys, wave; w = wave.open(sys.argv[1]); print(w.getframerate(), "
                 "w.getnchannels(), 8 * w.getsampwidth(), w.getnframes())' " + q(f));
    const std::vector<std::string> w = split(r.out, " \n", 4);
    v.push_back({"python wave", {w[0], w[1], w[2], w[3]}});
    r = runshell("sndfile-info " + q(f));
    v.push_back({"sndfile-info", {field(r.out, "Sample Rate :"), field(r.out, "Channels      :"),
                                  field(r.out, "Bit Width"), field(r.out, "Frames      :")}});
    return v;
}

}  // namespace

// Same rate, same word length: every integer sample comes out as it went in,
// whole frames only.
TEST(Fixtures, SameRateKeepsTheSamples) {
    if (!havetools()) GTEST_SKIP() << "sox, ffmpeg, sndfile-programs or python3 not installed";
    TempDir td;
    int compared = 0;
    for (const std::string& f : fixtures()) {
        const WavInfo wi = header(f);
        if (wi.isfloat || wi.bps > 3) continue;
        const int bits = wi.bps * 8;
        const std::string out = td.file(leaf(f));
        const RunResult r = runvarlo({"--quiet", "--bits", std::to_string(bits), f, out});
        ASSERT_EQ(r.status, 0) << f << ": " << r.err;
        Bytes want = decoded(f, bits);
        const size_t framebytes = size_t(wi.bps) * size_t(wi.nch);
        want.resize(want.size() / framebytes * framebytes);
        const Bytes got = decoded(out, bits);
        EXPECT_EQ(got.size(), want.size()) << leaf(f);
        EXPECT_TRUE(got == want) << leaf(f);
        ++compared;
    }
    EXPECT_GE(compared, 15);
}

// Float input: each value v becomes round(v * 8388607) at 24 bits, clipped,
// with v as ffmpeg decodes it (64-bit values rounded to single).
TEST(Fixtures, FloatInputIsScaledFromFullScaleOne) {
    if (!havetools()) GTEST_SKIP() << "sox, ffmpeg, sndfile-programs or python3 not installed";
    TempDir td;
    int compared = 0;
    for (const std::string& f : fixtures()) {
        if (!header(f).isfloat) continue;
        const std::string out = td.file(leaf(f));
        RunResult r = runvarlo({"--quiet", f, out});
        ASSERT_EQ(r.status, 0) << f << ": " << r.err;
        r = runshell("ffmpeg -nostdin -v error -i " + q(f) + " -f f32le -");
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes in(r.out.begin(), r.out.end());
        const Bytes got = decoded(out, 24);
        ASSERT_EQ(got.size(), in.size() / 4 * 3) << leaf(f);
        const std::vector<int32_t> words = parsewords(got, 24);
        int bad = 0;
        for (size_t i = 0; i < words.size(); ++i) {
            const float v = std::bit_cast<float>(uint32_t(in[4 * i]) | uint32_t(in[4 * i + 1]) << 8 |
                                                 uint32_t(in[4 * i + 2]) << 16 | uint32_t(in[4 * i + 3]) << 24);
            const float scaled = v * 8388607.0f;
            const double t = scaled < 0 ? std::trunc(double(scaled) - 0.5) : std::trunc(double(scaled) + 0.5);
            const int32_t want = int32_t(std::clamp(t, -8388608.0, 8388607.0));
            if (words[i] != want && bad++ < 3) ADD_FAILURE() << leaf(f) << " sample " << i << ": " << words[i] << " vs " << want;
        }
        EXPECT_EQ(bad, 0) << leaf(f);
        ++compared;
    }
    EXPECT_GE(compared, 5);
}

// A rate change gives floor(N * out / in) + 2 frames for the N whole frames
// of the source, and four independent readers agree on the output's format
// and length.
TEST(Fixtures, RateChangedOutputReadsTheSameEverywhere) {
    if (!havetools()) GTEST_SKIP() << "sox, ffmpeg, sndfile-programs or python3 not installed";
    TempDir td;
    for (const std::string& f : fixtures()) {
        const WavInfo wi = header(f);
        const int rate = wi.sfrq == 48000 ? 44100 : 48000;
        const int bits = wi.isfloat || wi.bps > 3 ? 24 : wi.bps == 1 ? 16 : wi.bps * 8;
        const std::string out = td.file(leaf(f));
        const RunResult r = runvarlo({"--quiet", "--profile", "fast", "--rate", std::to_string(rate), f, out});
        ASSERT_EQ(r.status, 0) << f << ": " << r.err;
        // N from the samples another program decodes.
        const uint64_t n = decoded(f, 16).size() / (2 * size_t(wi.nch));
        const uint64_t frames = uint64_t(std::floor(double(n) * rate / wi.sfrq)) + 2;
        const Seen want{std::to_string(rate), std::to_string(wi.nch), std::to_string(bits), std::to_string(frames)};
        for (const auto& [reader, seen] : readers(out)) {
            // A kept channel mask makes an extensible header, which Python's
            // wave module reads only from Python 3.12 on.
            if (reader == "python wave" && keptmask(wi.nch, wi.channelmask)) continue;
            EXPECT_EQ(describe(seen), describe(want)) << leaf(f) << " read by " << reader;
        }
    }
}

// bext, LIST/INFO and cue points with their labels come through where
// ffprobe and sndfile-info find them, with sample positions at the new rate.
TEST(Fixtures, MetadataIsCarriedAndRescaled) {
    if (!havetools()) GTEST_SKIP() << "sox, ffmpeg, sndfile-programs or python3 not installed";
    TempDir td;
    const std::string bext = td.file("bext.wav"), cue = td.file("cue.wav");
    RunResult r = runvarlo({"--quiet", "--rate", "44100", fixturedir + "/ffmpeg-bext.wav", bext});
    ASSERT_EQ(r.status, 0) << r.err;
    r = runshell("ffprobe -v error -show_format -of json " + q(bext));
    for (const char* tag : {"\"title\": \"Fixture Title\"", "\"artist\": \"Fixture Artist\"",
                            "\"comment\": \"bext from ffmpeg\"", "\"date\": \"2026\"",
                            "\"time_reference\": \"88200\"",  // 96000 samples at 48 kHz
                            "\"coding_history\": \"A=PCM,F=48000,W=16,M=stereo,T=ffmpeg\\r\\n"
                            "A=PCM,F=44100,W=16,M=stereo,T=varlo\\r\\n\""})
        EXPECT_NE(r.out.find(tag), std::string::npos) << tag << "\n" << r.out;

    r = runvarlo({"--quiet", "--rate", "48000", fixturedir + "/hand-cue-list-after-data.wav", cue});
    ASSERT_EQ(r.status, 0) << r.err;
    r = runshell("sndfile-info " + q(cue));
    // Positions 0, 1000 and 2100 at 44.1 kHz, the labels, and the INFO tags.
    for (const char* line : {"Cue ID :  1  Pos :     0", "Cue ID :  2  Pos :  1088", "Offset :  1088",
                             "Cue ID :  3  Pos :  2286", "labl : 2 : middle", "INAM : Cue test",
                             "IART : Fixture Artist"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    r = runshell("ffprobe -v error -show_format -of json " + q(cue));
    EXPECT_NE(r.out.find("\"comment\": \"cue and LIST after data\""), std::string::npos) << r.out;
    // The region of 500 samples of label 2 lasts 544 at 48 kHz.
    const Bytes b = readfile(cue);
    const std::string s(b.begin(), b.end());
    const size_t ltxt = s.find("ltxt");
    ASSERT_NE(ltxt, std::string::npos);
    EXPECT_EQ(getle32(&b[ltxt + 12]), 544u);

    // Without metadata the header is the plain 44 bytes.
    r = runvarlo({"--quiet", "--rate", "44100", fixturedir + "/sox-s24-stereo.wav", td.file("plain.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes plain = readfile(td.file("plain.wav"));
    EXPECT_EQ(std::string(plain.begin() + 36, plain.begin() + 40), "data");
    EXPECT_EQ(getle32(&plain[40]), plain.size() - 44);
}

// "-" reads standard input and writes standard output.  A pipe cannot be
// patched: its header carries the sizes known in advance, or all ones.
TEST(Pipes, StandardInputAndOutput) {
    if (!havecommand("sox")) GTEST_SKIP() << "sox not installed";
    TempDir td;
    const std::string in = fixturedir + "/sox-s24-stereo.wav", ref = td.file("ref.wav");
    for (const std::vector<std::string>& opts :
         {std::vector<std::string>{"--rate", "44100"}, {}, {"--twopass", "--rate", "32000"}, {"--normalize"}}) {
        std::vector<std::string> args = {"--quiet"};
        std::string optline;
        for (const std::string& o : opts) {
            args.push_back(o);
            optline += " " + o;
        }
        args.push_back(in);
        args.push_back(ref);
        RunResult r = runvarlo(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // Through pipes on both sides, with the console on standard error.
        r = runshell("cat " + q(in) + " | '" VARLO_BINARY "'" + optline + " - - | cat > " + q(td.file("piped.wav")));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readfile(td.file("piped.wav")), readfile(ref)) << optline;
        EXPECT_NE(r.err.find("frequency : 48000 ->"), std::string::npos) << r.err;
        // Standard output redirected to a file is patched like a file.
        r = runshell("'" VARLO_BINARY "' --quiet" + optline + " - - < " + q(in) + " > " + q(td.file("redirected.wav")));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readfile(td.file("redirected.wav")), readfile(ref)) << optline;
    }

    // A stream of unknown length into a file: room for 64-bit sizes is kept
    // as a JUNK chunk, and the sizes are patched.
    const std::string unknown = fixturedir + "/hand-unknown-length.wav";
    RunResult r = runshell("cat " + q(unknown) + " | '" VARLO_BINARY "' --quiet --rate 48000 - " + q(td.file("u.wav")));
    ASSERT_EQ(r.status, 0) << r.err;
    Bytes u = readfile(td.file("u.wav"));
    ASSERT_GT(u.size(), 80u);
    EXPECT_EQ(std::string(u.begin() + 12, u.begin() + 16), "JUNK");
    EXPECT_EQ(getle32(&u[4]), u.size() - 8);
    EXPECT_EQ(getle32(&u[76]), u.size() - 80);
    EXPECT_EQ((u.size() - 80) / 4, 2402u);  // 2205 frames at 44.1 kHz
    r = runshell("soxi -s " + q(td.file("u.wav")));
    EXPECT_EQ(r.out, "2402\n");
    // ... and into a pipe: sizes all ones, the samples the same.
    r = runshell("cat " + q(unknown) + " | '" VARLO_BINARY "' --quiet --rate 48000 - - | cat > " + q(td.file("uu.wav")));
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes uu = readfile(td.file("uu.wav"));
    ASSERT_EQ(uu.size(), u.size() - 36);
    EXPECT_EQ(getle32(&uu[4]), 0xffffffffu);
    EXPECT_EQ(getle32(&uu[40]), 0xffffffffu);
    EXPECT_TRUE(std::equal(uu.begin() + 44, uu.end(), u.begin() + 80));

    // A source that ends before its header's length: the piped header
    // promised more, and the run says so.
    r = runshell("cat " + q(fixturedir + "/hand-truncated-frame.wav") + " | '" VARLO_BINARY "' --quiet - - | cat > " +
                 q(td.file("t.wav")));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Warning: the source ended before the length its header gives"), std::string::npos) << r.err;
    EXPECT_EQ(readfile(td.file("t.wav")).size(), 44u + 400 * 4);  // whole frames only
}

// A stream of a million tiny metadata chunks converts with the caps: one
// warning, and no more than 4096 chunks carried to the output.  Every third
// chunk is an empty cue chunk, which cannot be carried at all.
TEST(Pipes, AFloodOfTinyChunksIsCapped) {
    TempDir td;
    Bytes in = {'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0};
    putle(in, 1, 2);
    putle(in, 1, 2);
    putle(in, 8000, 4);
    putle(in, 16000, 4);
    putle(in, 2, 2);
    putle(in, 16, 2);
    const int total = 1000000;
    int carriable = 0;
    for (int i = 0; i < total; ++i) {
        const std::string id = i % 3 == 1 ? "LIST" : "cue ";
        in.insert(in.end(), id.begin(), id.end());
        putle(in, i % 3 == 0 ? 0 : 4, 4);
        if (i % 3 == 1) in.insert(in.end(), {'I', 'N', 'F', 'O'});
        if (i % 3 == 2) putle(in, 0, 4);  // a cue chunk of no points
        carriable += i % 3 != 0;
    }
    const Bytes data = {1, 0, 2, 0, 3, 0, 4, 0};
    Bytes tail = makewav(1, 8000, 16, data);
    in.insert(in.end(), tail.begin() + 36, tail.end());  // "data" and the samples
    writefile(td.file("flood.wav"), in);

    const RunResult r = runshell("cat " + q(td.file("flood.wav")) + " | '" VARLO_BINARY "' - " + q(td.file("out.wav")));
    ASSERT_EQ(r.status, 0) << r.err;
    const int left = carriable - 4096;
    EXPECT_NE(r.err.find("Warning: " + std::to_string(left) + " metadata chunks (" + std::to_string(left * 12) +
                         " bytes) are left out: at most 4096 chunks of up to 16 MiB, 64 MiB in all, are carried over.\n"),
              std::string::npos)
        << r.err;
    EXPECT_LT(std::count(r.err.begin(), r.err.end(), '\n'), 20) << r.err;

    const Bytes out = readfile(td.file("out.wav"));
    size_t at = 12, carried = 0;
    while (at + 8 <= out.size() && std::string(out.begin() + long(at), out.begin() + long(at) + 4) != "data") {
        const std::string id(out.begin() + long(at), out.begin() + long(at) + 4);
        carried += id == "LIST" || id == "cue ";
        at += 8 + getle32(&out[at + 4]);
    }
    EXPECT_EQ(carried, 4096u);
    ASSERT_EQ(out.size(), at + 8 + data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin() + long(at) + 8));
}

// An RF64 output (past 4 GiB of data, the samples left sparse) with a bext
// whose coding history makes its body odd: sndfile-info finds the data chunk
// after it and reads the format and length from the header.
TEST(Fixtures, RF64OutputWithABextReadsInSndfile) {
    if (!havecommand("sndfile-info")) GTEST_SKIP() << "sndfile-programs not installed";
    TempDir td;
    Chunk bext;
    std::copy_n("bext", 4, bext.id);
    bext.body.assign(602, 0);
    const std::vector<Chunk> carried = carrychunks({bext}, 44100, 48000, 2, 2);
    ASSERT_EQ(carried[0].body.size() % 2, 1u) << "the history line should make the bext odd";
    const uint64_t databytes = (uint64_t(9) << 29) + 4;  // 4.5 GiB of 16-bit stereo
    const OutputLayout l = planoutput(2, 48000, 2, carried, databytes, false);
    const std::string path = td.file("big.wav");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    writeheader(f, l, databytes);
    std::fclose(f);
    ASSERT_EQ(::truncate(path.c_str(), off_t(l.dataoffset + databytes)), 0);

    const RunResult r = runshell("sndfile-info " + q(path));
    EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("bext : " + std::to_string(carried[0].body.size() + 1) + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("data : 0xFFFFFFFF\n"), std::string::npos) << r.out;
    EXPECT_EQ(field(r.out, "Frames      :"), std::to_string(databytes / 4)) << r.out;
    EXPECT_EQ(field(r.out, "Sample Rate :"), "48000") << r.out;
    EXPECT_EQ(field(r.out, "Channels    :"), "2") << r.out;
    EXPECT_EQ(field(r.out, "Bit Width"), "16") << r.out;
}

// Files that other programs make in other formats are refused with their
// name and what to do, from a file or from standard input.
TEST(Fixtures, OtherAudioFormatsAreNamed) {
    TempDir td;
    const std::string sine = " -f lavfi -i sine=frequency=440:duration=0.2 ";
    const std::string ff = "ffmpeg -nostdin -v error" + sine;
    const auto decodefirst = [](const std::string& what, const std::string& tools) {
        return what + " file, not WAV: decode it to WAV first (for example with " + tools + ")";
    };
    struct Case {
        std::string tool, name, make, detail;
    } cases[] = {
        {"ffmpeg", "tagged.mp3", ff + "-c:a libmp3lame tagged.mp3", decodefirst("an MP3", "ffmpeg")},
        {"ffmpeg", "bare.mp3", ff + "-c:a libmp3lame -id3v2_version 0 -write_xing 0 bare.mp3",
         decodefirst("an MP3", "ffmpeg")},
        {"ffmpeg", "a.ogg", ff + "-c:a libvorbis a.ogg", decodefirst("an Ogg", "ffmpeg")},
        {"ffmpeg", "a.aiff", ff + "a.aiff", decodefirst("an AIFF", "sox or ffmpeg")},
        {"ffmpeg", "a.caf", ff + "a.caf", decodefirst("a CAF", "ffmpeg")},
        {"ffmpeg", "a.w64", ff + "a.w64", decodefirst("a Wave64", "sox or ffmpeg")},
        {"sox", "a.aifc", "sox -n -r 8000 -c 1 a.aifc synth 0.2 sine 440", decodefirst("an AIFF-C", "sox or ffmpeg")},
    };
    int tried = 0;
    for (const Case& c : cases) {
        if (!havecommand(c.tool)) continue;
        RunResult r = runshell("cd " + q(td.path) + " && " + c.make);
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        const std::string path = td.file(c.name);
        r = runvarlo({path, td.file("out.wav")});
        EXPECT_EQ(r.status, 255) << c.name;
        EXPECT_EQ(r.err, "unknown error 1\nvarlo: " + path + ": " + c.detail + "\n") << c.name;
        r = runshell("cat " + q(path) + " | '" VARLO_BINARY "' - " + q(td.file("out.wav")));
        EXPECT_EQ(r.status, 255) << c.name;
        EXPECT_EQ(r.err, "unknown error 1\nvarlo: -: " + c.detail + "\n") << c.name;
        EXPECT_FALSE(std::filesystem::exists(td.file("out.wav"))) << c.name;
        ++tried;
    }
    if (tried == 0) GTEST_SKIP() << "neither ffmpeg nor sox nor flac installed";
}
