// Coding, trimming and writing the blocks of the two rate converters.
#include <cmath>
#include <cstring>

#include "base/rounding.h"
#include "cli/cli.h"
#include "dither/dither.h"
#include "resample/resample.h"
#include "wav/wav.h"

namespace varlo {

BlockOutput startoutput(std::FILE* fpo, int nch, int dbps, int sfrq, int dfrq, double gain,
                        uint32_t frames, int twopass, int dither, unsigned char* outbytes,
                        int64_t dropframes) {
    BlockOutput bo;
    bo.fpo = fpo;
    bo.nch = nch;
    bo.dbps = dbps;
    bo.sfrq = sfrq;
    bo.dfrq = dfrq;
    bo.gain = gain;
    bo.frames = frames;
    bo.twopass = twopass;
    bo.dither = dither;
    bo.outbytes = outbytes;
    bo.dropframes = dropframes;
    return bo;
}

void readblock(std::FILE* fpi, int nch, int bps, unsigned char* bytes, float* dst, size_t want,
               uint32_t frames, uint64_t& framesread, bool& inputdone) {
    const size_t framebytes = size_t(bps) * size_t(nch);
    uint64_t ask = inputdone ? 0 : want;
    if (ask + framesread > frames) ask = frames - framesread;
    const size_t got = ask ? std::fread(bytes, 1, size_t(ask) * framebytes, fpi) / framebytes : 0;
    // A failing read is not the end of the input: the blocks would go on
    // with silence and the output would pass for a complete conversion.
    if (std::ferror(fpi)) fatal("Error: cannot read the input file.\n");
    const size_t n = got * size_t(nch);
    const unsigned char* src = bytes;
    for (size_t i = 0; i < n; ++i, src += bps) dst[i] = decodesample(src, bps);
    std::memset(dst + n, 0, (want - got) * size_t(nch) * sizeof(float));
    framesread += got;
    inputdone = inputdone || std::feof(fpi) || framesread >= frames;
}

void codeblock(BlockOutput& bo, const float* outsamples, int blockframes) {
    const size_t n = size_t(blockframes) * size_t(bo.nch);
    unsigned char* out = bo.outbytes;
    if (bo.twopass) {
        double peak = bo.peak;
        for (size_t i = 0; i < n; ++i, out += 4) {
            const float v = static_cast<float>(outsamples[i] * bo.gain);
            peak = std::fmax(peak, double(std::fabs(v)));
            puttemp(v, out);
        }
        bo.peak = peak;
        return;
    }
    const int dbps = bo.dbps;
    const float gq = static_cast<float>(bo.gain * outranges[dbps].fs);
    if (bo.dither) {
        int ch = 0;
        for (size_t i = 0; i < n; ++i, out += dbps) {
            packsample(quantize(double(outsamples[i]) * double(gq), bo.peak, bo.dither, ch), dbps, out);
            if (++ch == bo.nch) ch = 0;
        }
    } else {
        for (size_t i = 0; i < n; ++i, out += dbps) {
            const float y = outsamples[i] * gq;
            packsample(clipsample(roundsample(y), dbps, bo.peak), dbps, out);
        }
    }
}

namespace {

// One write of count frames from frame first of the coded block; a short
// write is reported with its number and ends the process at once.
void writeframes(const BlockOutput& bo, int64_t first, uint64_t count, int code) {
    const size_t framebytes = size_t(bo.dbps) * size_t(bo.nch);
    const size_t bytes = size_t(count) * framebytes;
    if (std::fwrite(bo.outbytes + size_t(first) * framebytes, 1, bytes, bo.fpo) != bytes)
        abortprocess("fwrite error(%d).\n", code);
}

}  // namespace

bool emitblock(BlockOutput& bo, int blockframes, uint64_t framesread, bool inputdone) {
    int64_t first = 0;
    int64_t avail = blockframes;
    if (bo.starting) {
        if (blockframes < bo.dropframes) {
            bo.dropframes -= blockframes;
            return false;
        }
        first = bo.dropframes;
        avail = blockframes - bo.dropframes;
    }
    if (inputdone) {
        const double x = double(framesread) * bo.dfrq / bo.sfrq;
        if (double(bo.frameswritten + uint64_t(avail)) >= x + 2) {
            const uint64_t total = uint64_t(std::floor(x)) + 2;
            const uint64_t last = total > bo.frameswritten ? total - bo.frameswritten : 0;
            writeframes(bo, first, last, bo.starting ? 5 : 2);
            bo.frameswritten += last;
            bo.starting = false;
            progressshow(1.0);
            return true;
        }
    }
    writeframes(bo, first, uint64_t(avail), bo.starting ? (inputdone ? 4 : 6) : (inputdone ? 1 : 3));
    bo.frameswritten += uint64_t(avail);
    bo.starting = false;
    return false;
}

void blockprogress(BlockOutput& bo, uint64_t framesread) {
    if (bo.blocks++ % 8 == 7)
        progressshow(bo.frames ? double(framesread) / double(bo.frames) : 1.0);
}

}  // namespace varlo
