// Split-radix, decimation-in-frequency complex FFT.  Blocks longer than 1024
// floats are completed depth first; shorter ones level by level, down to the
// unrolled 8- and 16-point leaves; one bit-reversal restores natural order.
#include "fft/detail.h"
#include "fft/kernels.h"

namespace varlo::fftdetail {

namespace {

// Stage of a plain block of m floats, factors from T_2m.
void cstage1(int m, float* a, const float* t) {
    const int q = m / 8;  // quarter, complex values
    const int half = q / 2;
    bfly1u(a, q);
    for (int k = 1; k < half; ++k) {
        const float wr = t[4 * k], wi = t[4 * k + 1], w3r = t[4 * k + 2], w3i = t[4 * k + 3];
        bfly1(a, k, q, wr, wi, w3r, w3i);
        bfly1(a, q - k, q, wi, wr, -w3i, -w3r);
    }
    const float c = t[1];
    bfly1(a, half, q, c, c, -c, c);
}

// Stage of a twisted block of m floats, factors from T_4m.
void cstage2(int m, float* a, const float* t) {
    const int q = m / 8;
    const int half = q / 2;
    const int h = m / 2;
    bfly2z(a, q, t[1]);
    for (int k = 1; k < half; ++k) {
        const float ar = t[4 * k], ai = t[4 * k + 1], br = t[4 * k + 2], bi = t[4 * k + 3];
        const float mr = t[h - 4 * k], mi = t[h - 4 * k + 1];
        const float m3r = t[h - 4 * k + 2], m3i = t[h - 4 * k + 3];
        bfly2(a, k, q, ar, ai, mi, mr, br, bi, -m3i, -m3r);
        bfly2(a, q - k, q, mr, mi, ai, ar, m3r, m3i, -bi, -br);
    }
    const float c8 = t[h / 2], s8 = t[h / 2 + 1];
    bfly2(a, half, q, c8, s8, s8, c8, s8, c8, -c8, -s8);
}

// First stage over the whole array of n floats with T_n, which holds the
// factors of even k only; odd k take theirs from their two neighbours.
template <bool conj>
void cfirst(int n, float* a, const float* t) {
    if (conj)
        for (int i = 1; i < n; i += 2) a[i] = -a[i];
    const int q = n / 8;
    const int half = q / 2;
    const float c = t[1], e1 = t[2], e3 = t[3];
    struct W {
        float r, i, r3, i3;
    };
    auto even = [&](int k) -> W {
        if (k == 0) return {1.0f, 0.0f, 1.0f, 0.0f};
        if (k == half) return {c, c, -c, c};
        return {t[2 * k], t[2 * k + 1], t[2 * k + 2], t[2 * k + 3]};
    };
    bfly1u(a, q);
    W lo = even(0);
    for (int k = 1; k < half; k += 2) {
        const W hi = even(k + 1);
        const W odd = {e1 * (lo.r + hi.r), e1 * (lo.i + hi.i), e3 * (lo.r3 + hi.r3), e3 * (lo.i3 + hi.i3)};
        bfly1(a, k, q, odd.r, odd.i, odd.r3, odd.i3);
        bfly1(a, q - k, q, odd.i, odd.r, -odd.i3, -odd.r3);
        if (k + 1 < half) {
            bfly1(a, k + 1, q, hi.r, hi.i, hi.r3, hi.i3);
            bfly1(a, q - k - 1, q, hi.i, hi.r, -hi.i3, -hi.r3);
        }
        lo = hi;
    }
    bfly1(a, half, q, c, c, -c, c);
}

// Leaves for the four quarters of a staged block of 64 or 128 floats.
template <bool twisted>
void cleaf(int m, float* a, int nw, const float* tab) {
    if (m == 128) {
        const float* t32 = tblock(tab, nw, 32);
        const float* t128 = tblock(tab, nw, 128);
        leaf16a(a, t32);
        leaf16b(a + 32, t128);
        leaf16a(a + 64, t32);
        if (twisted)
            leaf16b(a + 96, t128);
        else
            leaf16a(a + 96, t32);
    } else {
        const float* t64 = tblock(tab, nw, 64);
        leaf8a(a, t64);
        leaf8b(a + 16, t64);
        leaf8a(a + 32, t64);
        if (twisted)
            leaf8b(a + 48, t64);
        else
            leaf8a(a + 48, t64);
    }
}

// Completes the quarters of a staged block of m <= 1024 floats level by
// level.  visit(offset, twisted) is called for every sub-block of s floats of
// one level.
template <bool twisted, typename Visit>
void sublevel(int m, int s, Visit visit) {
    if (!twisted) {
        for (int d = s; d < m; d *= 4) {
            for (int e = d - s; e < m; e += 4 * d) {
                visit(e, false);
                visit(e + d, true);
                visit(e + 2 * d, false);
            }
        }
        visit(m - s, false);
    } else {
        const int h = m / 2;
        for (int d = s; d < h; d *= 4) {
            for (int f = d - s; f < h; f += 2 * d) {
                visit(f, false);
                visit(h + f, false);
            }
            for (int f = 2 * d - s; f < h; f += 4 * d) {
                visit(f, true);
                visit(h + f, true);
            }
        }
    }
}

template <bool twisted>
void cexpand(int m, float* a, int nw, const float* tab) {
    int s = m / 4;
    while (s > 128) {
        const float* t1 = tblock(tab, nw, 2 * s);
        const float* t2 = tblock(tab, nw, 4 * s);
        sublevel<twisted>(m, s, [&](int off, bool tw) {
            if (tw)
                cstage2(s, a + off, t2);
            else
                cstage1(s, a + off, t1);
        });
        s /= 4;
    }
    const float* t1 = tblock(tab, nw, 2 * s);
    const float* t2 = tblock(tab, nw, 4 * s);
    sublevel<twisted>(m, s, [&](int off, bool tw) {
        if (tw) {
            cstage2(s, a + off, t2);
            cleaf<true>(s, a + off, nw, tab);
        } else {
            cstage1(s, a + off, t1);
            cleaf<false>(s, a + off, nw, tab);
        }
    });
}

template <bool twisted>
void crecurse(int m, float* a, int nw, const float* tab) {
    for (;;) {
        if (twisted)
            cstage2(m, a, tblock(tab, nw, 4 * m));
        else
            cstage1(m, a, tblock(tab, nw, 2 * m));
        if (m <= 1024) {
            cexpand<twisted>(m, a, nw, tab);
            return;
        }
        const int s = m / 4;
        crecurse<false>(s, a, nw, tab);
        crecurse<true>(s, a + s, nw, tab);
        crecurse<false>(s, a + 2 * s, nw, tab);
        // The last quarter is of the parent's kind: continue with it here.
        a += 3 * s;
        m = s;
    }
}

template <bool backward>
void cfft(int n, float* a, int* work, int nw, const float* tab) {
    if (n > 32) {
        cfirst<backward>(n, a, tblock(tab, nw, n));
        const int m = n / 4;
        if (n > 1024) {
            crecurse<false>(m, a, nw, tab);
            crecurse<true>(m, a + m, nw, tab);
            crecurse<false>(m, a + 2 * m, nw, tab);
            crecurse<false>(m, a + 3 * m, nw, tab);
        } else if (m > 32) {
            cexpand<false>(n, a, nw, tab);
        } else {
            cleaf<false>(n, a, nw, tab);
        }
        if (backward)
            bitrevconj(n, work, a);
        else
            bitrev(n, work, a);
    } else if (n == 32) {
        leaf16a(a, tblock(tab, nw, 32));
        if (backward)
            bitrev16mirror(a);
        else
            bitrev16(a);
    } else if (n == 16) {
        leaf8a(a, tab);
        if (backward)
            bitrev8mirror(a);
        else
            bitrev8(a);
    } else if (n == 8) {
        if (backward)
            dft4bwd(a);
        else
            dft4fwd(a);
    } else if (n == 4) {
        dft2(a);
    }
}

}  // namespace

void cfftfwd(int n, float* a, int* work, int nw, const float* tab) { cfft<false>(n, a, work, nw, tab); }
void cfftbwd(int n, float* a, int* work, int nw, const float* tab) { cfft<true>(n, a, work, nw, tab); }

}  // namespace varlo::fftdetail
