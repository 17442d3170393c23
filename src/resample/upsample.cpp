// Conversion to a higher rate: polyphase filter up to osf * dfrq, the long FFT
// filter at that rate, then every osf-th sample.
#include <cmath>
#include <cstring>

#include "resample/detail.h"
#include "resample/resample.h"

namespace varlo {

using namespace resampledetail;

namespace {

// The polyphase stage reads each channel from its own contiguous copy of the
// input frames (xp, one row of xstride floats per channel), so the taps of a
// phase are adjacent in memory.  n outputs per channel go to out + ch *
// ostride; the pattern starts at entry t and the entry reached is returned.
// A non-zero increment moves the read position by one frame.

// The short fixed lengths sum the exact products in double, in pairs so that
// the additions overlap, and round once.
template <int NY>
inline double exactsum(const float* row, const float* x) {
    static_assert(NY == 7 || NY == 9);
    auto pr = [&](int q) { return double(row[q]) * double(x[q]); };
    const double a = (pr(0) + pr(1)) + (pr(2) + pr(3));
    if constexpr (NY == 7) return a + ((pr(4) + pr(5)) + pr(6));
    return (a + ((pr(4) + pr(5)) + (pr(6) + pr(7)))) + pr(8);
}

// Any other length (NY 0, ny taps) rounds the running sum to single after
// every tap.
inline float singlesum(const float* row, const float* x, int ny) {
    float sum = 0.0f;
    for (int q = 0; q < ny; ++q) sum += row[q] * x[q];
    return sum;
}

template <int NY>
int polyrun(float* out, size_t ostride, int n, const float* xp, size_t xstride, int nch,
            const float* coef, const int* order, const int* step, int len, int t, int ny) {
    const int t0 = t;
    for (int ch = 0; ch < nch; ++ch) {
        const float* x = xp + size_t(ch) * xstride;
        float* oc = out + size_t(ch) * ostride;
        t = t0;
        for (int p = 0; p < n; ++p) {
            if constexpr (NY != 0)
                oc[p] = static_cast<float>(exactsum<NY>(coef + size_t(order[t]) * NY, x));
            else
                oc[p] = singlesum(coef + size_t(order[t]) * size_t(ny), x, ny);
            x += step[t] != 0;
            if (++t == len) t = 0;
        }
    }
    return t;
}

}  // namespace

Result<double> upsample(std::FILE* fpi, std::FILE* fpo, int nch, int bps, int dbps, int sfrq, int dfrq,
                        double gain, uint32_t frames, int twopass, int dither, const ConvertContext& cx) {
    Result<RatePlan> planned = planconversion(sfrq, dfrq, cx.profile);
    if (!planned) return planned.error();
    RatePlan& plan = planned.value();
    if (Status st = buildtables(plan, nch); !st) return st.error();
    progressstart(cx.progress);

    const Polyphase& ph = plan.poly;
    const int nphase1 = ph.nx, ntap1 = ph.ny;
    const int nfft = plan.fft.nfft, n2b2 = nfft / 2, osf = plan.osf;
    const size_t uch = size_t(nch);
    const size_t incap = size_t(plan.upfill);
    const size_t outcap = size_t(n2b2 / osf + 1);
    const int obytes = twopass ? 4 : dbps;

    Block<unsigned char> inbytes, outbytes;
    Block<float> insamples, planar, fftbuf, tailbuf, outsamples;
    if (Status st = zalloc(inbytes, incap * uch * size_t(bps)); !st) return st.error();
    if (Status st = zalloc(insamples, incap * uch); !st) return st.error();
    if (Status st = zalloc(planar, incap * uch); !st) return st.error();
    if (Status st = zalloc(fftbuf, uch * size_t(nfft)); !st) return st.error();
    if (Status st = zalloc(tailbuf, uch * outcap); !st) return st.error();
    if (Status st = zalloc(outsamples, outcap * uch); !st) return st.error();
    if (Status st = zalloc(outbytes, outcap * uch * size_t(obytes)); !st) return st.error();

    BlockOutput bo = startoutput(fpo, nch, obytes, sfrq, dfrq, gain, frames, twopass, dither, cx,
                                 outbytes.get(), plan.dropframes);

    // insamples frame f lies at f * nphase1 in 1/fs1 units; the leading zero
    // frames stand for the polyphase filter's delay.
    int64_t inbuflen = ph.taps / 2 / nphase1 + 1;
    int64_t rp1 = 0;  // position of the next polyphase output
    int phasepos1 = 0;
    int keepstart = 0;
    uint64_t framesread = 0;
    bool inputdone = false;

    for (;;) {
        // Read up to a fixed fill; frames not read are silence.
        const int64_t want = plan.upfill - inbuflen;
        if (Status st = readblock(fpi, nch, bps, inbytes.get(), insamples.get() + size_t(inbuflen) * uch,
                                  size_t(want), frames, framesread, inputdone);
            !st)
            return st.error();
        inbuflen += want;

        // Polyphase stage: every channel from the same position and phase,
        // each from its own copy of the frames from the read position on.
        const int64_t rpos = rp1 == 0 ? 0 : (rp1 - 1) / nphase1 + 1;  // ceil(rp1 / nphase1)
        const size_t avail = size_t(inbuflen - rpos);
        for (size_t ch = 0; ch < uch; ++ch) {
            const float* src = insamples.get() + size_t(rpos) * uch + ch;
            float* __restrict dst = planar.get() + ch * incap;
            for (size_t i = 0; i < avail; ++i) dst[i] = src[i * uch];
        }
        auto run = ntap1 == 7 ? polyrun<7> : ntap1 == 9 ? polyrun<9> : polyrun<0>;
        phasepos1 = run(fftbuf.get(), size_t(nfft), n2b2, planar.get(), incap, nch, ph.coef.get(),
                        ph.order.get(), ph.step.get(), ph.len, phasepos1, ntap1);

        // FFT stage, then every osf-th sample added to the previous block's tail.
        int blockframes = 0, nextstart = 0;
        for (int ch = 0; ch < nch; ++ch) {
            float* f = fftbuf.get() + size_t(ch) * size_t(nfft);
            std::memset(f + n2b2, 0, size_t(n2b2) * sizeof(float));
            fftconvolve(plan.fft, f);
            float* tail = tailbuf.get() + size_t(ch) * outcap;
            float* out = outsamples.get() + size_t(ch);
            int k = keepstart, j = 0;
            for (; k < n2b2; k += osf, ++j) out[size_t(j) * uch] = tail[j] + f[k];
            blockframes = j;
            nextstart = k - n2b2;
            for (j = 0; k < nfft; k += osf, ++j) tail[j] = f[k];
        }
        keepstart = nextstart;
        rp1 += int64_t(plan.m) * n2b2 / osf;

        codeblock(bo, outsamples.get(), size_t(blockframes));
        const Result<bool> done = emitblock(bo, size_t(blockframes), framesread, inputdone);
        if (!done) return done.error();
        if (done.value()) break;

        // Drop the input frames no later output needs.
        const int64_t ds = (rp1 - 1) / nphase1;
        if (!(inbuflen >= ds)) return brokeninvariant("inbuflen >= ds", "upsample", __LINE__);
        std::memmove(insamples.get(), insamples.get() + size_t(ds) * uch,
                     size_t(inbuflen - ds) * uch * sizeof(float));
        inbuflen -= ds;
        rp1 -= int64_t(nphase1) * ds;

        blockprogress(bo, framesread);
    }
    return bo.peak;
}

}  // namespace varlo
