// The streaming engine: buffers of one conversion, the gathering of a block's
// input, and the hand-over of its output.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "fft/fft.h"
#include "resample/detail.h"
#include "resample/polykernels.h"
#include "resample/resample.h"

namespace varlo {

using resampledetail::zalloc;

namespace {

// Frames and floats of the engine's buffers for plan p.
struct EngineSizes {
    size_t incap = 0, outcap = 0, b2len = 0;
};

EngineSizes enginesizes(const RatePlan& p) {
    EngineSizes z;
    const int half = p.fft.nfft / 2, osf = p.osf;
    if (p.up) {
        z.incap = size_t(p.upfill);
        z.outcap = size_t(half / osf + 1);
    } else {
        z.incap = size_t(half / osf + osf + 1);
        z.b2len = size_t(p.poly.ny) + 1 + size_t(half);
        // A block yields at most floor(half * nphase2 / st) + 1 outputs.
        z.outcap = size_t(int64_t(half) * p.poly.nx / p.poly.st + 2);
    }
    return z;
}

}  // namespace

uint64_t conversionbytes(const RatePlan& p, int nch, int bps, int obytes) {
    const EngineSizes z = enginesizes(p);
    const uint64_t uch = uint64_t(nch), f = sizeof(float);
    uint64_t b = uint64_t(p.poly.nx) * uint64_t(p.poly.ny) * f + uint64_t(p.poly.len) * 2 * sizeof(int);
    b += uint64_t(p.fft.nfft) * f + uint64_t(fftworksize(p.fft.nfft)) * sizeof(int) +
         uint64_t(ffttabsize(p.fft.nfft)) * f;
    // The engine: gathered input, transform blocks, stage buffers, output.
    b += z.incap * uch * f + uch * uint64_t(p.fft.nfft) * f + z.outcap * uch * f;
    if (p.up)
        b += z.incap * uch * f + uch * z.outcap * f;
    else
        b += uch * z.b2len * f + z.outcap * 2 * sizeof(int);
    // The file loop: input words and samples, output samples and words.
    b += z.incap * uch * (uint64_t(bps) + f) + z.outcap * uch * (f + uint64_t(obytes));
    return b;
}

Status checkconversion(int sfrq, int dfrq, int nch, int bps, int obytes, const Profile& profile) {
    Result<RatePlan> plan = planconversion(sfrq, dfrq, profile);
    if (!plan) return plan.error();
    const uint64_t bytes = conversionbytes(plan.value(), nch, bps, obytes);
    if (bytes > maxconversionbytes)
        return makeerror(Errc::memory,
                         "Error: not enough memory: converting %d channels from %dHz to %dHz would take "
                         "%.0f MiB, more than the %.0f MiB allowed.\n",
                         nch, sfrq, dfrq, double(bytes) / 1048576.0, double(maxconversionbytes) / 1048576.0);
    return {};
}

Result<RateEngine> makeengine(int sfrq, int dfrq, int nch, const Profile& profile, int threads) {
    Result<RatePlan> plan = planconversion(sfrq, dfrq, profile);
    if (!plan) return plan.error();
    RateEngine e;
    e.plan = std::move(plan.value());
    e.nch = nch;
    RatePlan& p = e.plan;
    if (Status st = buildtables(p, nch); !st) return st.error();

    const size_t uch = size_t(nch);
    const int nfft = p.fft.nfft;
    const EngineSizes z = enginesizes(p);
    e.incap = z.incap;
    e.outcap = z.outcap;
    e.b2len = z.b2len;
    if (Status st = zalloc(e.insamples, e.incap * uch); !st) return st.error();
    if (Status st = zalloc(e.fftbuf, uch * size_t(nfft)); !st) return st.error();
    if (p.up) {
        // The leading zero frames stand for the polyphase filter's delay.
        e.inbuflen = p.poly.taps / 2 / p.poly.nx + 1;
        // The polyphase kernels read a little past the last frame.
        if (Status st = zalloc(e.planar, e.incap * uch + polyslack); !st) return st.error();
        if (Status st = zalloc(e.tailbuf, uch * e.outcap); !st) return st.error();
    } else {
        if (Status st = zalloc(e.buf2, uch * e.b2len + polyslack); !st) return st.error();
        if (Status st = zalloc(e.readpos, e.outcap); !st) return st.error();
        if (Status st = zalloc(e.rowpos, e.outcap); !st) return st.error();
    }
    if (Status st = zalloc(e.outsamples, e.outcap * uch); !st) return st.error();
    // Threads pay only where a block holds enough work: below this length
    // the hand-over of every block between cores costs more than it saves
    // (a 2048-point block of 44100 -> 48000 ran slower on two threads than
    // on one).
    if (nfft >= minthreadfft) e.team = maketeam(channelteam(threads, nch));
    // Each member transforms with its own scratch; the tables are shared.
    const size_t members = size_t(teamsize(e.team.get()));
    e.worklen = size_t(fftworksize(nfft));
    if (Status st = zalloc(e.fftscratch, members * e.worklen); !st) return st.error();
    for (size_t m = 0; m < members; ++m)
        std::memcpy(e.fftscratch.get() + m * e.worklen, p.fft.work.get(), 2 * sizeof(int));
    return e;
}

size_t enginewants(const RateEngine& e) {
    const RatePlan& p = e.plan;
    // Upsampling reads up to a fixed fill; downsampling one source frame for
    // each slot rps, rps + osf, ... below half the transform.
    const size_t block = p.up ? size_t(p.upfill - e.inbuflen)
                              : size_t((p.fft.nfft / 2 - e.rps - 1) / p.osf + 1);
    return block - e.filled;
}

size_t enginereadcap(const RateEngine& e) { return e.incap; }

namespace {

float* gathered(RateEngine& e) {
    const size_t at = e.plan.up ? size_t(e.inbuflen) + e.filled : e.filled;
    return e.insamples.get() + at * size_t(e.nch);
}

}  // namespace

Result<EngineStep> engineprocess(RateEngine& e, const float* in, size_t inframes, float* out,
                                 size_t outroom, bool endofinput) {
    EngineStep step;
    const size_t uch = size_t(e.nch);
    if (e.pending == 0) {
        const size_t need = enginewants(e);
        const size_t take = std::min(inframes, need);
        if (take > 0) std::memcpy(gathered(e), in, take * uch * sizeof(float));
        e.filled += take;
        step.used = take;
        if (take < need && !(endofinput && take == inframes)) return step;
        // What the input no longer gives is silence.
        std::memset(gathered(e), 0, (need - take) * uch * sizeof(float));
        e.filled += need - take;
        size_t blockframes = 0;
        Status st = e.plan.up ? resampledetail::upblock(e, blockframes)
                              : resampledetail::downblock(e, blockframes);
        if (!st) return st.error();
        e.filled = 0;
        e.pending = blockframes;
        e.pendingpos = 0;
    }
    const size_t give = std::min(e.pending, outroom);
    // The channels were filtered apart, each into its own row: interleave.
    for (size_t c = 0; c < uch; ++c) {
        const float* row = e.outsamples.get() + c * e.outcap + e.pendingpos;
        for (size_t f = 0; f < give; ++f) out[f * uch + c] = row[f];
    }
    e.pending -= give;
    e.pendingpos += give;
    step.produced = give;
    return step;
}

int64_t enginedelay(const RateEngine& e) { return e.plan.dropframes; }

uint64_t outputlength(uint64_t n, int sfrq, int dfrq) {
    return uint64_t(std::floor(double(n) * dfrq / sfrq)) + 2;
}

}  // namespace varlo
