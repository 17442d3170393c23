// Reading, coding, trimming and writing the blocks of the two rate
// converters, and the file-level loop that connects them to the engine.
#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/rounding.h"
#include "dither/dither.h"
#include "resample/detail.h"
#include "resample/resample.h"
#include "wav/wav.h"

namespace varlo::resampledetail {

Result<size_t> readblock(std::FILE* fpi, int nch, SampleFormat in, unsigned char* bytes, float* dst,
                         size_t want, uint64_t frames, uint64_t& framesread, bool& inputdone) {
    const size_t framebytes = size_t(in.bps) * size_t(nch);
    uint64_t ask = inputdone ? 0 : want;
    if (ask + framesread > frames) ask = frames - framesread;
    const size_t got = ask ? std::fread(bytes, 1, size_t(ask) * framebytes, fpi) / framebytes : 0;
    // A failing read is not the end of the input: the blocks would go on
    // with silence and the output would pass for a complete conversion.
    if (std::ferror(fpi))
        return witherrno(makeerror(Errc::read, "Error: cannot read the input file.\n"), errno);
    decodewords(bytes, in, got * size_t(nch), dst);
    framesread += got;
    inputdone = inputdone || std::feof(fpi) || framesread >= frames;
    return got;
}

Error brokeninvariant(const char* expr, const char* function, int line) {
    return makeerror(Errc::invariant, "Assertion failed: (%s), function %s, file varlo, line %d.\n", expr,
                     function, line);
}

void codeblock(BlockOutput& bo, const float* outsamples, size_t blockframes) {
    const size_t n = blockframes * size_t(bo.nch);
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
            packsample(quantize(*bo.quant, double(outsamples[i]) * double(gq), bo.peak, bo.dither, ch), dbps,
                       out);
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
// write is reported with its number.
Status writeframes(const BlockOutput& bo, int64_t first, uint64_t count, int code) {
    const size_t framebytes = size_t(bo.dbps) * size_t(bo.nch);
    const size_t bytes = size_t(count) * framebytes;
    if (std::fwrite(bo.outbytes + size_t(first) * framebytes, 1, bytes, bo.fpo) != bytes)
        return witherrno(makeerror(Errc::shortwrite, "fwrite error(%d).\n", code), errno);
    return {};
}

}  // namespace

Result<bool> emitblock(BlockOutput& bo, size_t blockframes, uint64_t framesread, bool inputdone) {
    int64_t first = 0;
    int64_t avail = int64_t(blockframes);
    if (bo.starting) {
        if (avail < bo.dropframes) {
            bo.dropframes -= avail;
            return false;
        }
        first = bo.dropframes;
        avail -= bo.dropframes;
    }
    if (inputdone) {
        const double x = double(framesread) * bo.dfrq / bo.sfrq;
        if (double(bo.frameswritten + uint64_t(avail)) >= x + 2) {
            const uint64_t total = outputlength(framesread, bo.sfrq, bo.dfrq);
            const uint64_t last = total > bo.frameswritten ? total - bo.frameswritten : 0;
            if (Status st = writeframes(bo, first, last, bo.starting ? 5 : 2); !st) return st.error();
            bo.frameswritten += last;
            bo.starting = false;
            progressshow(bo.progress, 1.0);
            return true;
        }
    }
    const int code = bo.starting ? (inputdone ? 4 : 6) : (inputdone ? 1 : 3);
    if (Status st = writeframes(bo, first, uint64_t(avail), code); !st) return st.error();
    bo.frameswritten += uint64_t(avail);
    bo.starting = false;
    return false;
}

void blockprogress(BlockOutput& bo, uint64_t framesread) {
    if (bo.blocks++ % 8 == 7)
        progressshow(bo.progress, bo.frames ? double(framesread) / double(bo.frames) : 1.0);
}

Result<double> convertfile(RateEngine& e, std::FILE* fpi, std::FILE* fpo, SampleFormat in, int dbps,
                           double gain, uint64_t frames, int twopass, int dither,
                           const ConvertContext& cx) {
    progressstart(cx.progress);
    const int nch = e.nch;
    const size_t uch = size_t(nch);
    const int obytes = twopass ? 4 : dbps;
    const size_t readcap = enginereadcap(e), outcap = e.outcap;

    Block<unsigned char> inbytes, outbytes;
    Block<float> insamples, outsamples;
    if (Status st = zalloc(inbytes, readcap * uch * size_t(in.bps)); !st) return st.error();
    if (Status st = zalloc(insamples, readcap * uch); !st) return st.error();
    if (Status st = zalloc(outsamples, outcap * uch); !st) return st.error();
    if (Status st = zalloc(outbytes, outcap * uch * size_t(obytes)); !st) return st.error();

    BlockOutput bo;
    bo.fpo = fpo;
    bo.nch = nch;
    bo.dbps = obytes;
    bo.sfrq = e.plan.sfrq;
    bo.dfrq = e.plan.dfrq;
    bo.gain = gain;
    bo.twopass = twopass;
    bo.dither = dither;
    bo.quant = cx.quant;
    bo.progress = cx.progress;
    bo.frames = frames;
    bo.outbytes = outbytes.get();
    bo.dropframes = enginedelay(e);

    uint64_t framesread = 0;
    bool inputdone = false;
    for (;;) {
        // One block: the frames it wants, as far as the input gives them.
        const size_t want = enginewants(e);
        Result<size_t> got = readblock(fpi, nch, in, inbytes.get(), insamples.get(), want, frames,
                                       framesread, inputdone);
        if (!got) return got.error();
        // The input gives all a block wants until it ends.
        if (got.value() < want && !inputdone)
            return brokeninvariant("got == want || inputdone", "convertfile", __LINE__);
        Result<EngineStep> step = engineprocess(e, insamples.get(), got.value(), outsamples.get(), outcap,
                                                inputdone);
        if (!step) return step.error();
        if (step->used != got.value() || e.pending != 0)
            return brokeninvariant("the engine took one whole block", "convertfile", __LINE__);

        codeblock(bo, outsamples.get(), step->produced);
        Result<bool> done = emitblock(bo, step->produced, framesread, inputdone);
        if (!done) return done.error();
        if (done.value()) break;
        blockprogress(bo, framesread);
    }
    return bo.peak;
}

}  // namespace varlo::resampledetail
