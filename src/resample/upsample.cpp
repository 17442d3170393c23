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

// What every channel of one block shares: where the polyphase stage reads
// and which sample of the filtered block the output starts from.
struct UpBlock {
    RateEngine* e;
    polykern::PolyRun run;  // the polyphase kernel
    size_t rpos, avail;
    int phase;      // pattern entry of the block's first polyphase output
    int keepstart;  // first filtered sample taken
};

// One channel's block: its frames from the read position into its own
// contiguous copy (so the taps of a phase are adjacent in memory; a non-zero
// step of the pattern moves the read position by one frame), the
// polyphase stage into the transform block, the FFT filter, then every
// osf-th sample added to the previous block's tail.
void upchannel(const UpBlock& b, int ch, int* work) {
    RateEngine& e = *b.e;
    const RatePlan& plan = e.plan;
    const Polyphase& ph = plan.poly;
    const size_t uch = size_t(e.nch);
    const int nfft = plan.fft.nfft, n2b2 = nfft / 2, osf = plan.osf;
    const float* src = e.insamples.get() + b.rpos * uch + size_t(ch);
    float* __restrict x = e.planar.get() + size_t(ch) * e.incap;
    for (size_t i = 0; i < b.avail; ++i) x[i] = src[i * uch];

    float* f = e.fftbuf.get() + size_t(ch) * size_t(nfft);
    b.run(f, n2b2, x, ph.coef.get(), ph.order.get(), ph.step.get(), ph.len, b.phase, ph.ny);
    std::memset(f + n2b2, 0, size_t(n2b2) * sizeof(float));
    fftconvolve(plan.fft, f, work);

    float* tail = e.tailbuf.get() + size_t(ch) * e.outcap;
    float* out = e.outsamples.get() + size_t(ch) * e.outcap;
    int k = b.keepstart, j = 0;
    for (; k < n2b2; k += osf, ++j) out[j] = tail[j] + f[k];
    for (j = 0; k < nfft; k += osf, ++j) tail[j] = f[k];
}

void upjob(void* ctx, int member) {
    const UpBlock& b = *static_cast<const UpBlock*>(ctx);
    RateEngine& e = *b.e;
    const int members = teamsize(e.team.get());
    int* work = e.fftscratch.get() + size_t(member) * e.worklen;
    for (int ch = member; ch < e.nch; ch += members) upchannel(b, ch, work);
}

}  // namespace

Status resampledetail::upblock(RateEngine& e, size_t& blockframes) {
    const RatePlan& plan = e.plan;
    const Polyphase& ph = plan.poly;
    const int nphase1 = ph.nx;
    const int nfft = plan.fft.nfft, n2b2 = nfft / 2, osf = plan.osf;
    const size_t uch = size_t(e.nch);
    e.inbuflen += int64_t(e.filled);

    // Every channel from the same position and phase.
    UpBlock b;
    b.e = &e;
    b.run = polyrunfor(ph.ny);
    b.rpos = size_t(e.rp1 == 0 ? 0 : (e.rp1 - 1) / nphase1 + 1);  // ceil(rp1 / nphase1)
    b.avail = size_t(e.inbuflen) - b.rpos;
    b.phase = e.phasepos1;
    b.keepstart = e.keepstart;
    teamrun(e.team.get(), upjob, &b);

    // The pattern advanced by one entry per output; the output took every
    // osf-th sample from keepstart below half the block.
    e.phasepos1 = int((int64_t(e.phasepos1) + n2b2) % ph.len);
    const int frames = (n2b2 - e.keepstart + osf - 1) / osf;
    e.keepstart = e.keepstart + frames * osf - n2b2;
    e.rp1 += int64_t(plan.m) * n2b2 / osf;
    blockframes = size_t(frames);

    // Drop the input frames no later output needs.
    const int64_t ds = (e.rp1 - 1) / nphase1;
    if (!(e.inbuflen >= ds)) return brokeninvariant("inbuflen >= ds", "upsample", __LINE__);
    std::memmove(e.insamples.get(), e.insamples.get() + size_t(ds) * uch,
                 size_t(e.inbuflen - ds) * uch * sizeof(float));
    e.inbuflen -= ds;
    e.rp1 -= int64_t(nphase1) * ds;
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
