/*
 * Turns a block of raw input words into float or double samples, one overload for each precision.
 * Both split integer from IEEE float input, then loop by word size: integers are multiplied by one
 * scale fixed beforehand, floats pass through the NaN and range handling. No state is kept between
 * calls, and n counts words, not frames.
 */
#include <cstdint>
#include <cstring>

#include "base/samples.h"

namespace varlo {

void decodewords(const unsigned char* words, SampleFormat f, size_t n, float* out) {
    if (!f.isfloat) {
        // One loop per word size, each as decodesample computes it, so that
        // the common sizes run without a switch per word and vectorise.
        // Narrower values in the word are scaled as words of their own width.
        const double scale = double(decodescale[f.bits ? f.bits / 8 : f.bps]);
        switch (f.bps) {
            case 2:
                for (size_t i = 0; i < n; ++i) {
                    const int32_t w = int16_t(uint16_t(words[2 * i] | words[2 * i + 1] << 8));
                    out[i] = static_cast<float>(double(w) * scale);
                }
                break;
            case 3:
                for (size_t i = 0; i < n; ++i) {
                    // The bytes go into the top of the word so that bit 23 lands on the sign bit:
                    // 00 00 80 becomes 0x80000000, and the shift back gives -8388608.
                    const uint32_t u = uint32_t(words[3 * i]) << 8 | uint32_t(words[3 * i + 1]) << 16 |
                                       uint32_t(words[3 * i + 2]) << 24;
                    const int32_t w = int32_t(u) >> 8;  // sign-extended from 24 bits
                    out[i] = static_cast<float>(double(w) * scale);
                }
                break;
            default:
                // decodesample picks its scale from the byte count alone, so narrower values are
                // handled here: 8388607 held as 24 bits gives 1.0, where the 32-bit scale would
                // give about 0.0039.
                if (f.bps == 4 && f.bits) {
                    for (size_t i = 0; i < n; ++i, words += 4)
                        out[i] = static_cast<float>(double(int32_t(getle32(words))) * scale);
                    break;
                }
                for (size_t i = 0; i < n; ++i, words += f.bps) out[i] = decodesample(words, f.bps);
                break;
        }
    } else if (f.bps == 4) {
        for (size_t i = 0; i < n; ++i, words += 4) out[i] = decodefloat(std::bit_cast<float>(getle32(words)));
    } else {
        // The limit is applied while the value is still a double, so 1e300 becomes 1e30 instead of
        // overflowing the float.
        for (size_t i = 0; i < n; ++i, words += 8) out[i] = decodefloat(std::bit_cast<double>(getle64(words)));
    }
}

void decodewords(const unsigned char* words, SampleFormat f, size_t n, double* out) {
    if (!f.isfloat) {
        const double fullscale[5] = {1.0, 127.0, 32767.0, 8388607.0, 2147483648.0};
        const double scale = 1.0 / fullscale[f.bits ? f.bits / 8 : f.bps];
        switch (f.bps) {
            case 2:
                for (size_t i = 0; i < n; ++i)
                    out[i] = double(int16_t(uint16_t(words[2 * i] | words[2 * i + 1] << 8))) * scale;
                break;
            case 3:
                for (size_t i = 0; i < n; ++i) {
                    const uint32_t u = uint32_t(words[3 * i]) << 8 | uint32_t(words[3 * i + 1]) << 16 |
                                       uint32_t(words[3 * i + 2]) << 24;
                    out[i] = double(int32_t(u) >> 8) * scale;
                }
                break;
            case 1:
                for (size_t i = 0; i < n; ++i) out[i] = double(int32_t(words[i]) - 128) * scale;
                break;
            default:
                // Narrow and full-width words share this loop because scale already allows for
                // bits. At full width the largest word stays just below 1.0.
                for (size_t i = 0; i < n; ++i, words += 4) out[i] = double(int32_t(getle32(words))) * scale;
                break;
        }
    } else if (f.bps == 4) {
        for (size_t i = 0; i < n; ++i, words += 4) out[i] = decodefloatd(double(std::bit_cast<float>(getle32(words))));
    } else {
        for (size_t i = 0; i < n; ++i, words += 8) out[i] = decodefloatd(std::bit_cast<double>(getle64(words)));
    }
}

}  // namespace varlo
