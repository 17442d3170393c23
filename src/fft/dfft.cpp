// The double-precision complex transform of fast convolution, built once per
// instruction set (see base/cpu.h).
//
// The data are split: n real parts in one array, n imaginary parts in
// another, so that every butterfly loop runs over plain contiguous doubles
// and vectorises as written.  The forward transform is decimation in
// frequency (a radix-2 stage first when log2 n is odd, then radix-4 stages)
// and leaves the spectrum in a digit-reversed order that is never undone: a
// pointwise product does not care about the order, and the inverse runs the
// exact inverse of every stage, in reverse, from that same order back to
// natural order.  Blocks larger than the cache block are worked depth first
// (one stage over the block, then each quarter to the end), so that the
// later stages run on data that stays in the first-level cache.
//
// Twiddles come in chunks of four neighbouring j, one stream of loads: six
// arrays at power-of-two distances would compete for the same cache sets.
// The stages of spans above the cache block (whose tables would not stay in
// cache) store only W^j and form W^2j and W^3j from it.
//
// Every value is computed with the same operations in the same order in
// every build: the loops hold no reduction, and nothing is fused.
#include <cstddef>

#include "fft/detail.h"

namespace varlo::fftdetail {

namespace {

// Blocks of at most this many points are finished stage by stage.
constexpr int cacheblock = dfftcacheblock;

// x times (c - i s), the forward twiddle, and times (c + i s), the inverse.
inline void twfwd(double xr, double xi, double c, double s, double& yr, double& yi) {
    yr = xr * c + xi * s;
    yi = xi * c - xr * s;
}
inline void twinv(double xr, double xi, double c, double s, double& yr, double& yi) {
    yr = xr * c - xi * s;
    yi = xi * c + xr * s;
}

// The twiddles of j from the chunk t of jj = j rounded down to a multiple
// of four: Wide stages hold cos and sin of the angle theta = 2 pi j / 4s
// (four of each), the others also those of 2 theta and 3 theta.
template <bool Wide>
inline void twiddles(const double* t, int l, double& c1, double& s1, double& c2, double& s2, double& c3,
                     double& s3) {
    c1 = t[l];
    s1 = t[4 + l];
    if constexpr (Wide) {
        c2 = c1 * c1 - s1 * s1;
        s2 = 2.0 * c1 * s1;
        c3 = c2 * c1 - s2 * s1;
        s3 = s2 * c1 + c2 * s1;
    } else {
        c2 = t[8 + l];
        s2 = t[12 + l];
        c3 = t[16 + l];
        s3 = t[20 + l];
    }
}

// One radix-4 decimation-in-frequency stage of span s over the four
// quarters r0..r3 / i0..i3 of a group.  With Zero, quarters 2 and 3 are
// zero on entry (the second half of a convolution block) and are not read.
template <bool Wide, bool Zero>
[[gnu::noinline]] void fwd4(double* __restrict r0, double* __restrict r1, double* __restrict r2, double* __restrict r3,
          double* __restrict i0, double* __restrict i1, double* __restrict i2, double* __restrict i3,
          const double* __restrict tw, int s) {
    for (int jj = 0; jj < s; jj += 4) {
        // Indexed by j, so that the four lanes form one vector.
        const double* t = tw + (Wide ? 8 : 24) * (jj / 4) - jj;
        for (int j = jj; j < jj + 4; ++j) {
            double c1, s1, c2, s2, c3, s3;
            twiddles<Wide>(t, j, c1, s1, c2, s2, c3, s3);
            double b0r, b0i, b1r, b1i, b2r, b2i, b3r, b3i;
            if constexpr (Zero) {
                b0r = b1r = r0[j];
                b0i = b1i = i0[j];
                b2r = r1[j];
                b2i = i1[j];
                b3r = i1[j];
                b3i = -r1[j];
            } else {
                b0r = r0[j] + r2[j], b0i = i0[j] + i2[j];
                b1r = r0[j] - r2[j], b1i = i0[j] - i2[j];
                b2r = r1[j] + r3[j], b2i = i1[j] + i3[j];
                // -i (a1 - a3)
                b3r = i1[j] - i3[j], b3i = r3[j] - r1[j];
            }
            double y1r, y1i, y2r, y2i, y3r, y3i;
            twfwd(b0r - b2r, b0i - b2i, c2, s2, y1r, y1i);
            twfwd(b1r + b3r, b1i + b3i, c1, s1, y2r, y2i);
            twfwd(b1r - b3r, b1i - b3i, c3, s3, y3r, y3i);
            r0[j] = b0r + b2r;
            i0[j] = b0i + b2i;
            r1[j] = y1r;
            i1[j] = y1i;
            r2[j] = y2r;
            i2[j] = y2i;
            r3[j] = y3r;
            i3[j] = y3i;
        }
    }
}

// Its inverse, times 4.
template <bool Wide>
[[gnu::noinline]] void inv4(double* __restrict r0, double* __restrict r1, double* __restrict r2, double* __restrict r3,
          double* __restrict i0, double* __restrict i1, double* __restrict i2, double* __restrict i3,
          const double* __restrict tw, int s) {
    for (int jj = 0; jj < s; jj += 4) {
        const double* t = tw + (Wide ? 8 : 24) * (jj / 4) - jj;
        for (int j = jj; j < jj + 4; ++j) {
            double c1, s1, c2, s2, c3, s3;
            twiddles<Wide>(t, j, c1, s1, c2, s2, c3, s3);
            const double y0r = r0[j], y0i = i0[j];
            double y1r, y1i, y2r, y2i, y3r, y3i;
            twinv(r1[j], i1[j], c2, s2, y1r, y1i);
            twinv(r2[j], i2[j], c1, s1, y2r, y2i);
            twinv(r3[j], i3[j], c3, s3, y3r, y3i);
            const double pr = y0r + y1r, pi = y0i + y1i, mr = y0r - y1r, mi = y0i - y1i;
            const double qr = y2r + y3r, qi = y2i + y3i;
            // i (y2 - y3)
            const double dr = y3i - y2i, di = y2r - y3r;
            r0[j] = pr + qr;
            i0[j] = pi + qi;
            r2[j] = pr - qr;
            i2[j] = pi - qi;
            r1[j] = mr + dr;
            i1[j] = mi + di;
            r3[j] = mr - dr;
            i3[j] = mi - di;
        }
    }
}

template <bool Wide, bool Zero = false>
void fwdgroup(double* r, double* i, int len, const double* tw) {
    const int s = len / 4;
    fwd4<Wide, Zero>(r, r + s, r + 2 * s, r + 3 * s, i, i + s, i + 2 * s, i + 3 * s, tw, s);
}

template <bool Wide>
void invgroup(double* r, double* i, int len, const double* tw) {
    const int s = len / 4;
    inv4<Wide>(r, r + s, r + 2 * s, r + 3 * s, i, i + s, i + 2 * s, i + 3 * s, tw, s);
}

// The 4-point transform of a quad in place, forward (y0 y1 y2 y3 as the
// radix-4 stage stores them) and inverse.
inline void quadfwd(double* a, double* b, double& y0r, double& y0i, double& y1r, double& y1i, double& y2r,
                    double& y2i, double& y3r, double& y3i) {
    const double b0r = a[0] + a[2], b0i = b[0] + b[2];
    const double b1r = a[0] - a[2], b1i = b[0] - b[2];
    const double b2r = a[1] + a[3], b2i = b[1] + b[3];
    const double b3r = b[1] - b[3], b3i = a[3] - a[1];
    y0r = b0r + b2r, y0i = b0i + b2i;
    y1r = b0r - b2r, y1i = b0i - b2i;
    y2r = b1r + b3r, y2i = b1i + b3i;
    y3r = b1r - b3r, y3i = b1i - b3i;
}

inline void quadinv(double* a, double* b, double z0r, double z0i, double z1r, double z1i, double z2r, double z2i,
                    double z3r, double z3i) {
    const double pr = z0r + z1r, pi = z0i + z1i, mr = z0r - z1r, mi = z0i - z1i;
    const double qr = z2r + z3r, qi = z2i + z3i;
    const double dr = z3i - z2i, di = z2r - z3r;
    a[0] = pr + qr;
    b[0] = pi + qi;
    a[2] = pr - qr;
    b[2] = pi - qi;
    a[1] = mr + dr;
    b[1] = mi + di;
    a[3] = mr - dr;
    b[3] = mi - di;
}

// The last forward stage, the first inverse one, and the two with the
// product by h between them: consecutive quads, count of them.
void fwdquads(double* __restrict r, double* __restrict i, int count) {
    for (int g = 0; g < count; ++g) {
        double* a = r + 4 * g;
        double* b = i + 4 * g;
        double y0r, y0i, y1r, y1i, y2r, y2i, y3r, y3i;
        quadfwd(a, b, y0r, y0i, y1r, y1i, y2r, y2i, y3r, y3i);
        a[0] = y0r, b[0] = y0i, a[1] = y1r, b[1] = y1i, a[2] = y2r, b[2] = y2i, a[3] = y3r, b[3] = y3i;
    }
}

void invquads(double* __restrict r, double* __restrict i, int count) {
    for (int g = 0; g < count; ++g) {
        double* a = r + 4 * g;
        double* b = i + 4 * g;
        quadinv(a, b, a[0], b[0], a[1], b[1], a[2], b[2], a[3], b[3]);
    }
}

void convquads(double* __restrict r, double* __restrict i, const double* __restrict hr,
               const double* __restrict hi, int count) {
    for (int g = 0; g < count; ++g) {
        double* a = r + 4 * g;
        double* b = i + 4 * g;
        const double* p = hr + 4 * g;
        const double* q = hi + 4 * g;
        double y0r, y0i, y1r, y1i, y2r, y2i, y3r, y3i;
        quadfwd(a, b, y0r, y0i, y1r, y1i, y2r, y2i, y3r, y3i);
        quadinv(a, b, y0r * p[0] - y0i * q[0], y0r * q[0] + y0i * p[0], y1r * p[1] - y1i * q[1],
                y1r * q[1] + y1i * p[1], y2r * p[2] - y2i * q[2], y2r * q[2] + y2i * p[2], y3r * p[3] - y3i * q[3],
                y3r * q[3] + y3i * p[3]);
    }
}

// The twiddle entries of the stage of span s.
constexpr int tablen(int s) { return 4 * s > cacheblock ? 2 * s : 6 * s; }

// The radix-4 stages of a block of len points (a power of four) whose first
// stage's twiddles are at tw, each later stage's after its predecessor's;
// forward, inverse, or forward, product by h (real parts at hr, imaginary
// ones at hi, in the block's positions) and inverse.
void fwdblock(double* r, double* i, int len, const double* tw, bool zero) {
    if (len > cacheblock) {
        if (zero)
            fwdgroup<true, true>(r, i, len, tw);
        else
            fwdgroup<true>(r, i, len, tw);
        const int q = len / 4;
        for (int k = 0; k < 4; ++k) fwdblock(r + k * q, i + k * q, q, tw + tablen(q), false);
        return;
    }
    for (int g = len; g > 4; g /= 4) {
        for (int at = 0; at < len; at += g) fwdgroup<false>(r + at, i + at, g, tw);
        tw += tablen(g / 4);
    }
    fwdquads(r, i, len / 4);
}

// The tables of the stages of a cache block, largest span first; their count.
int blocktables(int len, const double* tw, const double** tws) {
    int stages = 0;
    for (int g = len; g > 4; g /= 4) {
        tws[stages++] = tw;
        tw += tablen(g / 4);
    }
    return stages;
}

void invblock(double* r, double* i, int len, const double* tw) {
    if (len > cacheblock) {
        const int q = len / 4;
        for (int k = 0; k < 4; ++k) invblock(r + k * q, i + k * q, q, tw + tablen(q));
        invgroup<true>(r, i, len, tw);
        return;
    }
    const double* tws[16];
    const int stages = blocktables(len, tw, tws);
    invquads(r, i, len / 4);
    for (int k = stages - 1, g = 16; k >= 0; --k, g *= 4)
        for (int at = 0; at < len; at += g) invgroup<false>(r + at, i + at, g, tws[k]);
}

void convblock(double* r, double* i, const double* hr, const double* hi, int len, const double* tw, bool zero) {
    if (len > cacheblock) {
        if (zero)
            fwdgroup<true, true>(r, i, len, tw);
        else
            fwdgroup<true>(r, i, len, tw);
        const int q = len / 4;
        for (int k = 0; k < 4; ++k)
            convblock(r + k * q, i + k * q, hr + k * q, hi + k * q, q, tw + tablen(q), false);
        invgroup<true>(r, i, len, tw);
        return;
    }
    const double* tws[16];
    const int stages = blocktables(len, tw, tws);
    for (int k = 0, g = len; k < stages; ++k, g /= 4)
        for (int at = 0; at < len; at += g) fwdgroup<false>(r + at, i + at, g, tws[k]);
    convquads(r, i, hr, hi, len / 4);
    for (int k = stages - 1, g = 16; k >= 0; --k, g *= 4)
        for (int at = 0; at < len; at += g) invgroup<false>(r + at, i + at, g, tws[k]);
}

// The radix-2 stage of an odd log2 n, over the halves a and b: a + b, then
// (a - b) W^j; with zero, b is zero on entry and not read.  Its twiddles
// come in chunks of four cosines and four sines.
void fwd2(int h, double* __restrict ar, double* __restrict ai, double* __restrict br, double* __restrict bi,
          const double* __restrict tw, bool zero) {
    if (zero) {
        for (int jj = 0; jj < h; jj += 4) {
            const double* t = tw + jj;
            for (int j = jj; j < jj + 4; ++j) {
                double yr, yi;
                twfwd(ar[j], ai[j], t[j], t[4 + j], yr, yi);
                br[j] = yr;
                bi[j] = yi;
            }
        }
        return;
    }
    for (int jj = 0; jj < h; jj += 4) {
        const double* t = tw + jj;
        for (int j = jj; j < jj + 4; ++j) {
            const double dr = ar[j] - br[j], di = ai[j] - bi[j];
            double yr, yi;
            twfwd(dr, di, t[j], t[4 + j], yr, yi);
            ar[j] = ar[j] + br[j];
            ai[j] = ai[j] + bi[j];
            br[j] = yr;
            bi[j] = yi;
        }
    }
}

void inv2(int h, double* __restrict ar, double* __restrict ai, double* __restrict br, double* __restrict bi,
          const double* __restrict tw) {
    for (int jj = 0; jj < h; jj += 4) {
        const double* t = tw + jj;
        for (int j = jj; j < jj + 4; ++j) {
            double yr, yi;
            twinv(br[j], bi[j], t[j], t[4 + j], yr, yi);
            const double xr = ar[j], xi = ai[j];
            ar[j] = xr + yr;
            ai[j] = xi + yi;
            br[j] = xr - yr;
            bi[j] = xi - yi;
        }
    }
}

bool oddlog(int n) {
    int l = 0;
    while ((1 << l) < n) ++l;
    return l % 2 == 1;
}

void dft2(double* re, double* im) {
    const double ar = re[0], ai = im[0];
    re[0] = ar + re[1];
    im[0] = ai + im[1];
    re[1] = ar - re[1];
    im[1] = ai - im[1];
}

}  // namespace

void dfftfwd(int n, double* re, double* im, const double* tw) {
    if (n < 4) {
        if (n == 2) dft2(re, im);
        return;
    }
    if (oddlog(n)) {
        const int h = n / 2;
        fwd2(h, re, im, re + h, im + h, tw, false);
        fwdblock(re, im, h, tw + n, false);
        fwdblock(re + h, im + h, h, tw + n, false);
        return;
    }
    fwdblock(re, im, n, tw, false);
}

void dfftinv(int n, double* re, double* im, const double* tw) {
    if (n < 4) {
        if (n == 2) dft2(re, im);  // its own inverse, times 2
        return;
    }
    if (oddlog(n)) {
        const int h = n / 2;
        invblock(re, im, h, tw + n);
        invblock(re + h, im + h, h, tw + n);
        inv2(h, re, im, re + h, im + h, tw);
        return;
    }
    invblock(re, im, n, tw);
}

void dfftproduct(int n, double* __restrict re, double* __restrict im, const double* __restrict h) {
    const double* __restrict hr = h;
    const double* __restrict hi = h + n;
    for (int k = 0; k < n; ++k) {
        const double xr = re[k], xi = im[k];
        re[k] = xr * hr[k] - xi * hi[k];
        im[k] = xr * hi[k] + xi * hr[k];
    }
}

void dfftconv(int n, double* re, double* im, const double* h, const double* tw) {
    if (n <= cacheblock && !oddlog(n)) {
        // The second half is read here: make it the zero it stands for.
        for (int k = n / 2; k < n; ++k) re[k] = im[k] = 0.0;
    }
    if (n < 4) {
        dfftfwd(n, re, im, tw);
        dfftproduct(n, re, im, h);
        dfftinv(n, re, im, tw);
        return;
    }
    if (oddlog(n)) {
        const int hn = n / 2;
        fwd2(hn, re, im, re + hn, im + hn, tw, true);
        convblock(re, im, h, h + n, hn, tw + n, false);
        convblock(re + hn, im + hn, h + hn, h + n + hn, hn, tw + n, false);
        inv2(hn, re, im, re + hn, im + hn, tw);
        return;
    }
    convblock(re, im, h, h + n, n, tw, true);
}

}  // namespace varlo::fftdetail
