// Conversion to a higher rate: polyphase filter up to osf * dfrq, the long FFT
// filter at that rate, then every osf-th sample.
#include <cmath>
#include <cstring>

#include "base/cpu.h"
#include "resample/detail.h"
#include "resample/polykernels.h"
#include "resample/resample.h"

namespace varlo {

using resampledetail::brokeninvariant;

polykern::PolyRun polyrunfor(int ny) {
#if defined(VARLO_HAVE_AVX2)
    if (activeisa() == Isa::avx2) return polykern_avx2::pickrun(ny);
#endif
    return polykern::pickrun(ny);
}

namespace {

// One run of the channel threads: n blocks planned in e.plans.
struct UpRun {
    RateEngine* e;
    polykern::PolyRun run;  // the polyphase kernel
    int n;
};

// One channel's block: its frames from the read position into its own
// contiguous copy (so the taps of a phase are adjacent in memory; a non-zero
// step of the pattern moves the read position by one frame), the
// polyphase stage into the transform block, the FFT filter, then every
// osf-th sample added to the previous block's tail.
void upchannel(RateEngine& e, const BlockPlan& b, polykern::PolyRun run, int ch, int* work) {
    const RatePlan& plan = e.plan;
    const Polyphase& ph = plan.poly;
    const size_t uch = size_t(e.nch);
    const int nfft = plan.fft.nfft, n2b2 = nfft / 2, osf = plan.osf;
    const float* src = e.insamples.get() + (b.window + b.rpos) * uch + size_t(ch);
    float* __restrict x = e.planar.get() + size_t(ch) * (e.incap + polyslack);
    for (size_t i = 0; i < b.avail; ++i) x[i] = src[i * uch];

    float* f = e.fftbuf.get() + size_t(ch) * size_t(nfft);
    run(f, n2b2, x, ph.coef.get(), ph.order.get(), ph.step.get(), ph.len, b.phase, ph.ny);
    std::memset(f + n2b2, 0, size_t(n2b2) * sizeof(float));
    fftconvolve(plan.fft, f, work);

    float* tail = e.tailbuf.get() + size_t(ch) * e.outcap;
    float* out = e.outsamples.get() + size_t(ch) * e.outrow + b.outoff;
    int k = b.keepstart, j = 0;
    for (; k < n2b2; k += osf, ++j) out[j] = tail[j] + f[k];
    for (j = 0; k < nfft; k += osf, ++j) tail[j] = f[k];
}

void upjob(void* ctx, int member) {
    const UpRun& r = *static_cast<const UpRun*>(ctx);
    RateEngine& e = *r.e;
    const int members = teamsize(e.team.get());
    int* work = e.fftscratch.get() + size_t(member) * e.worklen;
    for (int ch = member; ch < e.nch; ch += members)
        for (int b = 0; b < r.n; ++b) upchannel(e, e.plans[size_t(b)], r.run, ch, work);
}

}  // namespace

Status resampledetail::upblocks(RateEngine& e, const float* in, const size_t* got, int n) {
    const RatePlan& plan = e.plan;
    const Polyphase& ph = plan.poly;
    const int nphase1 = ph.nx;
    const int nfft = plan.fft.nfft, n2b2 = nfft / 2, osf = plan.osf;
    const size_t uch = size_t(e.nch);
    float* big = e.insamples.get();

    // Plan the blocks: every channel from the same position and phase.  A
    // block's input follows the frames the previous one kept, so the blocks
    // of one run lie one after another in the gathered input, each in its
    // own window, and the frames no later output needs are dropped once, at
    // the end.
    int64_t inbuflen = e.inbuflen, rp1 = e.rp1;
    int phase = e.phasepos1, keepstart = e.keepstart;
    size_t window = 0, outoff = 0, from = 0;
    for (int i = 0; i < n; ++i) {
        const size_t want = size_t(plan.upfill - inbuflen);
        if (in) {
            float* to = big + (window + size_t(inbuflen)) * uch;
            std::memcpy(to, in + from * uch, got[i] * uch * sizeof(float));
            std::memset(to + got[i] * uch, 0, (want - got[i]) * uch * sizeof(float));
            from += got[i];
        }
        inbuflen += int64_t(want);
        BlockPlan& b = e.plans[size_t(i)];
        b.window = window;
        b.rpos = size_t(rp1 == 0 ? 0 : (rp1 - 1) / nphase1 + 1);  // ceil(rp1 / nphase1)
        b.avail = size_t(inbuflen) - b.rpos;
        b.phase = phase;
        b.keepstart = keepstart;
        // The pattern advances by one entry per output; the output takes
        // every osf-th sample from keepstart below half the block.
        b.frames = (n2b2 - keepstart + osf - 1) / osf;
        b.outoff = outoff;
        outoff += size_t(b.frames);
        phase = int((int64_t(phase) + n2b2) % ph.len);
        keepstart = keepstart + b.frames * osf - n2b2;
        rp1 += int64_t(plan.m) * n2b2 / osf;
        const int64_t ds = (rp1 - 1) / nphase1;
        if (!(inbuflen >= ds)) return brokeninvariant("inbuflen >= ds", "upsample", __LINE__);
        inbuflen -= ds;
        rp1 -= int64_t(nphase1) * ds;
        window += size_t(ds);
    }

    UpRun r{&e, polyrunfor(ph.ny), n};
    teamrun(e.team.get(), upjob, &r);

    std::memmove(big, big + window * uch, size_t(inbuflen) * uch * sizeof(float));
    e.inbuflen = inbuflen;
    e.rp1 = rp1;
    e.phasepos1 = phase;
    e.keepstart = keepstart;
    return {};
}

Result<double> upsample(std::FILE* fpi, std::FILE* fpo, int nch, SampleFormat in, int dbps, int sfrq, int dfrq,
                        double gain, uint64_t frames, int twopass, int dither, const ConvertContext& cx) {
    if (Status st = checkconversion(sfrq, dfrq, nch, in.bps, twopass ? 4 : dbps, cx.profile); !st)
        return st.error();
    Result<RateEngine> e = makeengine(sfrq, dfrq, nch, cx.profile, cx.threads);
    if (!e) return e.error();
    return resampledetail::convertfile(e.value(), fpi, fpo, in, dbps, gain, frames, twopass, dither, cx);
}

}  // namespace varlo
