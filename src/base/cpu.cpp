/*
 * Settles the kernels' instruction set at the first call of activeisa, in a static that C++
 * initialises only once even with several threads, so changing VARLO_ISA later has no effect on
 * the run.
 */
#include "base/cpu.h"

#include <cstdlib>
#include <cstring>

namespace varlo {

bool isausable(Isa isa) {
    switch (isa) {
        case Isa::base: return true;
        case Isa::avx2:
#if defined(VARLO_HAVE_AVX2)
            return __builtin_cpu_supports("avx2");
#else
            return false;
#endif
    }
    return false;
}

namespace {

Isa chooseisa() {
    const char* want = std::getenv("VARLO_ISA");
    if (want && std::strcmp(want, "base") == 0) return Isa::base;
    return isausable(Isa::avx2) ? Isa::avx2 : Isa::base;
}

}  // namespace

Isa activeisa() {
    static const Isa chosen = chooseisa();
    return chosen;
}

const char* isaname(Isa isa) { return isa == Isa::avx2 ? "avx2" : "base"; }

}  // namespace varlo
