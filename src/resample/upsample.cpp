// Conversion to a higher rate: polyphase filter up to osf * dfrq, the long FFT
// filter at that rate, then every osf-th sample.
#include <cmath>
#include <cstring>

#include "base/cpu.h"
#include "fft/fft.h"
#include "resample/detail.h"
#include "resample/polykernels.h"
#include "resample/resample.h"

namespace varlo {

using resampledetail::brokeninvariant;
using resampledetail::publishblocks;
using resampledetail::Claims;

polykern::PolyRun polyrunfor(int ny) {
#if defined(VARLO_HAVE_AVX2)
    if (activeisa() == Isa::avx2) return polykern_avx2::pickrun(ny);
#endif
    return polykern::pickrun(ny);
}

namespace {

// One run of the channel threads: n blocks planned in e.plans.
template <class T>
struct UpRun {
    EngineOf<T>* e;
    polykern::PolyRun run;  // the polyphase kernel
    int n;
    Claims* claims;  // a spread run's pieces
};

// One channel's block into the transform block f: its frames from the read
// position into its own contiguous copy (so the taps of a phase are
// adjacent in memory; a non-zero step of the pattern moves the read
// position by one frame), then the polyphase stage into the first half,
// the second being zero.
// x is room for the copy, incap + polyslack floats.
template <class T>
void upin(EngineOf<T>& e, const BlockPlan& b, polykern::PolyRun run, int ch, T* __restrict x, T* f) {
    const RatePlan& plan = e.plan;
    const Polyphase& ph = plan.poly;
    const size_t uch = size_t(e.nch);
    const int nfft = plan.fft.nfft, n2b2 = nfft / 2;
    const T* src = e.insamples.get() + (b.window + b.rpos) * uch + size_t(ch);
    for (size_t i = 0; i < b.avail; ++i) x[i] = src[i * uch];
    run(f, n2b2, x, ph.coef.get(), ph.order.get(), ph.step.get(), ph.len, b.phase, ph.ny);
    std::memset(f + n2b2, 0, size_t(n2b2) * sizeof(T));
}

// The filtered block f: every osf-th sample added to the previous block's
// tail.
template <class T>
void upout(EngineOf<T>& e, const BlockPlan& b, int ch, const T* f) {
    const RatePlan& plan = e.plan;
    const int nfft = plan.fft.nfft, n2b2 = nfft / 2, osf = plan.osf;
    T* tail = e.tailbuf.get() + size_t(ch) * e.outcap;
    T* out = e.outsamples.get() + size_t(ch) * e.outrow + b.outoff;
    int k = b.keepstart, j = 0;
    for (; k < n2b2; k += osf, ++j) out[j] = tail[j] + f[k];
    for (j = 0; k < nfft; k += osf, ++j) tail[j] = f[k];
}

void upjobfloat(void* ctx, int member) {
    const UpRun<float>& r = *static_cast<const UpRun<float>*>(ctx);
    RateEngine& e = *r.e;
    const int members = teamsize(e.team.get());
    for (int ch = member; ch < e.nch; ch += members) {
        float* f = e.fftbuf.get() + size_t(ch) * size_t(e.plan.fft.nfft);
        float* x = e.planar.get() + size_t(ch) * (e.incap + polyslack);
        for (int b = 0; b < r.n; ++b) {
            const BlockPlan& bp = e.plans[size_t(b)];
            upin(e, bp, r.run, ch, x, f);
            fftconvolve(e.plan.fft, f);
            upout(e, bp, ch, f);
            if (e.blocksdone) {
                e.blocksdone[ch].store(b + 1, std::memory_order_release);
                e.blocksdone[ch].notify_all();
            }
        }
    }
}

// A spread run, first pass: the run's blocks, channel after channel, as the
// member claims them, each filtered in the member's scratch.  The samples below
// half the block go to the output row as they are, those above to the tail
// row at the next block's place; what the previous block left there is
// added in the second pass.
void upspreadjob(void* ctx, int member) {
    const UpRun<float>& r = *static_cast<const UpRun<float>*>(ctx);
    RateEngine& e = *r.e;
    const int nfft = e.plan.fft.nfft, n2b2 = nfft / 2, osf = e.plan.osf;
    float* f = e.memberbuf.get() + size_t(member) * e.memberlen;
    float* x = f + nfft;
    for (int64_t item = r.claims->take(); item < r.claims->items; item = r.claims->take()) {
        const int ch = int(item / r.n), b = int(item % r.n);
        const BlockPlan& bp = e.plans[size_t(b)];
        upin(e, bp, r.run, ch, x, f);
        fftconvolve(e.plan.fft, f);
        float* out = e.outsamples.get() + size_t(ch) * e.outrow + bp.outoff;
        float* tail = e.tailrows.get() + size_t(ch) * (e.outrow + e.outcap) + bp.outoff + size_t(bp.frames);
        int k = bp.keepstart, j = 0;
        for (; k < n2b2; k += osf, ++j) out[j] = f[k];
        for (j = 0; k < nfft; k += osf, ++j) tail[j] = f[k];
    }
}

// Second pass: every output frame of the run, the member's share of each
// row, takes the tail of the block before it (tail + sample, as one block
// at a time adds them).
struct UpTails {
    RateEngine* e;
    size_t frames;
};

void uptailjob(void* ctx, int member) {
    const UpTails& r = *static_cast<const UpTails*>(ctx);
    RateEngine& e = *r.e;
    const int members = teamsize(e.team.get());
    const size_t f0 = r.frames * size_t(member) / size_t(members);
    const size_t f1 = r.frames * size_t(member + 1) / size_t(members);
    for (int ch = 0; ch < e.nch; ++ch) {
        float* __restrict out = e.outsamples.get() + size_t(ch) * e.outrow;
        const float* __restrict tail = e.tailrows.get() + size_t(ch) * (e.outrow + e.outcap);
        for (size_t i = f0; i < f1; ++i) out[i] = tail[i] + out[i];
    }
}

}  // namespace

template <class T>
Status resampledetail::upblocks(EngineOf<T>& e, const T* in, const size_t* got, int n) {
    const RatePlan& plan = e.plan;
    const Polyphase& ph = plan.poly;
    const int nphase1 = ph.nx;
    const int nfft = plan.fft.nfft, n2b2 = nfft / 2, osf = plan.osf;
    const size_t uch = size_t(e.nch);
    T* big = e.insamples.get();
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
            T* to = big + (window + size_t(inbuflen)) * uch;
            std::memcpy(to, in + from * uch, got[i] * uch * sizeof(T));
            std::memset(to + got[i] * uch, 0, (want - got[i]) * uch * sizeof(T));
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

    UpRun<T> r{&e, polyrunfor(ph.ny), n, nullptr};
    if (e.spread) {
        Claims claims(e.nch, n);
        r.claims = &claims;
        teamrun(e.team.get(), upspreadjob, &r);
        UpTails tails{&e, outoff};
        teamrun(e.team.get(), uptailjob, &tails);
        // The last block's tail is carried to the front for the next run.
        for (size_t ch = 0; ch < uch; ++ch) {
            T* row = e.tailrows.get() + ch * (e.outrow + e.outcap);
            std::memmove(row, row + outoff, e.outcap * sizeof(T));
        }
        publishblocks(e, n);
    } else {
        teamrun(e.team.get(), upjobfloat, &r);
    }

    std::memmove(big, big + window * uch, size_t(inbuflen) * uch * sizeof(T));
    e.inbuflen = inbuflen;
    e.rp1 = rp1;
    e.phasepos1 = phase;
    e.keepstart = keepstart;
    return {};
}

template Status resampledetail::upblocks<float>(RateEngine&, const float*, const size_t*, int);

}  // namespace varlo
