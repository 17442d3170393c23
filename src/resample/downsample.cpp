// Conversion to a lower rate: zero-stuffing to osf * sfrq, the long FFT filter
// at that rate, then the polyphase filter down to dfrq.
#include <algorithm>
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

polykern::DownRun downrunfor() {
#if defined(VARLO_HAVE_AVX2)
    if (activeisa() == Isa::avx2) return polykern_avx2::pickdown();
#endif
    return polykern::pickdown();
}

namespace {

// One run of the channel threads: n blocks planned in e.plans, whose
// frames are read from src.
template <class T>
struct DownRun {
    EngineOf<T>* e;
    polykern::DownRun run;  // the polyphase kernel
    int n;
    const T* src;
    Claims* claims;  // a spread run's pieces
};

// One channel's block into the transform block f: the frames given to
// every osf-th slot from rps on, zero elsewhere (the frames the input no
// longer gave are silence).  The second half is zero too.
template <class T>
void downin(EngineOf<T>& e, const BlockPlan& b, const T* src, int ch, T* f) {
    const int nfft = e.plan.fft.nfft, n1b2 = nfft / 2, osf = e.plan.osf;
    const size_t uch = size_t(e.nch);
    std::memset(f, 0, size_t(nfft) * sizeof(T));
    const T* in = src + b.inoff * uch + size_t(ch);
    const size_t have = b.have;
    for (size_t k = size_t(b.rps), j = 0; k < size_t(n1b2) && j < have; k += size_t(osf), ++j) f[k] = in[j * uch];
}

// The filtered block f (block index of the run) overlap-added onto the tail
// that buf2 holds after its history; the polyphase outputs; then the
// history kept and the block's tail put after it.
template <class T>
void downout(EngineOf<T>& e, const BlockPlan& b, int index, polykern::DownRun run, int ch, const T* f) {
    const RatePlan& plan = e.plan;
    const Polyphase& ph = plan.poly;
    const int ntap2 = ph.ny;
    const int n1b2 = plan.fft.nfft / 2;
    const size_t b2len = e.b2len;
    T* hist = e.buf2.get() + size_t(ch) * (b2len + polyslack);
    T* __restrict b2 = hist + size_t(ntap2) + 1;
    for (int i = 0; i < n1b2; ++i) b2[i] += f[i];

    const size_t at = size_t(index) * e.outcap;
    T* out = e.outsamples.get() + size_t(ch) * e.outrow + b.outoff;
    run(out, hist, ph.coef.get(), ntap2, e.readpos.get() + at, e.rowpos.get() + at, b.frames);

    // Keep ntap2 + 1 samples of history, then the block's tail.
    std::memmove(hist, hist + b.ds2, (b2len - size_t(b.ds2)) * sizeof(T));
    std::memcpy(hist + ntap2 + 1, f + n1b2, size_t(n1b2) * sizeof(T));
}

void downjobfloat(void* ctx, int member) {
    const DownRun<float>& r = *static_cast<const DownRun<float>*>(ctx);
    RateEngine& e = *r.e;
    const int members = teamsize(e.team.get());
    for (int ch = member; ch < e.nch; ch += members) {
        float* f = e.fftbuf.get() + size_t(ch) * size_t(e.plan.fft.nfft);
        for (int b = 0; b < r.n; ++b) {
            const BlockPlan& bp = e.plans[size_t(b)];
            downin(e, bp, r.src, ch, f);
            fftconvolve(e.plan.fft, f);
            downout(e, bp, b, r.run, ch, f);
            if (e.blocksdone) {
                e.blocksdone[ch].store(b + 1, std::memory_order_release);
                e.blocksdone[ch].notify_all();
            }
        }
    }
}

// A spread run, first pass: the run's blocks, channel after channel, as the
// members claim them, each filtered in its own transform block.
float* runblock(RateEngine& e, int ch, int b) {
    return e.runblocks.get() + (size_t(ch) * size_t(e.batch) + size_t(b)) * size_t(e.plan.fft.nfft);
}

void downspreadjob(void* ctx, int) {
    const DownRun<float>& r = *static_cast<const DownRun<float>*>(ctx);
    RateEngine& e = *r.e;
    for (int64_t item = r.claims->take(); item < r.claims->items; item = r.claims->take()) {
        const int ch = int(item / r.n), b = int(item % r.n);
        float* f = runblock(e, ch, b);
        downin(e, e.plans[size_t(b)], r.src, ch, f);
        fftconvolve(e.plan.fft, f);
    }
}

// The stage-2 buffer block b of channel ch starts from: the history (the
// last ntap2 + 1 samples of the previous block overlap-added) and the
// tail of the previous block, from the blocks of the run or, for its first
// blocks, from what the channel's own buffer carried into the run.  Each
// sum is the one block-by-block filtering forms, tail + sample.
void downstart(RateEngine& e, int ch, int b, float* __restrict hist, const float** tail) {
    const int ntap2 = e.plan.poly.ny, n1b2 = e.plan.fft.nfft / 2;
    const float* carried = e.buf2.get() + size_t(ch) * (e.b2len + polyslack);
    if (b == 0) {
        std::memcpy(hist, carried, size_t(ntap2 + 1) * sizeof(float));
        *tail = carried + ntap2 + 1;
        return;
    }
    const float* prev = runblock(e, ch, b - 1);
    const float* before = b == 1 ? carried + ntap2 + 1 : runblock(e, ch, b - 2) + n1b2;
    const int from = n1b2 - (ntap2 + 1);
    for (int i = 0; i <= ntap2; ++i) hist[i] = before[from + i] + prev[from + i];
    *tail = prev + n1b2;
}

// Second pass: the blocks, as the members claim them, through the
// polyphase filter, each from a stage-2 buffer of the member's own.
void downpolyjob(void* ctx, int member) {
    const DownRun<float>& r = *static_cast<const DownRun<float>*>(ctx);
    RateEngine& e = *r.e;
    const Polyphase& ph = e.plan.poly;
    const int ntap2 = ph.ny, n1b2 = e.plan.fft.nfft / 2;
    float* hist = e.memberbuf.get() + size_t(member) * e.memberlen;
    float* __restrict b2 = hist + ntap2 + 1;
    for (int64_t item = r.claims->take(); item < r.claims->items; item = r.claims->take()) {
        const int ch = int(item / r.n), b = int(item % r.n);
        const BlockPlan& bp = e.plans[size_t(b)];
        const float* tail = nullptr;
        downstart(e, ch, b, hist, &tail);
        const float* f = runblock(e, ch, b);
        for (int i = 0; i < n1b2; ++i) b2[i] = tail[i] + f[i];
        const size_t at = size_t(b) * e.outcap;
        float* out = e.outsamples.get() + size_t(ch) * e.outrow + bp.outoff;
        r.run(out, hist, ph.coef.get(), ntap2, e.readpos.get() + at, e.rowpos.get() + at, bp.frames);
    }
}

}  // namespace

template <class T>
Status resampledetail::downblocks(EngineOf<T>& e, const T* in, const size_t* got, int n) {
    const RatePlan& plan = e.plan;
    const Polyphase& ph = plan.poly;
    const int64_t nphase2 = ph.nx, st = ph.st;
    const int ntap2 = ph.ny;
    const int nfft = plan.fft.nfft, n1b2 = nfft / 2, osf = plan.osf;

    int rps = e.rps, t = e.phasepos2;
    int64_t rp2 = e.rp2;
    // A run's blocks take their frames straight from in, one block's after
    // another's; a single block gathered by engineprocess from insamples.
    size_t inoff = 0, outoff = 0;
    for (int i = 0; i < n; ++i) {
        // The zero-stuffing takes one gathered frame per slot.
        const int slots = (n1b2 - rps - 1) / osf + 1;
        const int want = in ? slots : int(e.filled);
        const size_t have = in ? got[i] : size_t(want);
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
        b.have = have;
        b.rps = rps;
        b.frames = frames;
        b.outoff = outoff;
        b.ds2 = int(std::min<int64_t>((rp2 + st * frames - 1) / nphase2, n1b2));
        inoff += have;
        outoff += size_t(frames);
        rps = rps + slots * osf - n1b2;
        rp2 += st * frames - nphase2 * b.ds2;
    }

    DownRun<T> r{&e, downrunfor(), n, in ? in : e.insamples.get(), nullptr};
    if (e.spread) {
        // Each block's history is the end of the block before it.
        for (int i = 0; i < n; ++i)
            if (e.plans[size_t(i)].ds2 != n1b2) return brokeninvariant("ds2 == n1b2", "downsample", __LINE__);
        Claims filters(e.nch, n), polys(e.nch, n);
        r.claims = &filters;
        teamrun(e.team.get(), downspreadjob, &r);
        r.claims = &polys;
        teamrun(e.team.get(), downpolyjob, &r);
        // What each channel carries into the next run: the last block's
        // history and tail.
        for (int ch = 0; ch < e.nch; ++ch) {
            T* carried = e.buf2.get() + size_t(ch) * (e.b2len + polyslack);
            const T* tail = nullptr;
            T* hist = e.memberbuf.get();
            downstart(e, ch, n, hist, &tail);
            std::memcpy(carried, hist, size_t(ntap2 + 1) * sizeof(T));
            std::memcpy(carried + ntap2 + 1, tail, size_t(n1b2) * sizeof(T));
        }
        publishblocks(e, n);
    } else {
        teamrun(e.team.get(), downjobfloat, &r);
    }

    e.rps = rps;
    e.phasepos2 = t;
    e.rp2 = rp2;
    return {};
}

template Status resampledetail::downblocks<float>(RateEngine&, const float*, const size_t*, int);

}  // namespace varlo
