// The high profile's polyphase kernels (highkernels.cpp), one set per
// instruction set.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varlo::highkern {

// n outputs into out (output i at out[i * ostride]): output i is the sum of
// the nt taps of rows[i] times x from x + at[i] on.  nt is a multiple of 4.
using PolyRun = void (*)(double* out, size_t ostride, const double* x, const int64_t* at, const double* const* rows,
                         size_t n, int nt);
// The same for two channels at once, x0 and x1 read through the same rows:
// output i of x0 at out0[i * ostride], of x1 at out1[i * ostride].  Each
// output gets the operations of PolyRun.
using PolyRun2 = void (*)(double* out0, double* out1, size_t ostride, const double* x0, const double* x1,
                          const int64_t* at, const double* const* rows, size_t n, int nt);
// The nt coefficients c of an output between four table rows, r0 and the
// three that follow it stride doubles apart, with the weights w[0..3].
using Interpolate = void (*)(const double* r0, const double* w, double* c, int nt, size_t stride);

PolyRun pickrun();
PolyRun2 pickrun2();
Interpolate pickinterp();

}  // namespace varlo::highkern

namespace varlo::highkern_avx2 {
highkern::PolyRun pickrun();
highkern::PolyRun2 pickrun2();
highkern::Interpolate pickinterp();
}
