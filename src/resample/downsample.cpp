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

// What every channel of one block shares: the first slot of the
// zero-stuffing, and the positions of the polyphase outputs.
struct DownBlock {
    RateEngine* e;
    polykern::DownRun run;  // the polyphase kernel
    int rps;
    int frames;  // polyphase outputs
    int ds2;     // samples of history dropped after the block
};

// One channel's block: zero-stuffed through the FFT filter and overlap-added
// onto the tail that buf2 holds after its history; the polyphase outputs;
// then the history kept and the block's tail put after it.
void downchannel(const DownBlock& b, int ch, int* work) {
    RateEngine& e = *b.e;
    const RatePlan& plan = e.plan;
    const Polyphase& ph = plan.poly;
    const int nch = e.nch, ntap2 = ph.ny;
    const int nfft = plan.fft.nfft, n1b2 = nfft / 2, osf = plan.osf;
    const size_t uch = size_t(nch), b2len = e.b2len;

    // The whole array is cleared first; the source frames then go to every
    // osf-th slot from rps on, the second half stays zero.
    float* f = e.fftbuf.get() + size_t(ch) * size_t(nfft);
    std::memset(f, 0, size_t(nfft) * sizeof(float));
    const float* in = e.insamples.get() + size_t(ch);
    for (int k = b.rps, j = 0; k < n1b2; k += osf, ++j) f[k] = in[size_t(j) * uch];
    fftconvolve(plan.fft, f, work);
    float* hist = e.buf2.get() + size_t(ch) * b2len;
    float* __restrict b2 = hist + size_t(ntap2) + 1;
    for (int i = 0; i < n1b2; ++i) b2[i] += f[i];

    b.run(e.outsamples.get() + size_t(ch) * e.outcap, hist, ph.coef.get(), ntap2, e.readpos.get(), e.rowpos.get(),
          b.frames);

    // Keep ntap2 + 1 samples of history, then the block's tail.
    std::memmove(hist, hist + b.ds2, (b2len - size_t(b.ds2)) * sizeof(float));
    std::memcpy(hist + ntap2 + 1, f + n1b2, size_t(n1b2) * sizeof(float));
}

void downjob(void* ctx, int member) {
    const DownBlock& b = *static_cast<const DownBlock*>(ctx);
    RateEngine& e = *b.e;
    const int members = teamsize(e.team.get());
    int* work = e.fftscratch.get() + size_t(member) * e.worklen;
    for (int ch = member; ch < e.nch; ch += members) downchannel(b, ch, work);
}

}  // namespace

Status resampledetail::downblock(RateEngine& e, size_t& blockframes) {
    const RatePlan& plan = e.plan;
    const Polyphase& ph = plan.poly;
    const int64_t nphase2 = ph.nx, st = ph.st;
    const int ntap2 = ph.ny;
    const int nfft = plan.fft.nfft, n1b2 = nfft / 2, osf = plan.osf;
    const int want = int(e.filled);

    // The zero-stuffing takes one gathered frame per slot.
    const int slots = (n1b2 - e.rps - 1) / osf + 1;
    if (!(slots <= want)) return brokeninvariant("j < ((n1b2-rps-1)/osf+1)", "downsample", __LINE__);
    if (!(slots == want)) return brokeninvariant("j == ((n1b2-rps-1)/osf+1)", "downsample", __LINE__);

    // Only the outputs wanted, every channel from the same position and
    // phase.  The positions are the same for every channel, so they are
    // found (and checked) once per block.
    int* readpos = e.readpos.get();
    int* rowpos = e.rowpos.get();
    int frames = 0;
    int t = e.phasepos2;
    const int64_t rp2 = e.rp2;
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

    DownBlock b;
    b.e = &e;
    b.run = downrunfor();
    b.rps = e.rps;
    b.frames = frames;
    b.ds2 = int(std::min<int64_t>((rp2 + st * frames - 1) / nphase2, n1b2));
    teamrun(e.team.get(), downjob, &b);

    e.rps = e.rps + slots * osf - n1b2;
    e.phasepos2 = t;
    e.rp2 += st * frames - nphase2 * b.ds2;
    blockframes = size_t(frames);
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
