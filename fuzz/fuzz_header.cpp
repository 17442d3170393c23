// The header reader on arbitrary bytes: it must return a WavInfo or an
// error, never crash, hang or read out of bounds, and what it accepts must
// be a format the converters can take.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "wav/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // fmemopen refuses a buffer of length 0; an empty file is /dev/null.
    std::FILE* fp = size ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : std::fopen("/dev/null", "rb");
    if (!fp) return 0;
    const varlo::Result<varlo::WavInfo> wi = varlo::readheader(fp);
    if (wi) {
        const bool bpsok = wi->isfloat ? wi->bps == 4 || wi->bps == 8 : wi->bps >= 1 && wi->bps <= 4;
        if (wi->nch < 1 || wi->sfrq < 1 || !bpsok) std::abort();
    } else if (wi.error().text.empty()) {
        std::abort();
    }
    std::fclose(fp);
    return 0;
}
