// The instruction sets the kernels are built for, and the one this run uses.
#pragma once

namespace varlo {

// Every build has the baseline kernels; x86-64 builds also have kernels for
// x86-64-v3 (AVX2, without fused multiply-add, so every value is rounded as
// in the baseline).  The results are the same bytes on every path.
enum class Isa { base, avx2 };

// The widest set this processor runs, chosen once.  The environment variable
// VARLO_ISA=base holds a run to the baseline kernels (for comparisons and
// tests); any other value, or none, leaves the choice to the processor.
Isa activeisa();
const char* isaname(Isa isa);
// Whether this build and this processor can run the kernels of isa.
bool isausable(Isa isa);

}  // namespace varlo
