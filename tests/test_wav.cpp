// The WAV container: what the reader accepts and refuses, and the header the
// writer produces, checked against hand-built bytes and against sox.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "testutil.h"
#include "cli/cli.h"
#include "io/open.h"
#include "io/wav.h"

using namespace varlo;
using namespace testutil;

namespace {

std::FILE* openbytes(const Bytes& b) {
    std::FILE* f = std::tmpfile();
    if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);  // no null pointer for an empty file
    std::rewind(f);
    return f;
}

void addstr(Bytes& b, const std::string& s) {
    for (char c : s) b.push_back(static_cast<unsigned char>(c));
}

// The bytes of a string literal, zero bytes included.
template <size_t N>
Bytes bytesof(const char (&s)[N]) {
    return Bytes(s, s + N - 1);
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A header with a fmt body of fmtlen bytes (tag, channels, rate, byte rate
// as given), optional chunks before the data chunk, and the data.
Bytes header(int tag, int nch, int rate, int byterate, uint32_t fmtlen = 16, const Bytes& before = {},
             uint32_t datalen = 4, const Bytes& data = {1, 2, 3, 4}) {
    Bytes b;
    addstr(b, "RIFF");
    putle(b, 0, 4);
    addstr(b, "WAVEfmt ");
    putle(b, fmtlen, 4);
    putle(b, uint32_t(tag), 2);
    putle(b, uint32_t(nch), 2);
    putle(b, uint32_t(rate), 4);
    putle(b, uint32_t(byterate), 4);
    putle(b, 4, 2);
    putle(b, 16, 2);
    for (uint32_t i = 16; i < fmtlen; ++i) b.push_back(0xAB);
    b.insert(b.end(), before.begin(), before.end());
    addstr(b, "data");
    putle(b, datalen, 4);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Result<WavInfo> tryread(const Bytes& b, long* pos = nullptr) {
    std::FILE* f = openbytes(b);
    Result<WavInfo> wi = readheader(f);
    if (pos) *pos = std::ftell(f);
    std::fclose(f);
    return wi;
}

WavInfo readbytes(const Bytes& b, long* pos = nullptr) {
    Result<WavInfo> wi = tryread(b, pos);
    if (!wi) {
        ADD_FAILURE() << "refused: " << wi.error().text;
        return WavInfo{};
    }
    return wi.value();
}

// The bytes as a pipe that cannot seek: a writer thread feeds them while the
// reader reads.
struct PipeInput {
    std::FILE* f = nullptr;
    std::thread writer;
    explicit PipeInput(const Bytes& b) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        f = ::fdopen(fds[0], "rb");
        writer = std::thread([fd = fds[1], b] {
            size_t at = 0;
            while (at < b.size()) {
                const ssize_t n = ::write(fd, b.data() + at, b.size() - at);
                if (n <= 0) break;
                at += size_t(n);
            }
            ::close(fd);
        });
    }
    ~PipeInput() {
        std::fclose(f);  // a writer still blocked sees the pipe broken
        writer.join();
    }
};

}  // namespace

TEST(WavRead, AcceptedHeaders) {
    Bytes list;
    addstr(list, "LIST");
    putle(list, 5, 4);
    addstr(list, "abcde");  // odd length, no pad byte
    Bytes fact;
    addstr(fact, "fact");
    putle(fact, 4, 4);
    putle(fact, 99, 4);
    Bytes both = list;
    both.insert(both.end(), fact.begin(), fact.end());
    struct Case {
        const char* name;
        Bytes file;
        int nch, sfrq, bps;
        uint32_t datalen;
        long datapos;
    } cases[] = {
        {"plain 16-bit stereo", header(1, 2, 44100, 176400), 2, 44100, 2, 4, 44},
        {"fmt of 18 bytes", header(1, 1, 8000, 24000, 18), 1, 8000, 3, 4, 46},
        {"fmt of 40 bytes", header(1, 2, 96000, 768000, 40), 2, 96000, 4, 4, 68},
        {"LIST and fact before data", header(1, 1, 22050, 22050, 16, both), 1, 22050, 1, 4, 44 + 13 + 12},
        {"byte rate 3 x rate, stereo: truncates to 1", header(1, 2, 1000, 3000), 2, 1000, 1, 4, 44},
        {"data length beyond the file", header(1, 1, 48000, 96000, 16, {}, 0xFFFFFFFFu), 1, 48000, 2,
         0xFFFFFFFFu, 44},
        {"channel field read as signed 16 bits", header(1, 6, 48000, 48000 * 6 * 3), 6, 48000, 3, 4, 44},
    };
    for (const Case& c : cases) {
        long pos = 0;
        WavInfo wi = readbytes(c.file, &pos);
        EXPECT_EQ(wi.nch, c.nch) << c.name;
        EXPECT_EQ(wi.sfrq, c.sfrq) << c.name;
        EXPECT_EQ(wi.bps, c.bps) << c.name;
        EXPECT_EQ(wi.datalen, c.datalen) << c.name;
        EXPECT_EQ(pos, c.datapos) << c.name;
    }
}

// A stream that cannot seek is read through: chunks before the data, of any
// length, are skipped by reading, and the data follows at once.
TEST(WavRead, SkipsChunksOfAPipe) {
    ::signal(SIGPIPE, SIG_IGN);
    for (uint32_t junklen : {0u, 5u, 4096u, 70000u}) {
        Bytes junk;
        addstr(junk, "JUNK");
        putle(junk, junklen, 4);
        for (uint32_t i = 0; i < junklen; ++i) junk.push_back(static_cast<unsigned char>(i * 7));
        const Bytes data = {9, 8, 7, 6, 5, 4};
        PipeInput in(header(1, 1, 16000, 32000, 18, junk, 6, data));
        ASSERT_NE(std::fseek(in.f, 0, SEEK_CUR), 0) << "the test stream must not seek";
        Result<WavInfo> wi = readheader(in.f);
        ASSERT_TRUE(wi) << junklen << ": " << wi.error().text;
        EXPECT_EQ(wi->sfrq, 16000) << junklen;
        EXPECT_EQ(wi->bps, 2) << junklen;
        EXPECT_EQ(wi->datalen, 6u) << junklen;
        unsigned char body[7] = {};
        EXPECT_EQ(std::fread(body, 1, 7, in.f), 6u) << junklen;
        EXPECT_EQ(Bytes(body, body + 6), data) << junklen;
    }
}

// A stream that fails (EIO) once `good` bytes have been read, as a bad
// sector or a dropped network mount does.
struct FailingInput {
    Bytes bytes;
    size_t at = 0, good = 0;
    static ssize_t read(void* c, char* buf, size_t n) {
        auto* in = static_cast<FailingInput*>(c);
        if (in->at >= in->good) {
            errno = EIO;
            return -1;
        }
        n = std::min(n, std::min(in->good, in->bytes.size()) - in->at);
        std::copy_n(in->bytes.begin() + long(in->at), n, buf);
        in->at += n;
        return ssize_t(n);
    }
};

// A read error anywhere in the header is the system's reason, never a hang
// (the chunk scan once went on for ever: a failing read sets no end of file).
TEST(WavRead, ReadErrorsEndTheScanWithTheirReason) {
    Bytes list;
    addstr(list, "LIST");
    putle(list, 30, 4);
    list.resize(list.size() + 30, 0);
    const Bytes file = header(1, 2, 44100, 176400, 16, list);
    for (size_t good : {size_t(0), size_t(2), size_t(10), size_t(20), size_t(38), size_t(40), size_t(50)}) {
        FailingInput in{file, 0, good};
        cookie_io_functions_t io = {FailingInput::read, nullptr, nullptr, nullptr};
        std::FILE* f = fopencookie(&in, "rb", io);
        ASSERT_TRUE(f);
        std::setvbuf(f, nullptr, _IONBF, 0);
        Result<WavInfo> wi = readheader(f);
        std::fclose(f);
        ASSERT_FALSE(wi) << good;
        EXPECT_EQ(wi.error().syserr, EIO) << good << ": " << wi.error().text;
    }
}

TEST(WavRead, RefusedHeaders) {
    Bytes rifx = header(1, 2, 44100, 176400);
    rifx[3] = 'X';
    Bytes notfmt = header(1, 2, 44100, 176400);
    notfmt[12] = 'j';
    Bytes nodata = header(1, 2, 44100, 176400);
    nodata.resize(44 - 8);
    Bytes cutlen = header(1, 2, 44100, 176400);
    cutlen.resize(42);  // "data" and half its length field
    Bytes cutfmt = header(1, 2, 44100, 176400);
    cutfmt.resize(30);
    Bytes cutriff = {'R', 'I', 'F'};
    Bytes cutlenfield = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0};
    Bytes hugefmt = header(1, 2, 44100, 176400);
    hugefmt[16] = 0xF0, hugefmt[17] = 0xFF, hugefmt[18] = 0xFF, hugefmt[19] = 0x7F;  // claims ~2 GiB
    struct Case {
        const char* name;
        Bytes file;
        const char* message;
    } cases[] = {
        {"RIFX", rifx, "unknown error 1\n"},
        {"cut inside RIFF", cutriff, "unknown error 1\n"},
        {"first chunk not fmt", notfmt, "unknown error 2\n"},
        {"ADPCM format", header(2, 2, 44100, 176400), "Error: Only PCM is supported.\n"},
        {"extensible format in 16 bytes", header(0xFFFE, 2, 44100, 176400), "Error: Only PCM is supported.\n"},
        {"24-bit float", header(3, 2, 44100, 264600),
         "Error: Only 32-bit and 64-bit floating-point samples are supported.\n"},
        {"byte rate not a multiple", header(1, 2, 44100, 176401), "unknown error 4\n"},
        {"no data chunk", nodata, "Couldn't find data chank\n"},
        {"data length cut short", cutlen, "Couldn't find data chank\n"},
        {"bps 5", header(1, 1, 1000, 5000), "Error : Only 8bit, 16bit, 24bit and 32bit PCM are supported.\n"},
        {"bps 0", header(1, 4, 1000, 2000), "Error : Only 8bit, 16bit, 24bit and 32bit PCM are supported.\n"},
        {"zero channels", header(1, 0, 44100, 176400), "channels"},
        // 65535 channels are not -1: the byte rate gives 0 bytes per sample.
        {"65535 channels, byte rate too low", header(1, 0xFFFF, 44100, 176400),
         "Error : Only 8bit, 16bit, 24bit and 32bit PCM are supported.\n"},
        {"zero rate", header(1, 2, 0, 176400), "sampling rate of 0 Hz"},
        {"fmt body of 14 bytes", header(1, 2, 44100, 176400, 14), "fmt chunk is 14 bytes"},
        {"cut inside the fmt body", cutfmt, "ends inside the fmt chunk"},
        {"cut inside the fmt length", cutlenfield, "ends inside the fmt chunk"},
        {"huge fmt length is skipped, not allocated", hugefmt, "Couldn't find data chank\n"},
    };
    for (const Case& c : cases) {
        const Result<WavInfo> wi = tryread(c.file);
        ASSERT_FALSE(wi) << c.name;
        EXPECT_EQ(wi.error().code, Errc::header) << c.name;
        // A message ending in a newline is the whole text; otherwise a part of it.
        const std::string m = c.message, text = clitext(wi.error());
        if (m.back() == '\n')
            EXPECT_EQ(text, m) << c.name;
        else
            EXPECT_NE(text.find(m), std::string::npos) << c.name << ": " << text;
    }
}

// The channel count is an unsigned 16-bit field: counts from 32768 on are
// counts, not negative numbers (what they cost is the converter's to judge).
TEST(WavRead, ChannelCountsAreUnsigned) {
    for (const int nch : {32768, 65535}) {
        const Result<WavInfo> wi = tryread(header(1, nch, 8000, 8000 * nch * 2));
        ASSERT_TRUE(wi) << nch << ": " << wi.error().text;
        EXPECT_EQ(wi->nch, nch);
        EXPECT_EQ(wi->bps, 2);
    }
}

TEST(WavWrite, HeaderAndPatchedSizes) {
    std::FILE* f = std::tmpfile();
    const OutputLayout plain = planoutput(2, 44100, 1, {}, 5, true);
    writeheader(f, plain);
    const unsigned char data[5] = {1, 2, 3, 4, 5};  // odd length: no pad byte
    std::fwrite(data, 1, 5, f);
    std::rewind(f);
    unsigned char first[44];
    ASSERT_EQ(std::fread(first, 1, 44, f), 44u);
    EXPECT_EQ(getle32(first + 4), 0u);
    EXPECT_EQ(getle32(first + 40), 0u);
    // The sizes are those of what was written, up to where the stream stands.
    ASSERT_EQ(std::fseek(f, 0, SEEK_END), 0);
    EXPECT_TRUE(patchheader(f, plain));
    std::rewind(f);
    unsigned char h[49];
    ASSERT_EQ(std::fread(h, 1, 49, f), 49u);
    EXPECT_EQ(std::fgetc(f), EOF);
    std::fclose(f);
    Bytes want;
    addstr(want, "RIFF");
    putle(want, 49 - 8, 4);
    addstr(want, "WAVEfmt ");
    putle(want, 16, 4);
    putle(want, 1, 2);
    putle(want, 2, 2);
    putle(want, 44100, 4);
    putle(want, 88200, 4);  // byte rate of 8-bit stereo
    putle(want, 2, 2);      // block align
    putle(want, 8, 2);
    addstr(want, "data");
    putle(want, 5, 4);
    want.insert(want.end(), data, data + 5);
    EXPECT_EQ(Bytes(h, h + 49), want);
}

// sox writes a file, varlo's reader reads it; varlo's writer writes one, sox
// reads it back.
TEST(WavWrite, InteroperatesWithSox) {
    if (!havecommand("sox")) GTEST_SKIP() << "sox not installed";
    TempDir td;
    const std::string in = td.file("sox.wav");
    ASSERT_EQ(runshell("sox -n -r 32000 -c 2 -b 16 " + in + " synth 0.01 sine 440").status, 0);
    std::FILE* f = std::fopen(in.c_str(), "rb");
    WavInfo wi = readheader(f).value();
    std::fclose(f);
    EXPECT_EQ(wi.nch, 2);
    EXPECT_EQ(wi.sfrq, 32000);
    EXPECT_EQ(wi.bps, 2);
    EXPECT_EQ(wi.datalen, 320u * 2 * 2);

    const std::string out = td.file("ours.wav");
    f = std::fopen(out.c_str(), "wb");
    const OutputLayout plain = planoutput(2, 22050, 2, {}, 400, true);
    writeheader(f, plain);
    const unsigned char frame[4] = {0x01, 0x00, 0xFF, 0xFF};  // left 1, right -1
    for (int i = 0; i < 100; ++i) std::fwrite(frame, 1, 4, f);
    EXPECT_TRUE(patchheader(f, plain));
    std::fclose(f);
    RunResult r = runshell("soxi -r " + out + " && soxi -c " + out + " && soxi -b " + out + " && soxi -s " + out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "22050\n2\n16\n100\n");
    r = runshell("sox " + out + " -t raw - | od -An -tx1 -N4");
    EXPECT_EQ(r.out, " 01 00 ff ff\n");
}

// ---- Layouts of the files other programs write ------------------------------------

namespace {

// A chunk with its pad byte.
Bytes ck(const std::string& id, const Bytes& body) {
    Bytes b;
    addstr(b, id);
    putle(b, body.size(), 4);
    b.insert(b.end(), body.begin(), body.end());
    if (body.size() & 1) b.push_back(0);
    return b;
}

Bytes riffof(const std::string& magic, const std::vector<Bytes>& chunks) {
    Bytes b;
    addstr(b, magic);
    putle(b, 0, 4);
    addstr(b, "WAVE");
    for (const Bytes& c : chunks) b.insert(b.end(), c.begin(), c.end());
    return b;
}

Bytes fmtbody(int tag, int nch, int rate, int bps) {
    Bytes b;
    putle(b, uint32_t(tag), 2);
    putle(b, uint32_t(nch), 2);
    putle(b, uint32_t(rate), 4);
    putle(b, uint32_t(rate * nch * bps), 4);
    putle(b, uint32_t(nch * bps), 2);
    putle(b, uint32_t(bps * 8), 2);
    return b;
}

// The 40-byte extensible fmt body with a sub-format tag and valid bits; a
// GUID tail that is not the standard one when odd is set.
Bytes extensible(int sub, int nch, int rate, int bps, int valid, bool odd = false) {
    Bytes b = fmtbody(0xFFFE, nch, rate, bps);
    putle(b, 22, 2);
    putle(b, uint32_t(valid), 2);
    putle(b, 3, 4);
    putle(b, uint32_t(sub), 2);
    const Bytes tail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    b.insert(b.end(), tail.begin(), tail.end());
    if (odd) b.back() ^= 1;
    return b;
}

Bytes ds64(uint64_t riff, uint64_t data, uint64_t frames) {
    Bytes b;
    putle(b, riff, 8);
    putle(b, data, 8);
    putle(b, frames, 8);
    putle(b, 0, 4);
    return b;
}

Bytes lenfield(uint32_t v) {
    Bytes b;
    putle(b, v, 4);
    return b;
}

// "data" with a length field and the bytes that follow.
Bytes datachunk(uint32_t len, const Bytes& body) {
    Bytes b;
    addstr(b, "data");
    putle(b, len, 4);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

std::string ids(const WavInfo& wi) {
    std::string s;
    for (const Chunk& c : wi.chunks) s += std::string(c.id, 4) + "|";
    return s;
}

}  // namespace

TEST(WavRead, LayoutsOfOtherWriters) {
    const Bytes six = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const Bytes info = ck("LIST", {'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 2, 0, 0, 0, 'x', 0});
    const Bytes adtl = ck("LIST", {'a', 'd', 't', 'l'});
    const Bytes other = ck("LIST", {'e', 'x', 'i', 'f'});
    struct Case {
        const char* name;
        Bytes file;
        int nch, bps;
        bool isfloat;
        uint64_t frames;
        long datapos;
        std::string chunks;
    } cases[] = {
        {"JUNK and bext before fmt",
         riffof("RIFF", {ck("JUNK", Bytes(28)), ck("bext", Bytes(602)), ck("fmt ", fmtbody(1, 2, 48000, 2)),
                         ck("data", six)}),
         2, 2, false, 3, 12 + 36 + 610 + 24 + 8, "bext|"},
        {"odd chunks with pad bytes",
         riffof("RIFF", {ck("fmt ", fmtbody(1, 1, 8000, 2)), ck("abcd", {1, 2, 3}), info, ck("data", six)}),
         1, 2, false, 6, 12 + 24 + 12 + 22 + 8, "LIST|"},
        {"extensible PCM, 20 valid bits in 24",
         riffof("RIFF", {ck("fmt ", extensible(1, 2, 44100, 3, 20)), ck("data", six)}), 2, 3, false, 2, 12 + 48 + 8,
         ""},
        {"extensible float", riffof("RIFF", {ck("fmt ", extensible(3, 1, 44100, 4, 32)), ck("data", six)}), 1, 4,
         true, 3, 12 + 48 + 8, ""},
        {"64-bit float", riffof("RIFF", {ck("fmt ", fmtbody(3, 1, 44100, 8)), ck("data", six)}), 1, 8, true, 1,
         12 + 24 + 8, ""},
        {"RF64 sizes in ds64",
         riffof("RF64", {ck("ds64", ds64(0, 8, 2)), ck("fmt ", fmtbody(1, 2, 44100, 2)), datachunk(0xFFFFFFFFu, six)}),
         2, 2, false, 2, 12 + 36 + 24 + 8, ""},
        {"BW64", riffof("BW64", {ck("ds64", ds64(0, 12, 3)), ck("fmt ", fmtbody(1, 2, 44100, 2)),
                                 datachunk(0xFFFFFFFFu, six)}),
         2, 2, false, 3, 12 + 36 + 24 + 8, ""},
        {"RF64 never finished: ds64 sizes 0, samples to the end",
         riffof("RF64", {ck("ds64", ds64(0, 0, 0)), ck("fmt ", fmtbody(1, 2, 44100, 2)), datachunk(0xFFFFFFFFu, six)}),
         2, 2, false, 3, 12 + 36 + 24 + 8, ""},
        {"a frame cut short", riffof("RIFF", {ck("fmt ", fmtbody(1, 2, 44100, 2)), datachunk(7, six)}), 2, 2, false,
         1, 44, ""},
        {"a file shorter than its data length",
         riffof("RIFF", {ck("fmt ", fmtbody(1, 2, 44100, 2)), datachunk(4000, six)}), 2, 2, false, 3, 44, ""},
        {"metadata before and after the data; others are not carried",
         riffof("RIFF", {ck("fmt ", fmtbody(1, 2, 44100, 2)), info, other, ck("cue ", lenfield(0)),
                         ck("data", {1, 2, 3, 4, 5}), adtl, ck("bext", Bytes(700)), other}),
         2, 2, false, 1, 12 + 24 + 22 + 12 + 12 + 8, "LIST|cue |LIST|bext|"},
    };
    for (const Case& c : cases) {
        long pos = 0;
        const Result<WavInfo> wi = tryread(c.file, &pos);
        ASSERT_TRUE(wi) << c.name << ": " << wi.error().text;
        EXPECT_EQ(wi->nch, c.nch) << c.name;
        EXPECT_EQ(wi->bps, c.bps) << c.name;
        EXPECT_EQ(wi->isfloat, c.isfloat) << c.name;
        EXPECT_EQ(wi->frames, c.frames) << c.name;
        EXPECT_EQ(pos, c.datapos) << c.name;
        EXPECT_EQ(long(wi->dataoffset), c.datapos) << c.name;
        EXPECT_EQ(ids(*wi), c.chunks) << c.name;
    }
    // The carried bodies are whole, and a stream in a pipe gets the chunks
    // before the data (it cannot seek past the samples for the others).
    const Bytes file = riffof("RIFF", {ck("fmt ", fmtbody(1, 1, 8000, 1)), info, datachunk(3, {7, 8, 9}), adtl});
    const WavInfo wi = readbytes(file);
    ASSERT_EQ(wi.chunks.size(), 2u);
    EXPECT_EQ(wi.chunks[0].body.size(), 14u);
    EXPECT_EQ(wi.chunks[0].body[12], 'x');
    PipeInput in(file);
    const Result<WavInfo> piped = readheader(in.f);
    ASSERT_TRUE(piped) << piped.error().text;
    EXPECT_EQ(ids(*piped), "LIST|");
    EXPECT_EQ(piped->frames, 3u);
}

TEST(WavRead, RefusedLayouts) {
    const Bytes six = {1, 2, 3, 4, 5, 6};
    struct Case {
        const char* name;
        Bytes file;
        const char* message;
    } cases[] = {
        {"data before fmt", riffof("RIFF", {ck("data", six), ck("fmt ", fmtbody(1, 1, 8000, 2))}), "unknown error 2\n"},
        {"not WAVE", [] {
             Bytes b = riffof("RIFF", {ck("fmt ", fmtbody(1, 1, 8000, 2))});
             std::copy_n("AVI ", 4, b.begin() + 8);
             return b;
         }(), "unknown error 2\n"},
        {"extensible, another sub-format",
         riffof("RIFF", {ck("fmt ", extensible(2, 1, 8000, 2, 16)), ck("data", six)}), "Error: Only PCM is supported.\n"},
        {"extensible, a GUID not of the standard family",
         riffof("RIFF", {ck("fmt ", extensible(1, 1, 8000, 2, 16, true)), ck("data", six)}),
         "Error: Only PCM is supported.\n"},
        {"RF64 without ds64", riffof("RF64", {ck("fmt ", fmtbody(1, 1, 8000, 2)), datachunk(0xFFFFFFFFu, six)}),
         "Error: the RF64 file has no ds64 chunk before its data chunk.\n"},
        {"ds64 too short", riffof("RF64", {ck("ds64", Bytes(20)), ck("fmt ", fmtbody(1, 1, 8000, 2)), ck("data", six)}),
         "Error: the ds64 chunk is 20 bytes long; at least 28 are needed.\n"},
    };
    for (const Case& c : cases) {
        const Result<WavInfo> wi = tryread(c.file);
        ASSERT_FALSE(wi) << c.name;
        EXPECT_EQ(clitext(wi.error()), c.message) << c.name;
    }
}

// An RF64 file past 4 GiB (sparse): the 64-bit data size gives the frames.
TEST(WavRead, RF64BeyondFourGiB) {
    TempDir td;
    const uint64_t data = (uint64_t(5) << 30) + 6;
    Bytes head = riffof("RF64", {ck("ds64", ds64(data + 72, data, data / 6)), ck("fmt ", fmtbody(1, 3, 48000, 2)),
                                 datachunk(0xFFFFFFFFu, {})});
    const std::string path = td.file("big.wav");
    writefile(path, head);
    ASSERT_EQ(::truncate(path.c_str(), off_t(head.size() + data)), 0);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    const Result<WavInfo> wi = readheader(f);
    ASSERT_TRUE(wi) << wi.error().text;
    EXPECT_EQ(wi->datalen, data);
    EXPECT_EQ(wi->frames, data / 6);
    EXPECT_EQ(std::ftell(f), long(head.size()));
    std::fclose(f);
}

TEST(WavWrite, LayoutDecidesRF64BeforeWriting) {
    const uint64_t four = uint64_t(1) << 32;
    struct Case {
        const char* name;
        uint64_t databytes;
        bool patchable, room;
    } cases[] = {
        {"small file", 1000, true, false},
        {"small stream", 1000, false, false},
        {"file of unknown length", unknownframes, true, true},
        {"stream of unknown length", unknownframes, false, false},
        {"file of 4 GiB", four, true, true},
        {"stream of 4 GiB", four, false, true},
        {"just fits", four - 1 - 36, true, false},
        {"one byte more", four - 36, true, true},
    };
    for (const Case& c : cases) {
        const OutputLayout l = planoutput(2, 48000, 2, {}, c.databytes, c.patchable);
        EXPECT_EQ(l.ds64room, c.room) << c.name;
        EXPECT_EQ(l.dataoffset, c.room ? 80u : 44u) << c.name;
    }
    Chunk c;
    std::copy_n("LIST", 4, c.id);
    c.body = {'I', 'N', 'F', 'O', 1};
    const OutputLayout meta = planoutput(2, 48000, 2, {c}, 10, true);
    EXPECT_EQ(meta.dataoffset, 44u + 8 + 6);

    // A stream of known size past 4 GiB is RF64 from its first byte.
    std::FILE* f = std::tmpfile();
    writeheader(f, planoutput(2, 48000, 3, {c}, 6 * four, false), 6 * four);
    std::rewind(f);
    unsigned char h[100];
    ASSERT_EQ(std::fread(h, 1, 100, f), 80u + 14);
    std::fclose(f);
    EXPECT_EQ(std::string(h, h + 4), "RF64");
    EXPECT_EQ(getle32(h + 4), 0xffffffffu);
    EXPECT_EQ(std::string(h + 12, h + 16), "ds64");
    EXPECT_EQ(getle64(h + 20), 6 * four + 94 - 8);
    EXPECT_EQ(getle64(h + 28), 6 * four);
    EXPECT_EQ(getle64(h + 36), four);  // frames of 6 bytes
    EXPECT_EQ(std::string(h + 48, h + 52), "fmt ");
    EXPECT_EQ(std::string(h + 72, h + 76), "LIST");
    EXPECT_EQ(h[85], 0);  // the pad byte of the odd LIST body
    EXPECT_EQ(std::string(h + 86, h + 90), "data");
    EXPECT_EQ(getle32(h + 90), 0xffffffffu);
}

// The patch: the JUNK room becomes ds64 when the file outgrows 32-bit sizes
// (checked on a sparse file), stays JUNK when it does not, and sizes are
// never wrapped.
TEST(WavWrite, PatchBecomesRF64PastFourGiB) {
    TempDir td;
    const uint64_t data = (uint64_t(9) << 29) + 4;  // 4.5 GiB of 16-bit stereo
    for (const bool big : {true, false}) {
        const std::string path = td.file(big ? "big.wav" : "small.wav");
        std::FILE* f = std::fopen(path.c_str(), "w+b");
        const OutputLayout l = planoutput(2, 44100, 2, {}, unknownframes, true);
        writeheader(f, l);
        const uint64_t n = big ? data : 400;
        ASSERT_EQ(fseeko(f, off_t(l.dataoffset + n - 1), SEEK_SET), 0);
        std::fputc(0, f);
        ASSERT_TRUE(patchheader(f, l));
        std::fclose(f);
        std::FILE* r = std::fopen(path.c_str(), "rb");
        unsigned char h[80];
        ASSERT_EQ(std::fread(h, 1, 80, r), 80u);
        std::fclose(r);
        if (big) {
            EXPECT_EQ(std::string(h, h + 4), "RF64");
            EXPECT_EQ(getle32(h + 4), 0xffffffffu);
            EXPECT_EQ(std::string(h + 12, h + 16), "ds64");
            EXPECT_EQ(getle64(h + 20), data + 72);
            EXPECT_EQ(getle64(h + 28), data);
            EXPECT_EQ(getle64(h + 36), data / 4);
            EXPECT_EQ(getle32(h + 76), 0xffffffffu);
            std::FILE* back = std::fopen(path.c_str(), "rb");
            const Result<WavInfo> wi = readheader(back);
            std::fclose(back);
            ASSERT_TRUE(wi) << wi.error().text;
            EXPECT_EQ(wi->frames, data / 4);
        } else {
            EXPECT_EQ(std::string(h, h + 4), "RIFF");
            EXPECT_EQ(getle32(h + 4), 400u + 72);
            EXPECT_EQ(std::string(h + 12, h + 16), "JUNK");
            EXPECT_EQ(getle32(h + 76), 400u);
        }
    }
    // Without the room, a file that outgrew its header is an error.
    const std::string path = td.file("plain.wav");
    std::FILE* f = std::fopen(path.c_str(), "w+b");
    const OutputLayout plain = planoutput(2, 44100, 2, {}, 1000, true);
    writeheader(f, plain);
    ASSERT_EQ(fseeko(f, off_t(data), SEEK_SET), 0);
    std::fputc(0, f);
    const Status st = patchheader(f, plain);
    std::fclose(f);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "Error: the output file grew beyond the sizes its header can hold.\n");
}

TEST(WavMeta, PositionsAndHistoryFollowTheRate) {
    struct Pos {
        uint64_t p;
        int from, to;
        uint64_t want;
    } table[] = {
        {1000, 44100, 48000, 1088}, {2100, 44100, 48000, 2286}, {96000, 48000, 44100, 88200},
        {1, 44100, 48000, 1},       {7, 48000, 8000, 1},        {5, 2, 1, 3},  // 2.5 rounds up
        {uint64_t(1) << 62, 8000, 192000, UINT64_MAX},                      // saturates
    };
    for (const Pos& t : table) {
        EXPECT_EQ(rescaleposition(t.p, t.from, t.to), t.want) << t.p << " " << t.from << " " << t.to;
    }

    Chunk bext;
    std::copy_n("bext", 4, bext.id);
    bext.body.assign(602, 0);
    putle32(&bext.body[338], 441000);
    const std::string old = "A=PCM,F=44100,W=16,M=mono,T=rec";  // no CR LF, then padding
    bext.body.insert(bext.body.end(), old.begin(), old.end());
    bext.body.push_back(0);
    bext.body.push_back(0);
    Chunk shortbext = bext;
    shortbext.body.resize(500);
    Chunk cue;
    std::copy_n("cue ", 4, cue.id);
    putle(cue.body, 1, 4);
    putle(cue.body, 7, 4);
    putle(cue.body, 44100, 4);
    addstr(cue.body, "data");
    putle(cue.body, 0, 4);
    putle(cue.body, 0, 4);
    putle(cue.body, 44100, 4);
    Chunk badcue = cue;
    putle32(badcue.body.data(), 2);  // claims two points, holds one
    const std::vector<Chunk> out = carrychunks({bext, shortbext, cue, badcue}, 44100, 48000, 1, 3);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(getle64(&out[0].body[338]), 480000u);
    EXPECT_EQ(std::string(out[0].body.begin() + 602, out[0].body.end()),
              old + "\r\nA=PCM,F=48000,W=24,M=mono,T=varlo\r\n");
    EXPECT_EQ(getle32(&out[1].body[8]), 48000u);
    EXPECT_EQ(getle32(&out[1].body[24]), 48000u);
}

// A metadata chunk too large to carry is left out, with a warning; the
// samples after it are found all the same.
TEST(WavRead, OversizedMetadataIsLeftOutWithAWarning) {
    TempDir td;
    const uint32_t big = (uint32_t(16) << 20) + 2;
    Bytes head = riffof("RIFF", {ck("fmt ", fmtbody(1, 1, 8000, 2))});
    addstr(head, "LIST");
    putle(head, big, 4);
    addstr(head, "INFO");
    const std::string path = td.file("big.wav");
    writefile(path, head);
    ASSERT_EQ(::truncate(path.c_str(), off_t(head.size() - 4 + big)), 0);
    Bytes tail = ck("data", {1, 0, 2, 0});
    std::FILE* f = std::fopen(path.c_str(), "ab");
    std::fwrite(tail.data(), 1, tail.size(), f);
    std::fclose(f);
    f = std::fopen(path.c_str(), "rb");
    const Result<WavInfo> wi = readheader(f);
    std::fclose(f);
    ASSERT_TRUE(wi) << wi.error().text;
    EXPECT_EQ(wi->frames, 2u);
    EXPECT_TRUE(wi->chunks.empty());
    ASSERT_EQ(wi->warnings.size(), 1u);
    EXPECT_EQ(wi->warnings[0], "Warning: the LIST chunk of 16777218 bytes is too large to carry over; it is left out.\n");
}

// ---- The caps on carried metadata -----------------------------------------------------

namespace {

// A chunk of len bytes whose body begins with head, zeros after.
struct Piece {
    std::string id;
    uint32_t len;
    Bytes head;
};

std::vector<Piece> times(size_t n, const Piece& p) { return std::vector<Piece>(n, p); }

std::vector<Piece> operator+(std::vector<Piece> a, const std::vector<Piece>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Piece emptyinfo{"LIST", 4, bytesof("INFO")};

// A 16-bit mono file with the chunks before and after its 4 bytes of data.
// The zeros of the bodies are left sparse, so that a file of gigabytes of
// metadata costs no disk.
std::string layoutfile(const TempDir& td, const std::vector<Piece>& before, const std::vector<Piece>& after) {
    const std::string path = td.file("meta.wav");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    Bytes b = riffof("RIFF", {ck("fmt ", fmtbody(1, 1, 8000, 2))});
    uint64_t at = 0;
    const auto flush = [&] {
        fseeko(f, off_t(at), SEEK_SET);
        std::fwrite(b.data(), 1, b.size(), f);
        at += b.size();
        b.clear();
    };
    const auto put = [&](const std::vector<Piece>& pieces) {
        for (const Piece& p : pieces) {
            addstr(b, p.id);
            putle(b, p.len, 4);
            b.insert(b.end(), p.head.begin(), p.head.end());
            if (p.len > p.head.size() + 65536) {
                flush();
                at += p.len - p.head.size();
            } else {
                b.resize(b.size() + p.len - p.head.size(), 0);
            }
            if (p.len & 1) b.push_back(0);
        }
    };
    put(before);
    b = concat(b, ck("data", {1, 0, 2, 0}));
    put(after);
    flush();
    std::fclose(f);
    EXPECT_EQ(::truncate(path.c_str(), off_t(at)), 0);
    return path;
}

const std::string capsnote = " left out: at most 4096 chunks of up to 16 MiB, 64 MiB in all, are carried over.\n";

}  // namespace

// What a source brings is kept up to 4096 chunks and 64 MiB, chunk headers
// and pad bytes counted, before the data and after it together; the rest is
// left out with one warning for all of it.  Chunks that could not be carried
// anyway take no room.
TEST(WavRead, CarriedMetadataIsCapped) {
    TempDir td;
    const uint32_t quarter = (uint32_t(16) << 20) - 8;  // 16 MiB in the file with its header
    const uint32_t large = (uint32_t(16) << 20) + 2;
    Bytes badcue;
    putle(badcue, 2, 4);  // two points claimed in 28 bytes
    struct Case {
        const char* name;
        std::vector<Piece> before, after;
        size_t kept;
        std::vector<std::string> warnings;
    } cases[] = {
        {"5000 empty INFO lists: the first 4096", times(5000, emptyinfo), {}, 4096,
         {"Warning: 904 metadata chunks (10848 bytes) are" + capsnote}},
        {"the count spans the data", times(4000, emptyinfo), times(100, {"cue ", 4, {}}) + times(10, emptyinfo), 4096,
         {"Warning: 14 metadata chunks (168 bytes) are" + capsnote}},
        {"64 MiB with headers is all; 12 bytes more is not",
         times(4, {"LIST", quarter, bytesof("INFO")}) + std::vector<Piece>{emptyinfo}, {}, 4,
         {"Warning: 1 metadata chunk (12 bytes) is" + capsnote}},
        {"chunks that cannot be carried take no room",
         times(5000, {"cue ", 0, {}}) + times(10, {"bext", 601, {}}) + times(10, {"cue ", 28, badcue}) +
             times(10, {"LIST", 2, bytesof("IN")}) + times(10, {"LIST", 8, bytesof("exif")}) + times(4096, emptyinfo),
         {}, 4096, {}},
        {"chunks too large: the first named, the others counted",
         times(3, {"LIST", large, bytesof("INFO")}) + times(2, {"bext", 602, {}}), {}, 2,
         {"Warning: the LIST chunk of 16777218 bytes is too large to carry over; it is left out.\n",
          "Warning: 2 metadata chunks (33554452 bytes) are" + capsnote}},
    };
    for (const Case& c : cases) {
        const std::string path = layoutfile(td, c.before, c.after);
        std::FILE* f = std::fopen(path.c_str(), "rb");
        const Result<WavInfo> wi = readheader(f);
        std::fclose(f);
        ASSERT_TRUE(wi) << c.name << ": " << wi.error().text;
        EXPECT_EQ(wi->frames, 2u) << c.name;
        EXPECT_EQ(wi->chunks.size(), c.kept) << c.name;
        EXPECT_EQ(wi->warnings, c.warnings) << c.name;
    }
}

// A stream gives the same: the caps hold while it is read.
TEST(WavRead, CarriedMetadataIsCappedInAPipe) {
    ::signal(SIGPIPE, SIG_IGN);
    Bytes before;
    for (int i = 0; i < 100000; ++i) before = concat(std::move(before), ck("LIST", bytesof("INFO")));
    PipeInput in(header(1, 1, 8000, 16000, 16, before));
    const Result<WavInfo> wi = readheader(in.f);
    ASSERT_TRUE(wi) << wi.error().text;
    EXPECT_EQ(wi->chunks.size(), 4096u);
    EXPECT_EQ(wi->warnings, std::vector<std::string>{"Warning: 95904 metadata chunks (1150848 bytes) are" + capsnote});
}

namespace {

Chunk chunk(const char* id, Bytes body) {
    Chunk c;
    std::copy_n(id, 4, c.id);
    c.body = std::move(body);
    return c;
}

// The header varlo writes for chunks, with 4 bytes of data, read back.
Result<WavInfo> writtenandread(const std::vector<Chunk>& chunks, Bytes* written = nullptr) {
    std::FILE* f = std::tmpfile();
    const OutputLayout l = planoutput(1, 48000, 2, chunks, 4, true);
    writeheader(f, l);
    std::fwrite("\1\0\2\0", 1, 4, f);
    EXPECT_TRUE(patchheader(f, l));
    if (written) {
        std::rewind(f);
        written->resize(l.dataoffset + 4);
        EXPECT_EQ(std::fread(written->data(), 1, written->size(), f), written->size());
    }
    std::rewind(f);
    Result<WavInfo> wi = readheader(f);
    std::fclose(f);
    return wi;
}

// A bext body of n bytes whose coding history (after the 602 fixed bytes)
// is lines of text.
Chunk bextof(size_t n) {
    Bytes b(n, 'x');
    std::fill_n(b.begin(), 602, 0);
    b[n - 2] = '\r';
    b[n - 1] = '\n';
    return chunk("bext", std::move(b));
}

}  // namespace

// The coding-history line is added only where the bext and all the
// metadata stay within the reader's caps, so that varlo's own output,
// converted again, keeps every chunk.
TEST(WavMeta, HistoryLineStaysWithinTheCaps) {
    const std::string line = "A=PCM,F=48000,W=16,M=mono,T=varlo\r\n";
    // An INFO list that takes n bytes in the file.
    const auto infoof = [](size_t n) { return chunk("LIST", concat(bytesof("INFO"), Bytes(n - 12))); };
    const Chunk quarter = infoof(16 << 20);
    struct Case {
        const char* name;
        std::vector<Chunk> chunks;
        bool added;
    } cases[] = {
        {"a bext of 16 MiB, the most the reader takes", {bextof(16 << 20)}, false},
        {"a bext with room for the line", {bextof((16 << 20) - line.size())}, true},
        {"a bext one byte short of that room", {bextof((16 << 20) - line.size() + 1)}, false},
        // The bext takes 610 bytes, and 646 with the line.
        {"2 bytes left in all", {quarter, quarter, quarter, infoof((16 << 20) - 612), chunk("bext", Bytes(602))}, false},
        {"36 bytes left in all", {quarter, quarter, quarter, infoof((16 << 20) - 646), chunk("bext", Bytes(602))}, true},
    };
    for (const Case& c : cases) {
        const Chunk& bext = c.chunks.back();
        const std::vector<Chunk> out = carrychunks(c.chunks, 44100, 48000, 1, 2);
        ASSERT_EQ(out.size(), c.chunks.size()) << c.name;
        const std::vector<unsigned char>& b = out.back().body;
        const size_t want = c.added ? bext.body.size() + line.size() : bext.body.size();
        ASSERT_EQ(b.size(), want) << c.name;
        if (c.added) {
            EXPECT_EQ(std::string(b.end() - long(line.size()), b.end()), line) << c.name;
        }
        // Once written and read back, and again after a second conversion,
        // nothing is left out.
        Result<WavInfo> wi = writtenandread(out);
        ASSERT_TRUE(wi) << c.name << ": " << wi.error().text;
        EXPECT_EQ(wi->chunks.size(), out.size()) << c.name;
        EXPECT_TRUE(wi->warnings.empty()) << c.name << ": " << wi->warnings[0];
        wi = writtenandread(carrychunks(wi->chunks, 48000, 48000, 1, 2));
        ASSERT_TRUE(wi) << c.name << ": " << wi.error().text;
        EXPECT_EQ(wi->chunks.size(), out.size()) << c.name;
        EXPECT_TRUE(wi->warnings.empty()) << c.name << ": " << wi->warnings[0];
    }
}

// A chunk of odd length is written with its pad byte counted in the length
// field, a zero that ends its body: readers of RF64 that do not skip a pad
// byte find the next chunk all the same.
TEST(WavWrite, OddChunksAreWrittenWithEvenLengths) {
    const Chunk bext = chunk("bext", concat(Bytes(602, 0), bytesof("A=PCM,T=x\r\n")));  // 613 bytes
    const Chunk info = chunk("LIST", bytesof("INFOINAM\3\0\0\0ab\0"));                   // 15 bytes
    Bytes h;
    const Result<WavInfo> wi = writtenandread({bext, info}, &h);
    ASSERT_TRUE(wi) << wi.error().text;
    ASSERT_EQ(h.size(), 36u + 8 + 614 + 8 + 16 + 8 + 4);
    EXPECT_EQ(std::string(h.begin() + 36, h.begin() + 40), "bext");
    EXPECT_EQ(getle32(&h[40]), 614u);
    EXPECT_EQ(h[44 + 613], 0);
    EXPECT_EQ(std::string(h.begin() + 658, h.begin() + 662), "LIST");
    EXPECT_EQ(getle32(&h[662]), 16u);
    EXPECT_EQ(h[666 + 15], 0);
    EXPECT_EQ(std::string(h.begin() + 682, h.begin() + 686), "data");
    ASSERT_EQ(wi->chunks.size(), 2u);
    EXPECT_EQ(wi->chunks[0].body, concat(bext.body, {0}));
    EXPECT_EQ(wi->chunks[1].body, concat(info.body, {0}));
}

// ---- Sources that are other audio formats -------------------------------------------

namespace {

const Bytes w64guid = {'r', 'i', 'f', 'f', 0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};

std::string decodefirst(const std::string& what, const std::string& tools) {
    return what + " file, not WAV: decode it to WAV first (for example with " + tools + ")";
}

}  // namespace

// A source in a well-known format is named from its first bytes, with what
// to do about it; anything else shows the bytes found, as before.
TEST(WavRead, NamesOtherAudioFormats) {
    const Bytes tail(40, 0x55);
    struct Case {
        const char* name;
        Bytes file;
        std::string detail;
    } cases[] = {
        {"FLAC", concat(bytesof("fLaC"), tail), decodefirst("a FLAC", "flac -d or ffmpeg")},
        {"MP3 with an ID3 tag", concat(bytesof("ID3\x04"), tail), decodefirst("an MP3", "ffmpeg")},
        {"MPEG-1 layer III frame", concat({0xFF, 0xFB, 0x90, 0x64}, tail), decodefirst("an MP3", "ffmpeg")},
        {"MPEG-2 layer III frame", concat({0xFF, 0xF3, 0x48, 0xC4}, tail), decodefirst("an MP3", "ffmpeg")},
        {"MPEG-1 layer II frame", concat({0xFF, 0xFD, 0x84, 0x04}, tail), decodefirst("an MPEG audio", "ffmpeg")},
        {"Ogg", concat(bytesof("OggS"), tail), decodefirst("an Ogg", "ffmpeg")},
        {"AIFF", concat(bytesof("FORM\x00\x00\x10\x00" "AIFF"), tail), decodefirst("an AIFF", "sox or ffmpeg")},
        {"AIFF-C", concat(bytesof("FORM\x00\x00\x10\x00" "AIFC"), tail), decodefirst("an AIFF-C", "sox or ffmpeg")},
        {"CAF", concat(bytesof("caff"), tail), decodefirst("a CAF", "ffmpeg")},
        {"Wave64", concat(w64guid, tail), decodefirst("a Wave64", "sox or ffmpeg")},
        // Near misses keep the plain description.
        {"ADTS (layer bits 00)", concat({0xFF, 0xF1, 0x50, 0x80}, tail),
         "not a RIFF/WAVE file (it begins with \"\\xFF\\xF1P\\x80\")"},
        {"MPEG frame of a reserved rate", concat({0xFF, 0xFB, 0x9C, 0x64}, tail),
         "not a RIFF/WAVE file (it begins with \"\\xFF\\xFB\\x9Cd\")"},
        {"FORM of another type", concat(bytesof("FORM\x00\x00\x10\x00" "8SVX"), tail),
         "not a RIFF/WAVE file (it begins with \"FORM\")"},
        {"FORM cut short", bytesof("FORM\x00\x00\x10\x00" "AI"), "not a RIFF/WAVE file (it begins with \"FORM\")"},
        {"riff without the Wave64 GUID", concat(bytesof("riff\x2E\x91\xCF\x11\xA5\xD6\x28\xDB\x04\xC1\x00\x01"), tail),
         "not a RIFF/WAVE file (it begins with \"riff\")"},
        {"fLaC cut to three bytes", bytesof("fLa"), "not a RIFF/WAVE file (it begins with \"fLa\")"},
        {"RIFX", concat(bytesof("RIFX"), tail), "not a RIFF/WAVE file (it begins with \"RIFX\")"},
        {"empty", {}, "not a RIFF/WAVE file (the file is empty)"},
        {"two bytes of RIFF", bytesof("RI"), "not a RIFF/WAVE file (it ends after 2 bytes)"},
    };
    for (const Case& c : cases) {
        const Result<WavInfo> wi = tryread(c.file);
        ASSERT_FALSE(wi) << c.name;
        EXPECT_EQ(clitext(wi.error()), "unknown error 1\n") << c.name;
        EXPECT_EQ(wi.error().detail, c.detail) << c.name;
    }
}

// From a pipe, only the bytes that tell the format are read: the refusal
// comes at once, even from a writer that has sent no more and keeps its end
// open (a read past them would fail here with EAGAIN, not wait).
TEST(WavRead, NamesOtherFormatsFromAPipeWithoutReadingOn) {
    struct Case {
        const char* name;
        Bytes first;
        std::string detail;
    } cases[] = {
        {"FLAC", bytesof("fLaC"), decodefirst("a FLAC", "flac -d or ffmpeg")},
        {"AIFF", bytesof("FORM\x00\x00\x10\x00" "AIFF"), decodefirst("an AIFF", "sox or ffmpeg")},
        {"Wave64", w64guid, decodefirst("a Wave64", "sox or ffmpeg")},
    };
    for (const Case& c : cases) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
        ASSERT_EQ(::write(fds[1], c.first.data(), c.first.size()), ssize_t(c.first.size()));
        std::FILE* f = ::fdopen(fds[0], "rb");
        const Result<WavInfo> wi = readheader(f);
        std::fclose(f);
        ::close(fds[1]);
        ASSERT_FALSE(wi) << c.name;
        EXPECT_EQ(wi.error().syserr, 0) << c.name << ": " << std::strerror(wi.error().syserr);
        EXPECT_EQ(wi.error().detail, c.detail) << c.name;
    }
}

// Cue points at a new rate stand at the nearest frame, halves rounded up,
// and a position beyond 32 bits stays at the largest one.
TEST(WavCarry, CuePositionsRoundToTheNearestFrame) {
    struct Case {
        uint32_t at;
        int from, to;
        uint32_t want;
    };
    const Case cases[] = {
        {7, 44100, 48000, 8},      // 7.619
        {1, 44100, 48000, 1},      // 1.088
        {11, 44100, 48000, 12},    // 11.973
        {3, 48000, 24000, 2},      // 1.5
        {5, 48000, 24000, 3},      // 2.5
        {441, 44100, 48000, 480},  // exact
        {4000000000u, 44100, 96000, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        Bytes body;
        putle(body, 1, 4);
        putle(body, 1, 4);     // id
        putle(body, c.at, 4);  // position
        addstr(body, "data");
        putle(body, 0, 4);
        putle(body, 0, 4);
        putle(body, c.at, 4);  // sample offset
        const std::vector<Chunk> out = carrychunks({chunk("cue ", body)}, c.from, c.to, 2, 2);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(getle32(&out[0].body[8]), c.want) << c.at << " at " << c.from << " -> " << c.to;
        EXPECT_EQ(getle32(&out[0].body[24]), c.want) << c.at << " at " << c.from << " -> " << c.to;
    }
}

namespace {

volatile std::sig_atomic_t alarms = 0;
void onalarm(int) { alarms = alarms + 1; }

// A pipe that a child process fills with b in pieces, pausing before each,
// so that its reader waits in read() while signals come.
std::FILE* slowpipe(const Bytes& b, pid_t& child) {
    int fds[2];
    if (::pipe(fds) != 0) return nullptr;
    child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        for (size_t at = 0; at < b.size(); at += 512) {
            ::usleep(1000);
            const size_t n = std::min<size_t>(512, b.size() - at);
            if (::write(fds[1], b.data() + at, n) != ssize_t(n)) ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    return ::fdopen(fds[0], "rb");
}

}  // namespace

// A program that handles a signal without SA_RESTART (as Python does) gets
// reads from a pipe interrupted by it: the readers of WAV and FLAC go on
// where they stopped, through the sniffing of the format, the header or
// metadata and the samples.
TEST(SourceRead, SignalsDoNotFailReadsFromAPipe) {
    TempDir td;
    std::vector<int32_t> words(8000);
    uint32_t x = 12345;
    for (int32_t& w : words) w = int32_t((x = x * 1103515245u + 12345u) >> 16) - 32768;
    const Bytes data = pcmwords(words, 16);
    writefile(td.file("in.wav"), makewav(2, 44100, 16, data));
    ASSERT_EQ(runvarlo({"--quiet", td.file("in.wav"), td.file("in.flac")}).status, 0);
    struct sigaction sa = {}, old = {};
    sa.sa_handler = onalarm;
    sa.sa_flags = 0;  // no SA_RESTART
    ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);
    for (const char* name : {"in.wav", "in.flac"}) {
        pid_t child = -1;
        std::FILE* fp = slowpipe(readfile(td.file(name)), child);
        ASSERT_TRUE(fp && child > 0) << name;
        alarms = 0;
        const itimerval every = {{0, 300}, {0, 300}}, stop = {};
        ::setitimer(ITIMER_REAL, &every, nullptr);
        Bytes got;
        std::string error;
        {
            Result<OpenedSource> o = opensource(fp, name);
            if (!o) error = o.error().text + o.error().detail + std::strerror(o.error().syserr);
            for (bool ended = false; o && !ended;) {
                unsigned char b[4096];
                Result<size_t> n = o->source->read(b, 1024, ended);
                if (!n) {
                    error = n.error().text + std::strerror(n.error().syserr);
                    break;
                }
                got.insert(got.end(), b, b + *n * 4);
            }
        }
        ::setitimer(ITIMER_REAL, &stop, nullptr);
        std::fclose(fp);
        int status = -1;
        ::waitpid(child, &status, 0);
        EXPECT_EQ(error, "") << name;
        EXPECT_TRUE(got == data) << name << ": " << got.size() << " bytes, not " << data.size();
        EXPECT_GT(int(alarms), 20) << name << ": too few signals came to interrupt a read";
    }
    ::sigaction(SIGALRM, &old, nullptr);
}
