/*
 * Decodes a block of packed input words into floats, choosing integer, 32-bit float or 64-bit
 * float before the loop; a float size other than 4 is read as 8 bytes.
 */
#include <cstring>

#include "wav/wav.h"

namespace varlo {

void decodewords(const unsigned char* words, SampleFormat f, size_t n, float* out) {
    if (!f.isfloat) {
        for (size_t i = 0; i < n; ++i, words += f.bps) out[i] = decodesample(words, f.bps);
    } else if (f.bps == 4) {
        for (size_t i = 0; i < n; ++i, words += 4) out[i] = decodefloat(std::bit_cast<float>(getle32(words)));
    } else {
        for (size_t i = 0; i < n; ++i, words += 8) out[i] = decodefloat(std::bit_cast<double>(getle64(words)));
    }
}

}  // namespace varlo
