// The high profile's polyphase sums, built once per instruction set (see
// base/cpu.h): a build for a wider set renames the namespace
// (highkern_avx2).
//
// Every output is the sum of nt products (nt a multiple of four) in four
// running sums, sum l taking the taps t with t % 4 == l in order, added as
// (s0 + s1) + (s2 + s3).  Four outputs are summed side by side, so that the
// sums of one do not wait on each other; each output gets the same
// operations in the same order on every path, so every build gives the
// same bits.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "resample/highkernels.h"

namespace varlo::highkern {

namespace {

inline double dot(const double* __restrict c, const double* __restrict x, int nt) {
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    for (int t = 0; t < nt; t += 4) {
        a0 += c[t] * x[t];
        a1 += c[t + 1] * x[t + 1];
        a2 += c[t + 2] * x[t + 2];
        a3 += c[t + 3] * x[t + 3];
    }
    return (a0 + a1) + (a2 + a3);
}

// Four doubles, operated on lane by lane (two vectors of two on the baseline
// build).
typedef double v4 __attribute__((vector_size(32)));

void polyrun(double* __restrict out, size_t ostride, const double* __restrict x, const int64_t* __restrict at,
             const double* const* __restrict rows, size_t n, int nt) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        v4 acc[4] = {};
        for (int t = 0; t < nt; t += 4)
            for (size_t o = 0; o < 4; ++o) {
                v4 p, q;
                std::memcpy(&p, rows[i + o] + t, sizeof p);
                std::memcpy(&q, x + at[i + o] + t, sizeof q);
                acc[o] += p * q;
            }
        for (size_t o = 0; o < 4; ++o) out[(i + o) * ostride] = (acc[o][0] + acc[o][1]) + (acc[o][2] + acc[o][3]);
    }
    for (; i < n; ++i) out[i * ostride] = dot(rows[i], x + at[i], nt);
}

void polyrun2(double* out0, double* out1, size_t ostride, const double* __restrict x0, const double* __restrict x1,
              const int64_t* __restrict at, const double* const* __restrict rows, size_t n, int nt) {
    double* const out[2] = {out0, out1};
    size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        v4 acc[4] = {};
        for (int t = 0; t < nt; t += 4)
            for (size_t o = 0; o < 2; ++o) {
                v4 p, q0, q1;
                std::memcpy(&p, rows[i + o] + t, sizeof p);
                std::memcpy(&q0, x0 + at[i + o] + t, sizeof q0);
                std::memcpy(&q1, x1 + at[i + o] + t, sizeof q1);
                acc[2 * o] += p * q0;
                acc[2 * o + 1] += p * q1;
            }
        for (size_t o = 0; o < 2; ++o)
            for (size_t c = 0; c < 2; ++c) {
                const v4& a = acc[2 * o + c];
                out[c][(i + o) * ostride] = (a[0] + a[1]) + (a[2] + a[3]);
            }
    }
    for (; i < n; ++i) {
        out0[i * ostride] = dot(rows[i], x0 + at[i], nt);
        out1[i * ostride] = dot(rows[i], x1 + at[i], nt);
    }
}

void interpolate(const double* __restrict r0, const double* __restrict w, double* __restrict c, int nt, size_t stride) {
    const double* __restrict r1 = r0 + stride;
    const double* __restrict r2 = r1 + stride;
    const double* __restrict r3 = r2 + stride;
    const double w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3];
    for (int t = 0; t < nt; ++t) c[t] = ((w0 * r0[t] + w1 * r1[t]) + w2 * r2[t]) + w3 * r3[t];
}

}  // namespace

PolyRun pickrun() { return polyrun; }
PolyRun2 pickrun2() { return polyrun2; }
Interpolate pickinterp() { return interpolate; }

}  // namespace varlo::highkern
