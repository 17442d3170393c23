// Internals of the converters, visible to their tests: zeroed allocation and
// the engine's block steps.
#pragma once

#include <atomic>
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

// The pieces of a pass of a spread run, block b of channel ch being
// ch * blocks + b, claimed one at a time by whichever member is free.  Any
// member computes a piece the same way, into the piece's own place, so the
// result does not depend on who takes which.
struct Claims {
    std::atomic<int64_t> next{0};
    int64_t items = 0;
    Claims(int nch, int blocks) : items(int64_t(nch) * blocks) {}
    // The next piece, or items once none is left.
    int64_t take() {
        const int64_t i = next.fetch_add(1, std::memory_order_relaxed);
        return i < items ? i : items;
    }
};

// Tells whoever waits on e.blocksdone that every channel's row holds the
// run's n blocks.
template <class T>
void publishblocks(EngineOf<T>& e, int n) {
    if (!e.blocksdone) return;
    for (int ch = 0; ch < e.nch; ++ch) {
        e.blocksdone[ch].store(n, std::memory_order_release);
        e.blocksdone[ch].notify_all();
    }
}

// "Assertion failed: (expr), function fn, file varlo, line n." as an
// Errc::invariant error.
Error brokeninvariant(const char* expr, const char* function, int line);

}  // namespace varlo::resampledetail
