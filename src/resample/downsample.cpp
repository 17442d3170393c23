// Conversion to a lower rate: zero-stuffing to osf * sfrq, the long FFT filter
// at that rate, then the polyphase filter down to dfrq.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/cpu.h"
#include "resample/detail.h"
#include "resample/polykernels.h"
#include "resample/resample.h"

namespace varlo {

using resampledetail::brokeninvariant;

polykern::DownRun downrunfor() {
#if defined(VARLO_HAVE_AVX2)
    if (activeisa() == Isa::avx2) return polykern_avx2::pickdown();
#endif
    return polykern::pickdown();
}

namespace {

// One run of the channel threads: n blocks planned in e.plans.
struct DownRun {
    RateEngine* e;
    polykern::DownRun run;  // the polyphase kernel
    int n;
};

// One channel's block: zero-stuffed through the FFT filter and overlap-added
// onto the tail that buf2 holds after its history; the polyphase outputs;
// then the history kept and the block's tail put after it.
void downchannel(RateEngine& e, const BlockPlan& b, int index, polykern::DownRun run, int ch, int* work) {
    const RatePlan& plan = e.plan;
    const Polyphase& ph = plan.poly;
    const int nch = e.nch, ntap2 = ph.ny;
    const int nfft = plan.fft.nfft, n1b2 = nfft / 2, osf = plan.osf;
    const size_t uch = size_t(nch), b2len = e.b2len;

    // The whole array is cleared first; the source frames then go to every
    // osf-th slot from rps on, the second half stays zero.
    float* f = e.fftbuf.get() + size_t(ch) * size_t(nfft);
    std::memset(f, 0, size_t(nfft) * sizeof(float));
    const float* in = e.insamples.get() + b.inoff * uch + size_t(ch);
    for (int k = b.rps, j = 0; k < n1b2; k += osf, ++j) f[k] = in[size_t(j) * uch];
    fftconvolve(plan.fft, f, work);
    float* hist = e.buf2.get() + size_t(ch) * (b2len + polyslack);
    float* __restrict b2 = hist + size_t(ntap2) + 1;
    for (int i = 0; i < n1b2; ++i) b2[i] += f[i];

    const size_t at = size_t(index) * e.outcap;
    run(e.outsamples.get() + size_t(ch) * e.outrow + b.outoff, hist, ph.coef.get(), ntap2, e.readpos.get() + at,
        e.rowpos.get() + at, b.frames);

    // Keep ntap2 + 1 samples of history, then the block's tail.
    std::memmove(hist, hist + b.ds2, (b2len - size_t(b.ds2)) * sizeof(float));
    std::memcpy(hist + ntap2 + 1, f + n1b2, size_t(n1b2) * sizeof(float));
}

void downjob(void* ctx, int member) {
    const DownRun& r = *static_cast<const DownRun*>(ctx);
    RateEngine& e = *r.e;
    const int members = teamsize(e.team.get());
    int* work = e.fftscratch.get() + size_t(member) * e.worklen;
    for (int ch = member; ch < e.nch; ch += members)
        for (int b = 0; b < r.n; ++b) downchannel(e, e.plans[size_t(b)], b, r.run, ch, work);
}

}  // namespace

Status resampledetail::downblocks(RateEngine& e, const float* in, const size_t* got, int n) {
    const RatePlan& plan = e.plan;
    const Polyphase& ph = plan.poly;
    const int64_t nphase2 = ph.nx, st = ph.st;
    const int ntap2 = ph.ny;
    const int nfft = plan.fft.nfft, n1b2 = nfft / 2, osf = plan.osf;
    const size_t uch = size_t(e.nch);

    int rps = e.rps, t = e.phasepos2;
    int64_t rp2 = e.rp2;
    size_t inoff = 0, outoff = 0, from = 0;
    for (int i = 0; i < n; ++i) {
        // The zero-stuffing takes one gathered frame per slot.
        const int slots = (n1b2 - rps - 1) / osf + 1;
        int want = slots;
        if (in) {
            float* to = e.insamples.get() + inoff * uch;
            std::memcpy(to, in + from * uch, got[i] * uch * sizeof(float));
            std::memset(to + got[i] * uch, 0, (size_t(want) - got[i]) * uch * sizeof(float));
            from += got[i];
        } else {
            want = int(e.filled);
        }
        if (!(slots <= want)) return brokeninvariant("j < ((n1b2-rps-1)/osf+1)", "downsample", __LINE__);
        if (!(slots == want)) return brokeninvariant("j == ((n1b2-rps-1)/osf+1)", "downsample", __LINE__);

        // Only the outputs wanted, every channel from the same position and
        // phase.  The positions are the same for every channel, so they are
        // found (and checked) once per block.
        int* readpos = e.readpos.get() + size_t(i) * e.outcap;
        int* rowpos = e.rowpos.get() + size_t(i) * e.outcap;
        int frames = 0;
        for (int64_t bp2 = rp2 / nphase2 + (rp2 % nphase2 != 0); bp2 < n1b2 + 1; ++frames) {
            const int s2o = ph.order[t];
            if (!(bp2 * nphase2 - (rp2 + frames * st) == s2o))
                return brokeninvariant("(bp2-&(buf2[ch][0]))*(fs2/fs1)-(rp2+p*(fs2/dfrq)) == s2o", "downsample",
                                       __LINE__);
            readpos[frames] = int(bp2);
            rowpos[frames] = s2o * ntap2;
            bp2 += ph.step[t];
            if (++t == ph.len) t = 0;
        }

        BlockPlan& b = e.plans[size_t(i)];
        b.inoff = inoff;
        b.rps = rps;
        b.frames = frames;
        b.outoff = outoff;
        b.ds2 = int(std::min<int64_t>((rp2 + st * frames - 1) / nphase2, n1b2));
        inoff += size_t(want);
        outoff += size_t(frames);
        rps = rps + slots * osf - n1b2;
        rp2 += st * frames - nphase2 * b.ds2;
    }

    DownRun r{&e, downrunfor(), n};
    teamrun(e.team.get(), downjob, &r);

    e.rps = rps;
    e.phasepos2 = t;
    e.rp2 = rp2;
    return {};
}

Result<double> downsample(std::FILE* fpi, std::FILE* fpo, int nch, SampleFormat in, int dbps, int sfrq,
                          int dfrq, double gain, uint64_t frames, int twopass, int dither,
                          const ConvertContext& cx) {
    if (Status st = checkconversion(sfrq, dfrq, nch, in.bps, twopass ? 4 : dbps, cx.profile); !st)
        return st.error();
    Result<RateEngine> e = makeengine(sfrq, dfrq, nch, cx.profile, cx.threads);
    if (!e) return e.error();
    return resampledetail::convertfile(e.value(), fpi, fpo, in, dbps, gain, frames, twopass, dither, cx);
}

}  // namespace varlo
