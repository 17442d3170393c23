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
// input frames.  A non-zero increment of the pattern moves the read position
// by one frame.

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

// n outputs of one channel from its copy x of the frames, the pattern
// starting at entry t.
template <int NY>
void polyrun(float* __restrict out, int n, const float* x, const float* coef, const int* order, const int* step,
             int len, int t, int ny) {
    int p = 0;
    if constexpr (NY == 0) {
        // Four outputs at a time, so that their running sums (each rounded
        // after every tap, in tap order) overlap instead of waiting on each
        // other.
        for (; p + 4 <= n; p += 4) {
            const float* r[4];
            const float* xs[4];
            for (int o = 0; o < 4; ++o) {
                r[o] = coef + size_t(order[t]) * size_t(ny);
                xs[o] = x;
                x += step[t] != 0;
                if (++t == len) t = 0;
            }
            float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
            for (int q = 0; q < ny; ++q) {
                s0 += r[0][q] * xs[0][q];
                s1 += r[1][q] * xs[1][q];
                s2 += r[2][q] * xs[2][q];
                s3 += r[3][q] * xs[3][q];
            }
            out[p] = s0;
            out[p + 1] = s1;
            out[p + 2] = s2;
            out[p + 3] = s3;
        }
    }
    for (; p < n; ++p) {
        if constexpr (NY != 0)
            out[p] = static_cast<float>(exactsum<NY>(coef + size_t(order[t]) * NY, x));
        else
            out[p] = singlesum(coef + size_t(order[t]) * size_t(ny), x, ny);
        x += step[t] != 0;
        if (++t == len) t = 0;
    }
}

// What every channel of one block shares: where the polyphase stage reads
// and which sample of the filtered block the output starts from.
struct UpBlock {
    RateEngine* e;
    size_t rpos, avail;
    int phase;      // pattern entry of the block's first polyphase output
    int keepstart;  // first filtered sample taken
};

// One channel's block: its frames from the read position into its own
// contiguous copy (so the taps of a phase are adjacent in memory), the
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
    auto run = ph.ny == 7 ? polyrun<7> : ph.ny == 9 ? polyrun<9> : polyrun<0>;
    run(f, n2b2, x, ph.coef.get(), ph.order.get(), ph.step.get(), ph.len, b.phase, ph.ny);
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
