// Conversion to a higher rate: polyphase filter up to osf * dfrq, the long FFT
// filter at that rate, then every osf-th sample.
#include <cmath>
#include <cstring>

#include "resample/detail.h"
#include "resample/resample.h"

namespace varlo {

using resampledetail::brokeninvariant;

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

Status resampledetail::upblock(RateEngine& e, size_t& blockframes) {
    const RatePlan& plan = e.plan;
    const Polyphase& ph = plan.poly;
    const int nch = e.nch;
    const int nphase1 = ph.nx, ntap1 = ph.ny;
    const int nfft = plan.fft.nfft, n2b2 = nfft / 2, osf = plan.osf;
    const size_t uch = size_t(nch);
    const size_t incap = e.incap, outcap = e.outcap;
    e.inbuflen += int64_t(e.filled);

    // Polyphase stage: every channel from the same position and phase, each
    // from its own copy of the frames from the read position on.
    const int64_t rpos = e.rp1 == 0 ? 0 : (e.rp1 - 1) / nphase1 + 1;  // ceil(rp1 / nphase1)
    const size_t avail = size_t(e.inbuflen - rpos);
    for (size_t ch = 0; ch < uch; ++ch) {
        const float* src = e.insamples.get() + size_t(rpos) * uch + ch;
        float* __restrict dst = e.planar.get() + ch * incap;
        for (size_t i = 0; i < avail; ++i) dst[i] = src[i * uch];
    }
    auto run = ntap1 == 7 ? polyrun<7> : ntap1 == 9 ? polyrun<9> : polyrun<0>;
    e.phasepos1 = run(e.fftbuf.get(), size_t(nfft), n2b2, e.planar.get(), incap, nch, ph.coef.get(),
                      ph.order.get(), ph.step.get(), ph.len, e.phasepos1, ntap1);

    // FFT stage, then every osf-th sample added to the previous block's tail.
    int frames = 0, nextstart = 0;
    for (int ch = 0; ch < nch; ++ch) {
        float* f = e.fftbuf.get() + size_t(ch) * size_t(nfft);
        std::memset(f + n2b2, 0, size_t(n2b2) * sizeof(float));
        fftconvolve(e.plan.fft, f);
        float* tail = e.tailbuf.get() + size_t(ch) * outcap;
        float* out = e.outsamples.get() + size_t(ch);
        int k = e.keepstart, j = 0;
        for (; k < n2b2; k += osf, ++j) out[size_t(j) * uch] = tail[j] + f[k];
        frames = j;
        nextstart = k - n2b2;
        for (j = 0; k < nfft; k += osf, ++j) tail[j] = f[k];
    }
    e.keepstart = nextstart;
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
    Result<RateEngine> e = makeengine(sfrq, dfrq, nch, cx.profile);
    if (!e) return e.error();
    return resampledetail::convertfile(e.value(), fpi, fpo, in, dbps, gain, frames, twopass, dither, cx);
}

}  // namespace varlo
