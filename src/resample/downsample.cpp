// Conversion to a lower rate: zero-stuffing to osf * sfrq, the long FFT filter
// at that rate, then the polyphase filter down to dfrq.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "resample/detail.h"
#include "resample/resample.h"

namespace varlo {

using resampledetail::brokeninvariant;

namespace {

// n polyphase outputs of one channel, every nch-th float of out: output p is
// the sum of the ny taps at coef + rowpos[p] times b2 from readpos[p] on, the
// running sum rounded to single after every tap.  Four outputs at a time, so
// that their independent sums overlap.
void polyrun(float* out, int nch, const float* b2, const float* coef, int ny, const int* readpos,
             const int* rowpos, int n) {
    const size_t stride = size_t(nch);
    int p = 0;
    for (; p + 4 <= n; p += 4) {
        const float *r0 = coef + rowpos[p], *r1 = coef + rowpos[p + 1], *r2 = coef + rowpos[p + 2],
                    *r3 = coef + rowpos[p + 3];
        const float *x0 = b2 + readpos[p], *x1 = b2 + readpos[p + 1], *x2 = b2 + readpos[p + 2],
                    *x3 = b2 + readpos[p + 3];
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
        for (int i = 0; i < ny; ++i) {
            s0 += r0[i] * x0[i];
            s1 += r1[i] * x1[i];
            s2 += r2[i] * x2[i];
            s3 += r3[i] * x3[i];
        }
        out[size_t(p) * stride] = s0;
        out[size_t(p + 1) * stride] = s1;
        out[size_t(p + 2) * stride] = s2;
        out[size_t(p + 3) * stride] = s3;
    }
    for (; p < n; ++p) {
        const float *r = coef + rowpos[p], *x = b2 + readpos[p];
        float s = 0.0f;
        for (int i = 0; i < ny; ++i) s += r[i] * x[i];
        out[size_t(p) * stride] = s;
    }
}

}  // namespace

Status resampledetail::downblock(RateEngine& e, size_t& blockframes) {
    const RatePlan& plan = e.plan;
    const Polyphase& ph = plan.poly;
    const int nch = e.nch;
    const int64_t nphase2 = ph.nx, st = ph.st;
    const int ntap2 = ph.ny;
    const int nfft = plan.fft.nfft, n1b2 = nfft / 2, osf = plan.osf;
    const size_t uch = size_t(nch);
    const size_t b2len = e.b2len;
    const int want = int(e.filled);
    const float* in = e.insamples.get();

    // Stage 1: zero-stuffed block through the FFT filter, overlap-added onto
    // the tail that buf2 holds after its history.
    int nextrps = 0;
    for (int ch = 0; ch < nch; ++ch) {
        // The whole array is cleared first; the source frames then go to
        // every osf-th slot from rps on, the second half stays zero.
        float* f = e.fftbuf.get() + size_t(ch) * size_t(nfft);
        std::memset(f, 0, size_t(nfft) * sizeof(float));
        int j = 0, k = e.rps;
        for (; k < n1b2; k += osf, ++j) {
            if (!(j < want)) return brokeninvariant("j < ((n1b2-rps-1)/osf+1)", "downsample", __LINE__);
            f[k] = in[size_t(j) * uch + size_t(ch)];
        }
        if (!(j == want)) return brokeninvariant("j == ((n1b2-rps-1)/osf+1)", "downsample", __LINE__);
        nextrps = k - n1b2;
        fftconvolve(e.plan.fft, f);
        float* __restrict b2 = e.buf2.get() + size_t(ch) * b2len + size_t(ntap2) + 1;
        for (int i = 0; i < n1b2; ++i) b2[i] += f[i];
    }
    e.rps = nextrps;

    // Stage 2: only the outputs wanted, every channel from the same position
    // and phase.  The positions are the same for every channel, so they are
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
    e.phasepos2 = t;
    for (int ch = 0; ch < nch; ++ch)
        polyrun(e.outsamples.get() + ch, nch, e.buf2.get() + size_t(ch) * b2len, ph.coef.get(), ntap2,
                readpos, rowpos, frames);
    e.rp2 += st * frames;
    blockframes = size_t(frames);

    // Keep ntap2 + 1 samples of history, then the block's tail.
    const int64_t ds2 = std::min<int64_t>((e.rp2 - 1) / nphase2, n1b2);
    for (int ch = 0; ch < nch; ++ch) {
        float* b2 = e.buf2.get() + size_t(ch) * b2len;
        std::memmove(b2, b2 + ds2, (b2len - size_t(ds2)) * sizeof(float));
        std::memcpy(b2 + ntap2 + 1, e.fftbuf.get() + size_t(ch) * size_t(nfft) + n1b2,
                    size_t(n1b2) * sizeof(float));
    }
    e.rp2 -= nphase2 * ds2;
    return {};
}

Result<double> downsample(std::FILE* fpi, std::FILE* fpo, int nch, SampleFormat in, int dbps, int sfrq,
                          int dfrq, double gain, uint64_t frames, int twopass, int dither,
                          const ConvertContext& cx) {
    if (Status st = checkconversion(sfrq, dfrq, nch, in.bps, twopass ? 4 : dbps, cx.profile); !st)
        return st.error();
    Result<RateEngine> e = makeengine(sfrq, dfrq, nch, cx.profile);
    if (!e) return e.error();
    return resampledetail::convertfile(e.value(), fpi, fpo, in, dbps, gain, frames, twopass, dither, cx);
}

}  // namespace varlo
