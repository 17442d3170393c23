// Split-radix, decimation-in-frequency complex FFT.  Blocks longer than 1024
// floats are completed depth first; shorter ones level by level, down to the
// unrolled 8- and 16-point leaves; one bit-reversal restores natural order.
#include <initializer_list>

#include "fft/detail.h"
#include "fft/kernels.h"

namespace varlo::fftdetail {

namespace {

// Stage of a plain block of m floats, factors from T_2m: entries 4k .. 4k+3
// for k and, read crosswise, for its mirror q - k.  After k = 1 the k run in
// pairs (q/2 - 1 is odd), and so do their mirrors.
void cstage1(int m, float* a, const float* t) {
    const int q = m / 8;  // quarter, complex values
    const int half = q / 2;
    // k = 0 (factors 1, 0: the same bits as the scalar butterfly, which
    // multiplies by them too) and k = 1 side by side.
    bfly1pair(a, 0, q, twiddle2(1.0f, 0.0f, t[4], t[5]), twiddle2(1.0f, 0.0f, t[6], t[7]));
    bfly1(a, q - 1, q, t[5], t[4], -t[7], -t[6]);
    int k = 2;
#if VARLO_WIDE
    // k .. k + 3 from groups at floats 0, 4, 8, 12 of (f0, f1); their
    // mirrors q - k - 3 .. q - k from the same groups in reverse.
    for (; k + 4 <= half; k += 4) {
        const v8sf f0 = load8(t + 4 * k), f1 = load8(t + 4 * k + 8);
        bfly1quad(a, k, q, pick4<0, 1, 0, 4, 8, 12>(f0, f1), pick4<2, 3, 0, 4, 8, 12>(f0, f1));
        bfly1quad(a, q - k - 3, q, pick4<1, 0, 12, 8, 4, 0>(f0, f1), pick4neg<3, 2, 12, 8, 4, 0>(f0, f1));
    }
#endif
    for (; k < half; k += 2) {
        // Entries (cos, sin, cos 3, sin 3) of k and of k + 1.
        const v4sf f0 = load4(t + 4 * k), f1 = load4(t + 4 * k + 4);
        bfly1pair(a, k, q, pick<0, 1>(f0, f1), pick<2, 3>(f0, f1));
        // Mirrors q - k - 1 (factors of k + 1) and q - k (factors of k):
        // (sin, cos) and (-sin 3, -cos 3).
        bfly1pair(a, q - k - 1, q, pick<1, 0>(f1, f0), pickneg<3, 2>(f1, f0));
    }
    const float c = t[1];
    bfly1(a, half, q, c, c, -c, c);
}

// Stage of a twisted block of m floats, factors from T_4m: for k the entries
// 4k (angle phi k) and h - 4k (angle pi/4 - phi k), crosswise for the mirror
// q - k.
void cstage2(int m, float* a, const float* t) {
    const int q = m / 8;
    const int half = q / 2;
    const int h = m / 2;
    {
        // k = 0 (factors 1, c (1 + i), 1, c (-1 + i), as bfly2z) and k = 1
        // side by side.
        const float c = t[1];
        const float* f = t + 4;
        const float* g = t + h - 4;
        bfly2pair(a, 0, q, twiddle2(1.0f, 0.0f, f[0], f[1]), twiddle2(c, c, g[1], g[0]),
                  twiddle2(1.0f, 0.0f, f[2], f[3]), twiddle2(-c, c, -g[3], -g[2]));
        bfly2(a, q - 1, q, g[0], g[1], f[1], f[0], g[2], g[3], -f[3], -f[2]);
    }
    int k = 2;
#if VARLO_WIDE
    // f groups of k .. k + 3 at floats 0, 4, 8, 12 of (f0, f1); g groups,
    // which run downwards, at floats 4, 0, 12, 8 of (g0, g1).  The mirrors
    // q - k - 3 .. q - k take the same groups in reverse.
    for (; k + 4 <= half; k += 4) {
        const v8sf f0 = load8(t + 4 * k), f1 = load8(t + 4 * k + 8);
        const v8sf g0 = load8(t + h - 4 * k - 4), g1 = load8(t + h - 4 * k - 12);
        bfly2quad(a, k, q, pick4<0, 1, 0, 4, 8, 12>(f0, f1), pick4<1, 0, 4, 0, 12, 8>(g0, g1),
                  pick4<2, 3, 0, 4, 8, 12>(f0, f1), pick4neg<3, 2, 4, 0, 12, 8>(g0, g1));
        bfly2quad(a, q - k - 3, q, pick4<0, 1, 8, 12, 0, 4>(g0, g1), pick4<1, 0, 12, 8, 4, 0>(f0, f1),
                  pick4<2, 3, 8, 12, 0, 4>(g0, g1), pick4neg<3, 2, 12, 8, 4, 0>(f0, f1));
    }
#endif
    for (; k < half; k += 2) {
        // Entries of the angles phi k (f) and pi/4 - phi k (g), for k and k + 1.
        const v4sf f0 = load4(t + 4 * k), f1 = load4(t + 4 * k + 4);
        const v4sf g0 = load4(t + h - 4 * k), g1 = load4(t + h - 4 * k - 4);
        bfly2pair(a, k, q, pick<0, 1>(f0, f1), pick<1, 0>(g0, g1), pick<2, 3>(f0, f1), pickneg<3, 2>(g0, g1));
        bfly2pair(a, q - k - 1, q, pick<0, 1>(g1, g0), pick<1, 0>(f1, f0), pick<2, 3>(g1, g0),
                  pickneg<3, 2>(f1, f0));
    }
    const float c8 = t[h / 2], s8 = t[h / 2 + 1];
    bfly2(a, half, q, c8, s8, s8, c8, s8, c8, -c8, -s8);
}

// First stage over the whole array of n floats with T_n, which holds the
// factors of even k only (entries 2k .. 2k+3); odd k take theirs from their
// two neighbours, cos a + cos b = 2 cos((a+b)/2) cos((a-b)/2).  k = 1 comes
// first; then an even k and the odd k + 1 after it form a pair, and so do
// their mirrors.
template <bool conj>
void cfirst(int n, float* a, const float* t) {
    const int q = n / 8;
    const int half = q / 2;
    // The backward transform conjugates its input.  Every value is read by
    // exactly one butterfly of this stage, so the vector butterflies negate
    // the imaginary parts as they load; the scalar ones at k = 0, 1, q/2 and
    // q - 1 get theirs negated here first.
    if (conj)
        for (int k : {0, 1, half, q - 1})
            for (int j = 0; j < 4; ++j) a[2 * (k + j * q) + 1] = -a[2 * (k + j * q) + 1];
    const float c = t[1], e1 = t[2], e3 = t[3];
    bfly1u(a, q);
    {
        // k = 1: neighbours k = 0 (factors 1, 0, 1, 0) and k = 2.
        const float wr = e1 * (1.0f + t[4]), wi = e1 * (0.0f + t[5]);
        const float w3r = e3 * (1.0f + t[6]), w3i = e3 * (0.0f + t[7]);
        bfly1(a, 1, q, wr, wi, w3r, w3i);
        bfly1(a, q - 1, q, wi, wr, -w3i, -w3r);
    }
    const v4sf csign = conj ? v4sf{1.0f, -1.0f, 1.0f, -1.0f} : v4sf{1.0f, 1.0f, 1.0f, 1.0f};
    auto pair = [&](int k, const Twiddle2& w1, const Twiddle2& w3) {
        float* p0 = a + 2 * k;
        float* p1 = p0 + 2 * q;
        float* p2 = p1 + 2 * q;
        float* p3 = p2 + 2 * q;
        v4sf x0 = load4(p0) * csign, x1 = load4(p1) * csign, x2 = load4(p2) * csign, x3 = load4(p3) * csign;
        bfly1v(x0, x1, x2, x3, w1, w3);
        store4(p0, x0);
        store4(p1, x1);
        store4(p2, x2);
        store4(p3, x3);
    };
    int k = 2;
#if VARLO_WIDE
    // k .. k + 3: the even k and k + 2 from the table, the odd k + 1 and
    // k + 3 from their neighbours; the groups (cos, sin, cos 3, sin 3) sit at
    // floats 0 (k), 4 (k + 1), 8 (k + 2) and 12 (k + 3) of (lo, hi).  The
    // mirrors q - k - 3 .. q - k take the same groups in reverse.
    {
        const v4sf e = {e1, e1, e3, e3};
        const v4sf last = {c, c, -c, c};  // the factors at q/2
        const v8sf csign8 = __builtin_shufflevector(csign, csign, 0, 1, 2, 3, 0, 1, 2, 3);
        auto quad = [&](int at, const Twiddle4& w1, const Twiddle4& w3) {
            float* p0 = a + 2 * at;
            float* p1 = p0 + 2 * q;
            float* p2 = p1 + 2 * q;
            float* p3 = p2 + 2 * q;
            v8sf x0 = load8(p0) * csign8, x1 = load8(p1) * csign8, x2 = load8(p2) * csign8,
                 x3 = load8(p3) * csign8;
            bfly1w(x0, x1, x2, x3, w1, w3);
            store8(p0, x0);
            store8(p1, x1);
            store8(p2, x2);
            store8(p3, x3);
        };
        for (; k + 4 <= half; k += 4) {
            const v4sf g0 = load4(t + 2 * k), g1 = load4(t + 2 * k + 4);
            const v4sf g2 = k + 4 < half ? load4(t + 2 * k + 8) : last;
            const v4sf o1 = e * (g0 + g1), o3 = e * (g1 + g2);
            const v8sf lo = __builtin_shufflevector(g0, o1, 0, 1, 2, 3, 4, 5, 6, 7);
            const v8sf hi = __builtin_shufflevector(g1, o3, 0, 1, 2, 3, 4, 5, 6, 7);
            quad(k, pick4<0, 1, 0, 4, 8, 12>(lo, hi), pick4<2, 3, 0, 4, 8, 12>(lo, hi));
            quad(q - k - 3, pick4<1, 0, 12, 8, 4, 0>(lo, hi), pick4neg<3, 2, 12, 8, 4, 0>(lo, hi));
        }
    }
#endif
    for (; k < half; k += 2) {
        const float* f = t + 2 * k;  // factors of the even k
        // Factors of k + 2: from the table, or e^{i pi/4}, e^{3 i pi/4} at q/2.
        float nr = c, ni = c, n3r = -c, n3i = c;
        if (k + 2 < half) nr = f[4], ni = f[5], n3r = f[6], n3i = f[7];
        const float or_ = e1 * (f[0] + nr), oi = e1 * (f[1] + ni);
        const float o3r = e3 * (f[2] + n3r), o3i = e3 * (f[3] + n3i);
        pair(k, twiddle2(f[0], f[1], or_, oi), twiddle2(f[2], f[3], o3r, o3i));
        pair(q - k - 1, twiddle2(oi, or_, f[1], f[0]), twiddle2(-o3i, -o3r, -f[3], -f[2]));
    }
    bfly1(a, half, q, c, c, -c, c);
}

// Leaves for the four quarters of a staged block of 64 or 128 floats.
template <bool twisted>
void cleaf(int m, float* a, int nw, const float* tab) {
#if VARLO_WIDE
    // Leaves of one kind two at a time.
    if (m == 128) {
        const float* t32 = tblock(tab, nw, 32);
        const float* t128 = tblock(tab, nw, 128);
        if (twisted) {
            leaf16apair(a, 64, t32);
            leaf16bpair(a + 32, 64, t128);
        } else {
            leaf16apair(a, 64, t32);
            leaf16b(a + 32, t128);
            leaf16a(a + 96, t32);
        }
    } else {
        const float* t64 = tblock(tab, nw, 64);
        if (twisted) {
            leaf8apair(a, 32, t64);
            leaf8bpair(a + 16, 32, t64);
        } else {
            leaf8apair(a, 32, t64);
            leaf8b(a + 16, t64);
            leaf8a(a + 48, t64);
        }
    }
    return;
#endif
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
void cfft(int n, float* a, const int* rev, int nw, const float* tab) {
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
            bitrevconj(n, rev, a);
        else
            bitrev(n, rev, a);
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

void cfftfwd(int n, float* a, const int* rev, int nw, const float* tab) { cfft<false>(n, a, rev, nw, tab); }
void cfftbwd(int n, float* a, const int* rev, int nw, const float* tab) { cfft<true>(n, a, rev, nw, tab); }

}  // namespace varlo::fftdetail
