#include "wav/wav.h"

namespace varlo {

void decodewords(const unsigned char* words, int bps, size_t n, float* out) {
    for (size_t i = 0; i < n; ++i, words += bps) out[i] = decodesample(words, bps);
}

}  // namespace varlo
