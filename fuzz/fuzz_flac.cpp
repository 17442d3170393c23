// The FLAC reader on arbitrary bytes: opening and decoding must give
// frames or an error, never crash, hang or read out of bounds; what it
// accepts must be a format the converters can take.  Its metadata, carried
// into a FLAC stream at another rate and into WAV chunks, must make a
// stream that reads back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "io/flac.h"
#include "io/open.h"
#include "io/wav.h"

namespace {

// At most this many frames are decoded: a few bytes of FLAC can stand for
// millions of frames of silence.
constexpr uint64_t mostframes = uint64_t(1) << 18;

void carry(const varlo::WavInfo& wi) {
    const int dfrq = wi.sfrq == 44100 ? 48000 : 44100;
    std::vector<varlo::Chunk> chunks = wi.chunks;
    std::vector<std::string> warnings;
    varlo::flactowav(wi, "in.flac", chunks, warnings);
    varlo::FlacOutput o;
    o.nch = wi.nch;
    o.rate = dfrq;
    o.bits = 16;
    o.frames = 10;
    o.channelmask = varlo::keptmask(wi.nch, wi.channelmask);
    o.chunks = varlo::carrychunks(wi.chunks, wi.sfrq, dfrq, wi.nch, 2);
    o.blocks = wi.flacblocks;
    o.sfrq = wi.sfrq;
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    if (!out) std::abort();
    {
        varlo::Result<std::unique_ptr<varlo::FrameSink>> sink = varlo::makeflacsink(out, false, "out", o, warnings);
        if (!sink) {
            std::fprintf(stderr, "%s%s\n", sink.error().text.c_str(), sink.error().detail.c_str());
            std::abort();
        }
        std::vector<unsigned char> zeros(size_t(o.nch) * 2 * 10);
        if (!(*sink)->write(zeros.data(), 10, size_t(o.nch) * 2) || !(*sink)->finish()) std::abort();
    }
    std::fclose(out);
    std::FILE* in = fmemopen(buf, len, "rb");
    if (!in) std::abort();
    varlo::Result<varlo::OpenedSource> back = varlo::opensource(in, "out");
    if (!back || !back->info.flac || back->info.nch != wi.nch || back->info.sfrq != dfrq ||
        back->info.chunks.size() != o.chunks.size())
        std::abort();
    std::fclose(in);
    std::free(buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    std::FILE* fp = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!fp) return 0;
    varlo::Result<varlo::OpenedSource> opened = varlo::opensource(fp, "in.flac");
    if (opened && opened->info.flac) {
        const varlo::WavInfo& wi = opened->info;
        if (wi.nch < 1 || wi.nch > 8 || wi.sfrq < 1 || wi.bps < 1 || wi.bps > 4 || wi.isfloat) std::abort();
        varlo::FrameSource& src = *opened->source;
        std::vector<unsigned char> words(size_t(wi.nch) * size_t(wi.bps) * 4096);
        uint64_t got = 0;
        for (bool ended = false; !ended && got < mostframes;) {
            varlo::Result<size_t> r = src.read(words.data(), 4096, ended);
            if (!r) break;
            if (*r > 4096) std::abort();
            got += *r;
        }
        carry(wi);
    }
    std::fclose(fp);
    return 0;
}
