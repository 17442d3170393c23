// The coding of samples: integer PCM and IEEE float words to and from the
// float and double samples the converters work on, and the elements of the
// two-pass store.  Known to every part; no file format is involved.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace varlo {

// How the input words are coded: integer PCM of 1 to 4 bytes (1: offset
// binary), or IEEE floating point of 4 or 8 bytes.
struct SampleFormat {
    int bps = 2;           // bytes per sample
    bool isfloat = false;
    // Integer words of 2 or 4 bytes whose values are narrower, held in the
    // low bits and sign-extended: 24 in a 4-byte word is a 24-bit value,
    // decoded as a 24-bit word is (8 and 16 likewise).  0: the word's own
    // width.
    int bits = 0;
};

// The count (of frames, or of bytes) of a data chunk whose length is not
// known and that is read to the end of its stream.
inline constexpr uint64_t unknownframes = UINT64_MAX;

// Little-endian fields in memory.
inline uint32_t getle32(const unsigned char* b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
inline uint32_t getle16(const unsigned char* b) { return uint32_t(b[0]) | uint32_t(b[1]) << 8; }
inline uint64_t getle64(const unsigned char* b) { return uint64_t(getle32(b)) | uint64_t(getle32(b + 4)) << 32; }
inline void putle16(unsigned char* b, uint32_t v) {
    b[0] = static_cast<unsigned char>(v);
    b[1] = static_cast<unsigned char>(v >> 8);
}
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

// Stores r as dbps (1..4) bytes: 8-bit offset binary, else little-endian.
inline void packsample(int r, int dbps, unsigned char* b) {
    switch (dbps) {
        case 1: b[0] = static_cast<unsigned char>(r + 128); break;
        case 2:
            b[0] = static_cast<unsigned char>(r);
            b[1] = static_cast<unsigned char>(r >> 8);
            break;
        case 3:
            b[0] = static_cast<unsigned char>(r);
            b[1] = static_cast<unsigned char>(r >> 8);
            b[2] = static_cast<unsigned char>(r >> 16);
            break;
        default:
            b[0] = static_cast<unsigned char>(r);
            b[1] = static_cast<unsigned char>(r >> 8);
            b[2] = static_cast<unsigned char>(r >> 16);
            b[3] = static_cast<unsigned char>(uint32_t(r) >> 24);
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
