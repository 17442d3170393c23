// The WAV container: what the reader accepts and refuses, and the header the
// writer produces, checked against hand-built bytes and against sox.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "testutil.h"
#include "wav/wav.h"

using namespace varlo;
using namespace testutil;

namespace {

std::FILE* openbytes(const Bytes& b) {
    std::FILE* f = std::tmpfile();
    std::fwrite(b.data(), 1, b.size(), f);
    std::rewind(f);
    return f;
}

void addstr(Bytes& b, const std::string& s) {
    for (char c : s) b.push_back(static_cast<unsigned char>(c));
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
        {"negative channels", header(1, 0xFFFF, 44100, 176400), "channels"},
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
        const std::string m = c.message, text = wi.error().text;
        if (m.back() == '\n')
            EXPECT_EQ(text, m) << c.name;
        else
            EXPECT_NE(text.find(m), std::string::npos) << c.name << ": " << text;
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
