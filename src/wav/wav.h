// RIFF/WAVE headers and the coding of PCM words to and from float samples.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/result.h"

namespace varlo {

// What readheader() learns from a source file.
struct WavInfo {
    int nch = 0;            // channels (a stereo frame is two samples)
    int sfrq = 0;           // sampling rate in Hz
    int bps = 0;            // bytes per input sample, 1..4
    uint32_t datalen = 0;   // data chunk length in bytes, as the header says
};

// Reads and checks the header; leaves fp at the first byte of the data
// chunk's body.  Any fault is an Errc::header error.
Result<WavInfo> readheader(std::FILE* fp);

// Writes the 44-byte header for nch channels at dfrq Hz, dbps bytes per
// sample, with both size fields 0.
void writeheader(std::FILE* fp, int nch, int dfrq, int dbps);

// Writes the RIFF and data sizes from the file's final length and flushes;
// an Errc::write error when that fails.
Status patchheader(std::FILE* fp);

// "unknown error N": the numbered header faults.
Error numberederror(int code);

// Little-endian fields.  The stream helpers move 4 or 2 bytes in one call and
// report nothing; a short read yields the bytes that arrived, zero-padded.
uint32_t readle32(std::FILE* fp);
void writele32(std::FILE* fp, uint32_t v);
void writele16(std::FILE* fp, uint32_t v);
inline uint32_t getle32(const unsigned char* b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
inline uint32_t getle16(const unsigned char* b) { return uint32_t(b[0]) | uint32_t(b[1]) << 8; }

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

// n words of bps bytes each, decoded into n floats.
void decodewords(const unsigned char* words, int bps, size_t n, float* out);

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

}  // namespace varlo
