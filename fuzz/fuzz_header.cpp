// The header reader on arbitrary bytes: it must return a WavInfo or an
// error, never crash, hang or read out of bounds, and what it accepts must
// be a format the converters can take, with no more frames than the bytes
// given.  Its metadata, written out again, must read back.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "io/wav.h"

namespace {

// What the writer makes of the chunks carried from wi reads back: the
// header is as long as its layout says, and the reader finds the format and
// every carried chunk in it.
void roundtrip(const varlo::WavInfo& wi) {
    const int dfrq = wi.sfrq == 44100 ? 48000 : 44100;
    // A byte rate that fits the header's field (the driver refuses others).
    const int dbps = int64_t(dfrq) * wi.nch * 3 <= INT32_MAX ? 3 : 1;
    // Channel counts up to 65535 make byte rates no header holds even at
    // one byte a sample: the driver refuses such an output.
    if (int64_t(dfrq) * wi.nch * dbps > INT32_MAX) return;
    std::vector<varlo::Chunk> carried = varlo::carrychunks(wi.chunks, wi.sfrq, dfrq, wi.nch, dbps);
    const size_t ncarried = carried.size();
    const uint64_t databytes = uint64_t(wi.nch) * uint64_t(dbps) * 5;
    const varlo::OutputLayout l = varlo::planoutput(wi.nch, dfrq, dbps, std::move(carried), databytes, false);
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    if (!out) std::abort();
    varlo::writeheader(out, l, databytes);
    for (uint64_t i = 0; i < databytes; ++i) std::fputc(0, out);
    std::fclose(out);
    if (len != l.dataoffset + databytes) std::abort();
    std::FILE* in = fmemopen(buf, len, "rb");
    if (!in) std::abort();
    const varlo::Result<varlo::WavInfo> back = varlo::readheader(in);
    std::fclose(in);
    if (!back || back->nch != wi.nch || back->sfrq != dfrq || back->bps != dbps || back->frames != 5 ||
        back->dataoffset != l.dataoffset || back->chunks.size() != ncarried)
        std::abort();
    std::free(buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // fmemopen refuses a buffer of length 0; an empty file is /dev/null.
    std::FILE* fp = size ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : std::fopen("/dev/null", "rb");
    if (!fp) return 0;
    const varlo::Result<varlo::WavInfo> wi = varlo::readheader(fp);
    if (wi) {
        const bool bpsok = wi->isfloat ? wi->bps == 4 || wi->bps == 8 : wi->bps >= 1 && wi->bps <= 4;
        if (wi->nch < 1 || wi->sfrq < 1 || !bpsok) std::abort();
        const uint64_t framebytes = uint64_t(wi->bps) * uint64_t(wi->nch);
        if (wi->lengthknown && wi->frames > wi->datalen / framebytes) std::abort();
        if (wi->frames != varlo::unknownframes && wi->frames * framebytes > size) std::abort();
        roundtrip(*wi);
    } else if (wi.error().text.empty()) {
        std::abort();
    }
    std::fclose(fp);
    return 0;
}
