// Internals of the converters, visible to their tests: zeroed allocation and
// the engine's block steps.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "resample/resample.h"

namespace varlo::resampledetail {

// count zeroed items of size bytes (at least one byte), or null.
void* zeroed(size_t count, size_t size);
// "Error: not enough memory: ..." for count items of size bytes.
Error nomemory(size_t count, size_t size);

// b takes count zeroed items; Errc::memory when they cannot be had.
template <class T>
Status zalloc(Block<T>& b, size_t count) {
    b.reset(static_cast<T*>(zeroed(count, sizeof(T))));
    if (!b) return nomemory(count, sizeof(T));
    return {};
}

// The engine's block steps: n blocks through both stages into the output
// rows, their plans in e.plans.  With in null, n is 1 and the block's input
// is gathered already (completed with silence); otherwise block b gathers
// got[b] frames from in, the blocks' frames following each other, and the
// rest of its want as silence.
template <class T>
Status upblocks(EngineOf<T>& e, const T* in, const size_t* got, int n);
template <class T>
Status downblocks(EngineOf<T>& e, const T* in, const size_t* got, int n);

// "Assertion failed: (expr), function fn, file varlo, line n." as an
// Errc::invariant error.
Error brokeninvariant(const char* expr, const char* function, int line);

}  // namespace varlo::resampledetail
