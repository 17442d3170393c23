// One conversion: frames of a known sample coding in, through the rate
// converter of the profile, the gain and the quantiser (or the store of
// two-pass mode), coded frames out.  Knows no file format: the command line
// feeds it from a frame source into a frame sink (runjob), the C API from
// the caller's buffers (convertsome).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/result.h"
#include "base/samples.h"
#include "resample/resample.h"

namespace varlo {

struct DitherState;
struct FrameSource;
struct FrameSink;

// What the coded frames are.
enum class OutKind {
    words,    // file words, little-endian: bits 8 (offset binary), 16, 24 or 32
    int16,    // int16_t of bits 8 or 16
    int32,    // int32_t of bits 8, 16, 24 or 32
    float32,  // the converted values times the gain, not quantised
    float64,
    store,    // pass 1 of two-pass mode: the values times the gain as floats,
              // or as doubles under a precise profile, little-endian
};
struct Coding {
    OutKind kind = OutKind::words;
    int bits = 16;  // integer kinds: the word length quantised to
};
// Bytes of one coded sample.
int codedbytes(const Coding& c, const Profile& p);
inline bool isintegral(const Coding& c) {
    return c.kind == OutKind::words || c.kind == OutKind::int16 || c.kind == OutKind::int32;
}

// Linear gain of an attenuation in dB: 10^(-att/20).
inline double attgain(double att) { return std::pow(10.0, -att / 20.0); }

// Everything one conversion is.
struct JobSettings {
    int sfrq = 0, dfrq = 0;  // equal rates change only the gain and the word length
    int nch = 0;
    Profile profile = standardprofile;
    Phase phase = Phase::linear;  // other than linear under a precise profile only
    int threads = 1;        // of a rate conversion, the caller's included; the bytes do not depend on it
    // Threads that may quantise the channels of a dithered rate conversion
    // while the others filter (0: none; the filtering threads quantise
    // after them); the bytes do not depend on it.
    int quantthreads = 0;
    SampleFormat in;        // the input words
    Coding out;
    double gain = 1.0;      // linear
    int dither = 0;         // 0..4; integer output only
    DitherState* quant = nullptr;  // set up by dithersetup for the output's range when dither is not 0
    ProgressSink progress;
    // Asked by runjob between its steps, at least once every run of blocks:
    // true ends the conversion with an Errc::cancelled error.
    bool (*cancelled)(void* ctx) = nullptr;
    void* cancelctx = nullptr;
    // The source's frames when known (unknownframes otherwise): the
    // progress fraction only.  A conversion ends where its input ends.
    uint64_t frames = unknownframes;
    // The most memory the conversion may take, planned before anything is
    // allocated (at most maxconversionbytes).
    uint64_t memorylimit = maxconversionbytes;
};

// The threads of a job whose caller named no count: the filtering threads
// and, for a dithered rate conversion, the quantising ones, from the cores
// this process may use.  whole says that the job runs through runjob,
// which quantises each run while the next is filtered; convertsome
// quantises a run while it is filtered.  Every other field must be set.
void choosethreads(JobSettings& s, bool whole);

// The settings can be converted: the coding is valid and the profile
// converts the pair of rates within s.memorylimit (for equal rates, the
// dither tables counted).  Allocates nothing.  Errc::option for a bad
// coding, Errc::ratio and Errc::memory as planned.
Status checkjob(const JobSettings& s);

// Output frames of a whole conversion of n input frames: floor(n * dfrq /
// sfrq) + 2 for a change of rate, round(n * dfrq / sfrq) (at least 1 for
// n >= 1) under a precise profile, n for equal rates; exact, or UINT64_MAX
// when that is more.
uint64_t joblength(const JobSettings& s, uint64_t n);
// The most input frames whose output joblength counts: the largest n with
// joblength(s, n) < UINT64_MAX.
uint64_t joblimit(const JobSettings& s);

// A conversion under way.  Every memory it uses is taken when it is made.
// A conversion made here hands on the output of every block as soon as the
// block is filtered, unless the engine has threads to share the blocks of
// a run among (runjob gathers whole runs).
struct Conversion;
struct ConversionDeleter {
    void operator()(Conversion* c) const;
};
using ConversionPtr = std::unique_ptr<Conversion, ConversionDeleter>;
Result<ConversionPtr> makeconversion(const JobSettings& s);

struct JobStep {
    size_t used = 0;  // input frames taken
    size_t made = 0;  // coded frames handed out
};
// Takes up to frames input frames (words of s.in) and hands out up to room
// coded frames into out.  end says that no input follows the frames given;
// with end set, calls go on handing out the rest until one hands out
// nothing: the output is complete.  With room at least
// conversionroom(c, frames) every frame given is taken.  The frames handed
// out over a whole conversion are the same whatever the pieces.  After an
// error the conversion must not be used again.
Result<JobStep> convertsome(Conversion& c, const unsigned char* in, size_t frames, bool end, unsigned char* out,
                            size_t room);
// Room enough for one call of convertsome with frames input frames.
size_t conversionroom(const Conversion& c, size_t frames);
// The running peak: in the store of two-pass mode the largest magnitude
// coded; for integer output the largest ratio by which a value overshot its
// range, 0.0 when nothing was clipped; for float output the largest
// magnitude beyond 1.0, 0.0 when there was none.
double conversionpeak(const Conversion& c);
// Whether the output is complete and every frame of it handed out.
bool conversiondone(const Conversion& c);
// Input frames the conversion can still take: joblimit less those taken.
uint64_t conversionlimit(const Conversion& c);
// Input frames a conversion fed one frame at a time takes before it hands
// out its first output frame.
uint64_t conversionlatency(const Conversion& c);
// Back to the state the conversion was made in, with the same tables and
// memory: the frames handed out after it are those of a new conversion
// (given a quantiser reset with ditherreset).  Allocates nothing.
void conversionreset(Conversion& c);

// The whole conversion from a source to a sink: the source's frames as far
// as it gives them, the coded output written as it comes, the sink not
// finished.  A failed write is Errc::shortwrite for a rate change (its
// number says which write, as the command line reports it) and Errc::write
// for equal rates; a failed read the source's error; a cancelled job
// Errc::cancelled.
struct JobReport {
    double peak = 0.0;
    uint64_t clipped = 0;  // integer samples written that were clipped
    uint64_t framesread = 0;
    uint64_t frameswritten = 0;
};
Result<JobReport> runjob(FrameSource& source, FrameSink& sink, const JobSettings& s);

}  // namespace varlo
