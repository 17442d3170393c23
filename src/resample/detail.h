// Internals of the converters, visible to their tests: zeroed allocation, the
// read step, the block output both rate converters share, and the engine's
// block steps.
#pragma once

#include <cstdint>
#include <cstdio>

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

// One block's read of want frames: as many as the input still gives (never
// past frames in all, nothing once it has ended) are read into bytes as
// they stand (decodewords makes samples of them), and their number is
// returned.  A partial frame at the end is not used.  framesread and
// inputdone follow.  A read error is Errc::read.
Result<size_t> readwords(std::FILE* fpi, int nch, SampleFormat in, unsigned char* bytes, size_t want,
                         uint64_t frames, uint64_t& framesread, bool& inputdone);

// What both rate converters do with a block of filtered samples: code it,
// drop the frames ahead of the signal, write, and end the conversion at
// exactly floor(N * dfrq / sfrq) + 2 frames for N frames read.
struct BlockOutput {
    std::FILE* fpo = nullptr;
    int nch = 0;
    int dbps = 0;          // bytes per output sample: 1..3, or 4 in pass 1
    int sfrq = 0, dfrq = 0;
    double gain = 1.0;
    int twopass = 0, dither = 0;
    DitherState* quant = nullptr;  // when dither is not 0
    ProgressSink progress;
    uint64_t frames = 0;   // frames to read, for the progress fraction
    unsigned char* outbytes = nullptr;  // room for a whole block, coded
    double peak = 0.0;
    bool starting = true;  // nothing written yet
    int64_t dropframes = 0;
    uint64_t frameswritten = 0;
    int blocks = 0;
    // Threads that share the coding (null: the caller alone).  With more
    // than one member, peaks holds one running peak per member and, when
    // dither is not 0, qbuf room for a block's quantised values.
    Team* team = nullptr;
    double* peaks = nullptr;
    int* qbuf = nullptr;
};

// Room for the coding on a team of more than one member: each member's
// running peak and, with dither, the quantised values of a block.
struct CodingRoom {
    Block<double> peaks;
    Block<int> qbuf;
};
// Fills bo from a converter's arguments (bo.team stays null, the caller
// alone) and, for a team of more than one member, takes room for blocks of
// up to maxframes frames.  Errc::memory when it cannot be had.
Status startoutput(BlockOutput& bo, CodingRoom& room, std::FILE* fpo, int nch, int obytes, int sfrq, int dfrq,
                   double gain, int twopass, int dither, uint64_t frames, const ConvertContext& cx,
                   unsigned char* outbytes, const Team* team, size_t maxframes);

// Codes blockframes interleaved frames of outsamples into outbytes and keeps
// the peak.  The bytes and the peak are the same for every team size.  Float
// samples are scaled in single precision, double ones in double.
template <class T>
void codeblock(BlockOutput& bo, const T* outsamples, size_t blockframes);
// Writes what the block contributes.  True when the output is complete (the
// final 100 % is then shown).  A short write is Errc::shortwrite with its
// number, 1 to 6.
Result<bool> emitblock(BlockOutput& bo, size_t blockframes, uint64_t framesread, bool inputdone);
// The progress line after every eighth block that did not complete.
void blockprogress(BlockOutput& bo, uint64_t framesread);

// The whole file-level conversion through an engine: read and decode,
// filter, code, trim and write, block by block.
template <class T>
Result<double> convertfile(EngineOf<T>& e, std::FILE* fpi, std::FILE* fpo, SampleFormat in, int dbps,
                           double gain, uint64_t frames, int twopass, int dither,
                           const ConvertContext& cx);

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
