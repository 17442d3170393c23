// RIFF/WAVE and RF64 headers, the metadata carried between them, and the
// coding of PCM and float words to and from float samples.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/result.h"

namespace varlo {

// How the input words are coded: integer PCM of 1 to 4 bytes (1: offset
// binary), or IEEE floating point of 4 or 8 bytes.
struct SampleFormat {
    int bps = 2;           // bytes per sample
    bool isfloat = false;
};

// A chunk carried from the source to the output: its id and its body (no
// pad byte).
struct Chunk {
    char id[4] = {0, 0, 0, 0};
    std::vector<unsigned char> body;
};

// The bytes a chunk with a body of len bytes takes in a file: its 8-byte
// header, the body and the pad byte of an odd length.
inline constexpr uint64_t chunkbytes(uint64_t len) { return 8 + len + (len & 1); }

// The most metadata one source brings to its output: chunks of at most
// maxchunkbody bytes each, at most maxcarriedchunks of them, taking at most
// maxcarriedbytes (counted with chunkbytes) in all.  The reader leaves out
// what lies beyond, and what carrychunks adds stays within the same caps, so
// that varlo's own output reads back whole.
inline constexpr uint64_t maxchunkbody = uint64_t(16) << 20;
inline constexpr size_t maxcarriedchunks = 4096;
inline constexpr uint64_t maxcarriedbytes = uint64_t(64) << 20;

// The count (of frames, or of bytes) of a data chunk whose length is not
// known and that is read to the end of its stream.
inline constexpr uint64_t unknownframes = UINT64_MAX;

// What readheader() learns from a source file.
struct WavInfo {
    int nch = 0;            // channels (a stereo frame is two samples)
    int sfrq = 0;           // sampling rate in Hz
    int bps = 0;            // bytes per input sample: 1..4, or 4 and 8 for float
    bool isfloat = false;   // IEEE floating-point samples
    int validbits = 0;      // the extensible format's valid bits; 0 when not given
    bool rf64 = false;      // an RF64 or BW64 file: the sizes are in its ds64 chunk
    // false: the data length is 0xFFFFFFFF (a stream), or an RF64 ds64 size
    // of 0 (a recording never finished)
    bool lengthknown = true;
    uint64_t datalen = 0;   // data length in bytes, as the header says
    uint64_t dataoffset = 0;  // the data body's first byte, from the start of the file
    // Whole frames to convert: the header's length, cut to what a regular
    // file holds; unknownframes for a stream of unknown length.
    uint64_t frames = 0;
    std::vector<Chunk> chunks;  // metadata to carry over, in file order
    std::vector<std::string> warnings;  // metadata that was found but is not carried

    SampleFormat format() const { return {bps, isfloat}; }
};

// Reads and checks the header; leaves fp at the first byte of the data
// chunk's body.  The chunks are scanned in any order up to the data chunk,
// and, in a regular file, after it too for the metadata that follows the
// samples.  Metadata beyond the caps above is left out, with warnings.  Any
// fault of the header is an Errc::header error (a source in another
// well-known audio format is named in its detail); failing to seek back to
// the samples is Errc::read.
Result<WavInfo> readheader(std::FILE* fp);

// "unknown error N": the numbered header faults.
Error numberederror(int code);

// ---- The output file's header --------------------------------------------------
// Integer PCM at dfrq Hz, dbps bytes per sample.  With no chunks and no room
// for 64-bit sizes the header is the plain 44 bytes: "RIFF", "WAVE", a
// 16-byte fmt chunk, "data".  Carried chunks stand between fmt and data, so
// a reader that does not seek finds them.  ds64room reserves a 28-byte JUNK
// chunk right after "WAVE" that becomes the ds64 chunk of an RF64 file if
// the sizes outgrow 32 bits.
struct OutputLayout {
    int nch = 0, dfrq = 0, dbps = 0;
    std::vector<Chunk> chunks;
    bool ds64room = false;
    uint64_t dataoffset = 44;  // where the samples begin
};

// The layout of an output whose data takes databytes (unknownframes when
// that is not known).  patchable: the sizes are written at the end; when
// the data may reach 4 GiB, or its size is not known, room for the ds64
// chunk is kept.  A stream that cannot be patched gets the room only when
// the size known in advance needs it.
OutputLayout planoutput(int nch, int dfrq, int dbps, std::vector<Chunk> chunks, uint64_t databytes,
                        bool patchable);

// Writes the header with both sizes 0, to be patched at the end.
void writeheader(std::FILE* fp, const OutputLayout& layout);
// Writes the header of a stream with its final sizes for databytes of data
// (RF64 when they need it and the layout has the room); unknownframes puts
// 0xFFFFFFFF, a stream's unknown length.
void writeheader(std::FILE* fp, const OutputLayout& layout, uint64_t databytes);

// Writes the final sizes from the length written, the stream's position
// when it is called (an RF64 header when they do not fit 32 bits), and
// flushes; an Errc::write error when that fails.
Status patchheader(std::FILE* fp, const OutputLayout& layout);

// The carried chunks adjusted to an output at dfrq Hz from sfrq: sample
// positions rescaled (bext TimeReference, cue points, adtl lengths) and one
// coding-history line appended to bext where it fits the caps above.
// Chunks that are malformed are dropped.
std::vector<Chunk> carrychunks(std::vector<Chunk> chunks, int sfrq, int dfrq, int nch, int dbps);

// The sample position p at sfrq Hz, at dfrq Hz: rounded to the nearest.
uint64_t rescaleposition(uint64_t p, int sfrq, int dfrq);

// Little-endian fields.  The stream helpers move 4 or 2 bytes in one call and
// report nothing; a short read yields the bytes that arrived, zero-padded.
uint32_t readle32(std::FILE* fp);
void writele32(std::FILE* fp, uint32_t v);
void writele16(std::FILE* fp, uint32_t v);
inline uint32_t getle32(const unsigned char* b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
inline uint32_t getle16(const unsigned char* b) { return uint32_t(b[0]) | uint32_t(b[1]) << 8; }
inline uint64_t getle64(const unsigned char* b) { return uint64_t(getle32(b)) | uint64_t(getle32(b + 4)) << 32; }
inline void putle32(unsigned char* b, uint32_t v) {
    b[0] = static_cast<unsigned char>(v);
    b[1] = static_cast<unsigned char>(v >> 8);
    b[2] = static_cast<unsigned char>(v >> 16);
    b[3] = static_cast<unsigned char>(v >> 24);
}
inline void putle64(unsigned char* b, uint64_t v) {
    putle32(b, uint32_t(v));
    putle32(b + 4, uint32_t(v >> 32));
}

// ---- Sample coding ---------------------------------------------------------
// Samples are single-precision floats with full scale 1.0.  Input words are
// scaled by the single nearest to 1/(2^(n-1) - 1), so the positive full-scale
// word decodes to exactly 1.0 and the negative one to slightly below -1.0.
inline constexpr float decodescale[5] = {
    0.0f,
    std::bit_cast<float>(0x3C010204u),  // 1/127
    std::bit_cast<float>(0x38000100u),  // 1/32767
    std::bit_cast<float>(0x34000001u),  // 1/8388607
    std::bit_cast<float>(0x30000000u),  // 2^-31
};

// One input word of bps bytes (1: offset binary; 2..4: little-endian two's
// complement) as a float: w times the scale, rounded once to single.
inline float decodesample(const unsigned char* b, int bps) {
    int32_t w;
    switch (bps) {
        case 1: w = int32_t(b[0]) - 128; break;
        case 2: w = int16_t(uint16_t(b[0] | b[1] << 8)); break;
        case 3: {
            w = int32_t(b[0] | b[1] << 8 | b[2] << 16);
            if (w >= 8388608) w -= 16777216;
            break;
        }
        default: w = int32_t(getle32(b)); break;
    }
    return static_cast<float>(double(w) * double(decodescale[bps]));
}

// An IEEE float input value as a sample: as it stands, but NaN becomes 0.0
// and an infinity full scale, so that one bad value cannot spread through a
// filter block.  Values beyond full scale stay as they are up to
// floatlimit (600 dB above it), where they are held, so that no filter sum
// can overflow to an infinity.
inline constexpr double floatlimit = 1e30;
inline float decodefloat(double v) {
    if (v != v) return 0.0f;
    if (v > floatlimit) return v == HUGE_VAL ? 1.0f : float(floatlimit);
    if (v < -floatlimit) return v == -HUGE_VAL ? -1.0f : -float(floatlimit);
    return static_cast<float>(v);
}

inline double decodefloatd(double v) {
    if (v != v) return 0.0;
    if (v > floatlimit) return v == HUGE_VAL ? 1.0 : floatlimit;
    if (v < -floatlimit) return v == -HUGE_VAL ? -1.0 : -floatlimit;
    return v;
}

// n words of the input format, decoded into n floats.  A 64-bit float is
// rounded once to single precision.
void decodewords(const unsigned char* words, SampleFormat f, size_t n, float* out);
// The same into doubles, for precise conversions: an integer word is w
// times the reciprocal of the full-scale value of its size (127, 32767,
// 8388607; 2^31 for 32 bits), in double; a float word is as it stands, with
// the same treatment of NaN, infinities and values beyond floatlimit.
void decodewords(const unsigned char* words, SampleFormat f, size_t n, double* out);

// Stores r as dbps (1..3) bytes: 8-bit offset binary, else little-endian.
inline void packsample(int r, int dbps, unsigned char* b) {
    switch (dbps) {
        case 1: b[0] = static_cast<unsigned char>(r + 128); break;
        case 2:
            b[0] = static_cast<unsigned char>(r);
            b[1] = static_cast<unsigned char>(r >> 8);
            break;
        default:
            b[0] = static_cast<unsigned char>(r);
            b[1] = static_cast<unsigned char>(r >> 8);
            b[2] = static_cast<unsigned char>(r >> 16);
            break;
    }
}

// Temporary-file element of two-pass mode: the four bytes of a float,
// little-endian.
inline void puttemp(float v, unsigned char* b) {
    uint32_t u = std::bit_cast<uint32_t>(v);
    b[0] = static_cast<unsigned char>(u);
    b[1] = static_cast<unsigned char>(u >> 8);
    b[2] = static_cast<unsigned char>(u >> 16);
    b[3] = static_cast<unsigned char>(u >> 24);
}
inline float gettemp(const unsigned char* b) { return std::bit_cast<float>(getle32(b)); }
// The element of a precise conversion: the eight bytes of a double.
inline void puttempd(double v, unsigned char* b) {
    const uint64_t u = std::bit_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(u >> (8 * i));
}
inline double gettempd(const unsigned char* b) { return std::bit_cast<double>(getle64(b)); }

}  // namespace varlo
