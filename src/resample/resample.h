// Profiles, conversion planning, filter design and the streaming engines of
// the rate converters: frames of samples in, frames of samples out, no I/O.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/result.h"
#include "base/samples.h"
#include "fft/fft.h"

namespace varlo {

// ---- Profiles -------------------------------------------------------------------
// The quality of a conversion: the stop-band attenuation of both filters, the
// widest transition band the FFT filter may have, and the base length from
// which the FFT filter is lengthened by powers of two.
//
// A precise profile is converted by the high converter (highrate.h), in
// double precision throughout, with filters of its own design: the numbers
// above do not apply to it.
struct Profile {
    const char* name;
    double stopbanddb;    // dB
    double transitionhz;  // Hz
    int fftsize;          // taps, before lengthening
    bool precise = false;
};
inline constexpr Profile standardprofile{"standard", 120.0, 100.0, 16384};
inline constexpr Profile fastprofile{"fast", 96.0, 8000.0, 1024};
inline constexpr Profile highprofile{"high", 150.0, 100.0, 16384, true};
inline constexpr const Profile* profiles[] = {&standardprofile, &fastprofile, &highprofile};
// The profile of that name, or null.
const Profile* findprofile(const char* name);
// The phase response of a precise profile's filter: linear, or the minimum
// phase of the same magnitude (no ringing before a transient, more after).
// The other profiles are linear phase only.
enum class Phase { linear, minimum };
// "linear" or "minimum"; and the phase of that name (false if none).
const char* phasename(Phase p);
bool findphase(const char* name, Phase& p);
// Whether profile p has a filter of phase ph.
inline bool hasphase(const Profile& p, Phase ph) { return ph == Phase::linear || p.precise; }
// Bytes of one temporary-file element in pass 1 of two-pass mode: a float,
// or a double for a precise profile.
inline int tempbytes(const Profile& p) { return p.precise ? 8 : 4; }

// ---- What a conversion reports to -------------------------------------------------
// Progress of one pass, for the caller to show: start at its beginning, then
// show with the part done, 0.0 to 1.0, and the source frames read so far.
// Any may be null.
struct ProgressSink {
    void* ctx = nullptr;
    void (*start)(void* ctx) = nullptr;
    void (*show)(void* ctx, double fraction, uint64_t frames) = nullptr;
    // A source of unknown length: the seconds of audio read so far (until
    // the end, which is shown as the fraction 1.0).
    void (*showtime)(void* ctx, double seconds, uint64_t frames) = nullptr;
};
inline void progressstart(const ProgressSink& p) {
    if (p.start) p.start(p.ctx);
}
inline void progressshow(const ProgressSink& p, double fraction, uint64_t frames) {
    if (p.show) p.show(p.ctx, fraction, frames);
}
inline void progressshowtime(const ProgressSink& p, double seconds, uint64_t frames) {
    if (p.showtime) p.showtime(p.ctx, seconds, frames);
}

// ---- Threads --------------------------------------------------------------------
// A team of size threads, the caller being member 0, that runs one job at a
// time: teamrun calls job(ctx, m) once for every member m and returns when
// all have finished.  A null team is the caller alone.  The team may come
// out smaller than asked when the system refuses threads; a job must split
// its work by teamsize(), or into pieces any member computes the same way
// (resampledetail::Claims), so that its results never depend on the size
// or on which member takes which piece.
struct Team;
struct TeamDeleter {
    void operator()(Team* t) const;  // ends and joins the members
};
using TeamPtr = std::unique_ptr<Team, TeamDeleter>;
TeamPtr maketeam(int size);
int teamsize(const Team* t);
void teamrun(Team* t, void (*job)(void*, int), void* ctx);
// The same without the caller: job(ctx, m) for the members m from 1 on,
// started and left running (t not null); teamwait returns once they have
// finished.  Between the two the caller is free for other work.
void teamstart(Team* t, void (*job)(void*, int), void* ctx);
void teamwait(Team* t);
// Tells the members whether jobs follow each other closely for a while (a
// run of several jobs): they then wait for the next a little longer before
// they sleep.  Only the time they take depends on it.
void teamlinger(Team* t, bool on);
// Cores this process may run on.
int usablecores();
// The default thread count: one per channel, at most one per usable core.
int defaultthreads(int nch);
// The default where the blocks of a channel may be spread over several
// threads: three for every two channels (two for one), at most one per
// usable core.  More threads take little more wall time off and cost more
// CPU time than they save: each sharing a channel's blocks comes to them
// with a colder cache.
int spreadthreads(int nch);
// Members a team of threads threads gets for nch channels.
inline int channelteam(int threads, int nch) { return threads < 1 ? 1 : threads < nch ? threads : nch; }

// ---- Zero-filled memory ----------------------------------------------------------
// Every table and buffer of a conversion is taken zeroed, once, and freed with
// its owner.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Block = std::unique_ptr<T[], FreeDeleter>;

// ---- Conversion planning -----------------------------------------------------------

int gcd(int a, int b);

// Oversampling factor of the FFT stage for m, the lower rate divided by the
// rates' gcd: 1 when m is 1, else 2 when m is even, else 3 when 3 divides m.
// Any other m is an Errc::ratio error with the two refusal lines.
Result<int> planratio(int sfrq, int dfrq, int m);

// Kaiser length factor: a filter at rate R with a transition band df Hz wide
// needs about R * lenfactor / df taps.
double lenfactor(double stopbanddb);

// The long linear-phase low-pass filter, applied by fast convolution.
struct FftFilter {
    int taps = 0;      // odd, at most nfft / 2
    int nfft = 0;      // transform length, a power of two
    double df = 0.0;   // transition width in Hz
    double fc = 0.0;   // cut-off in Hz
    Block<float> spectrum;  // the filter's packed spectrum, nfft floats
    FftSetup setup;     // the transform of nfft floats, shared by every thread
};

// The short polyphase filter between two rates whose lcm is lcm.
struct Polyphase {
    int nx = 0;        // phases
    int ny = 0;        // taps per phase
    int taps = 0;      // filter length, odd
    int len = 0;       // entries of the phase pattern
    int64_t st = 0;    // output spacing in 1/lcm units
    int64_t df = 0;    // transition width in Hz
    double fc = 0.0;   // cut-off in Hz
    double atten = 0.0;  // the attenuation its Kaiser window is designed for, dB
    Block<float> coef;  // nx rows of ny taps, contiguous
    Block<int> order;   // pattern: the row each output uses
    Block<int> step;    // pattern: how far the read position moves after it
};

// Every number of one conversion, worked out before anything is allocated.
// Rates derived from the lcm are 64-bit: coprime rates can put it far beyond
// the 32-bit range.
struct RatePlan {
    Profile profile = standardprofile;
    bool up = false;   // sfrq < dfrq
    int sfrq = 0, dfrq = 0;
    int g = 0, m = 0, osf = 0;
    int64_t lcm = 0;
    int64_t fs1 = 0;   // up: the lcm; down: osf * sfrq
    int64_t fs2 = 0;   // up: osf * dfrq; down: the lcm
    Polyphase poly;
    FftFilter fft;
    int64_t dropframes = 0;  // output frames the filters' delay puts first
    int64_t firstread = 0;   // source frames the first block asks for
    // Upsampling: frames the input buffer holds after every read, enough for
    // the last polyphase output of a block.
    int64_t upfill = 0;
};

// Largest filter tables a conversion may build, in bytes.
inline constexpr double maxtablebytes = 1024.0 * 1024.0 * 1024.0;

// Plans the conversion sfrq -> dfrq (sfrq != dfrq) under a profile: ratio,
// both filters' sizes, delay and first read.  An Errc::ratio error for a
// ratio that is not supported or whose tables would exceed maxtablebytes.
// Allocates nothing.  (A precise profile is planned by planhigh instead.)
Result<RatePlan> planconversion(int sfrq, int dfrq, const Profile& profile);

// Designs both filters of a plan and builds their tables.  nch is the
// upsampling increment unit (interleaved frames).  Errc::memory when the
// tables cannot be had.
Status buildtables(RatePlan& plan, int nch);

// Sizes of the FFT-stage filter at rate R under a profile: taps, nfft, df.
void sizefftfilter(FftFilter& f, double rate, const Profile& profile);
// Designs it with cut-off fc and gain gnum / gden for a stop band of
// stopbanddb; makes the spectrum and the transform's setup.  taps and nfft
// must be set.
Status makefftfilter(FftFilter& f, double rate, double fc, double gnum, double gden, double stopbanddb);
// One channel's block of nfft floats whose second half is zero becomes its
// linear convolution with the filter.  Only data is written: threads filter
// their own blocks with one filter at once.
void fftconvolve(const FftFilter& f, float* data);

// Designs the polyphase filter at rate lcm from inrate to outrate with a
// pass band to pass Hz, transition width df and gain lcm / inrate, and
// builds its tables.  up selects the interpolating variant, whose pattern
// has nx * osf entries and whose increments are 0 or nch (interleaved
// floats); the decimating one has nx entries and moves in samples of one
// channel.  Its Kaiser window is designed for stopbanddb.
void sizepolyphase(Polyphase& ph, bool up, int64_t lcm, int64_t inrate, int64_t outrate, int pass,
                   int64_t df, int osf, double stopbanddb);
Status makepolyphase(Polyphase& ph, bool up, int64_t lcm, int64_t inrate, int nch);

// ---- The streaming engine -------------------------------------------------------
// Both filter stages of one conversion, with buffers in and out and no I/O.
// Input and output are interleaved frames of floats (1.0 is full scale).
// The engine works in blocks: it gathers the frames of its next block,
// runs it, and hands the block's output on.  All memory is taken when it
// is made; processing allocates nothing.
// What every channel of one block shares, planned before the block runs
// (none of it depends on the samples).
struct BlockPlan {
    // Upsampling: the block's window in the gathered input (frames), the
    // read position and frames available in it, the pattern entry of its
    // first polyphase output and the first filtered sample taken.
    size_t window = 0, rpos = 0, avail = 0;
    int phase = 0, keepstart = 0;
    // Downsampling: the block's first frame in its source (the run's input,
    // or the gathered frames), how many of its frames the source gives
    // (silence after them), the first slot of the zero-stuffing and the
    // history dropped after it.
    size_t inoff = 0, have = 0;
    int rps = 0, ds2 = 0;
    int frames = 0;     // output frames
    size_t outoff = 0;  // its first output frame in the rows of the run
};

// T is the sample type of every buffer: float (RateEngine), the only type
// the engine is built for.
template <class T>
struct EngineOf {
    RatePlan plan;
    int nch = 0;
    // Blocks one run of the threads covers (short blocks run several at a
    // time, so that each hand-over between threads carries enough work),
    // their plans, and the floats of one channel's output row.
    int batch = 1;
    Block<BlockPlan> plans;
    size_t outrow = 0;
    // The threads that filter the channels (null: the caller alone).  With
    // more members than channels the run is spread: every block of every
    // channel is a piece of work of its own, transformed first, and the
    // overlap of each block with the one before it is added in a second
    // pass, once all are transformed.
    TeamPtr team;
    bool spread = false;
    // When not null, told after every block of a run: blocksdone[ch] is the
    // number of the run's blocks whose output channel ch's row holds, set
    // with release order and notified, for whoever takes the rows while the
    // run goes on.
    std::atomic<int>* blocksdone = nullptr;
    size_t incap = 0;    // frames insamples holds
    size_t outcap = 0;   // most frames one block gives
    size_t b2len = 0;    // floats of one channel's stage-2 buffer (downsampling)
    Block<T> insamples;   // gathered input frames, interleaved; room for batch blocks
    // A run not spread: upsampling, each channel's frames, contiguous (rows of
    // incap + polyslack); one transform block per channel; upsampling, each
    // channel's tail of the last block.
    Block<T> planar;
    Block<T> fftbuf;
    Block<T> tailbuf;
    Block<T> buf2;        // downsampling: each channel's stage-2 history and block (rows of b2len + polyslack)
    Block<int> readpos;       // downsampling: per output, its first buf2 index
    Block<int> rowpos;        //   and the offset of its phase row (outcap per block)
    Block<T> outsamples;  // the last run's output, one row of outrow frames per channel
    // A spread run: each member's scratch (memberlen floats: a transform
    // block and the upsampler's frames, or the downsampler's stage-2
    // buffer); upsampling, each channel's block tails, laid out as its row
    // (rows of outrow + outcap; the tail carried into the run first);
    // downsampling, the transform blocks of the whole run (batch per channel).
    size_t memberlen = 0;
    Block<T> memberbuf;
    Block<T> tailrows;
    Block<T> runblocks;
    // Upsampling: frames held, the next polyphase output's position, the
    // pattern entry, and the first stage-2 sample kept from the next block.
    int64_t inbuflen = 0;
    int64_t rp1 = 0;
    int phasepos1 = 0;
    int keepstart = 0;
    // Downsampling: the next source frame's slot, the next output's position
    // and the pattern entry.
    int rps = 0;
    int64_t rp2 = 0;
    int phasepos2 = 0;
    size_t filled = 0;      // frames of the next block gathered so far
    size_t pending = 0;     // frames of the last block not yet handed on
    size_t pendingpos = 0;  // the first of them
};
using RateEngine = EngineOf<float>;

// Most memory one rate conversion may take: its tables, the engine's buffers
// and the conversion job's, planned before anything is allocated.
inline constexpr uint64_t maxconversionbytes = uint64_t(1) << 30;
// Bytes a conversion of plan p takes for nch channels of bps bytes per
// input sample and obytes per output sample (4 in pass 1 of two-pass mode).
uint64_t conversionbytes(const RatePlan& p, int nch, int bps, int obytes);
// Plans sfrq -> dfrq (sfrq != dfrq) and checks the plan's memory against
// limit (at most maxconversionbytes): Errc::ratio for a refused ratio,
// Errc::memory above the limit.  Allocates nothing.
Status checkconversion(int sfrq, int dfrq, int nch, int bps, int obytes, const Profile& profile,
                       uint64_t limit = maxconversionbytes, Phase phase = Phase::linear);

// Least transform work (the transform length times the blocks of a run)
// that one run of several threads must carry.
inline constexpr int minthreadfft = 8192;

// Plans and builds the engine for sfrq -> dfrq (sfrq != dfrq), nch channels,
// filtered by threads threads (at most one per block of a run, and one in
// all for runs of less than minthreadfft transform points; the output is
// the same for every count).  A precise profile, which has a converter of
// its own, is an Errc::invariant error.
template <class T = float>
Result<EngineOf<T>> makeengine(int sfrq, int dfrq, int nch, const Profile& profile, int threads = 1);

// Input frames that complete the next block.
template <class T>
size_t enginewants(const EngineOf<T>& e);

// At a block boundary (nothing gathered, nothing pending): the frames each
// of the next n blocks (n at most e.batch) wants.
template <class T>
void enginewantsahead(const EngineOf<T>& e, size_t* wants, int n);
// Runs the next n blocks together: block b takes got[b] frames (its want,
// or fewer once the input has ended; then silence) from in, where the
// blocks' frames follow each other.  out receives the blocks' output frames
// one block after another, produced[b] of block b.  The result is that of
// n calls of engineprocess with the same frames, at a block boundary.  (The
// runs of a conversion job follow from the plan alone, so its bytes
// are the same on every path and for every thread count.)
template <class T>
Status enginerunahead(EngineOf<T>& e, const T* in, const size_t* got, int n, T* out, size_t* produced);
// Most input frames any block asks for.
template <class T>
size_t enginereadcap(const EngineOf<T>& e);

struct EngineStep {
    size_t used = 0;      // input frames taken
    size_t produced = 0;  // output frames written to out
};
// One step: hands on what is left of the last block, or else takes input
// toward the next block (at most enginewants() frames of the inframes given)
// and, once the block is complete, runs it and hands on what fits in
// outroom frames.  endofinput says that no input follows the frames given:
// the block is then completed with silence, and every later call runs a
// block of silence.  At most one block runs per call.  An Errc::invariant
// error means the engine is broken and must not be used again.
template <class T>
Result<EngineStep> engineprocess(EngineOf<T>& e, const T* in, size_t inframes, T* out, size_t outroom,
                                 bool endofinput);

// Output frames ahead of the signal that the filters' delay puts first.
template <class T>
int64_t enginedelay(const EngineOf<T>& e);
// Input frames a conversion fed one frame at a time takes before its first
// output frame, from the engine as made: blocks gathered in runs of batch,
// each run's output handed on once the run is filtered, the first
// enginedelay() frames dropped.  Follows the blocks' plans alone.
template <class T>
uint64_t enginelatency(const EngineOf<T>& e, int batch);
// Back to the state the engine was made in: nothing gathered or pending,
// every buffer silent.  The tables are kept; allocates nothing.
template <class T>
void enginereset(EngineOf<T>& e);
// Output frames of a whole conversion of n input frames, once the delay is
// dropped: floor(n * dfrq / sfrq) + 2, exact, or UINT64_MAX when that is
// more.
uint64_t outputlength(uint64_t n, int sfrq, int dfrq);

// ---- Filter design (doubles throughout) --------------------------------------------

// Kaiser's shape parameter for a stop-band attenuation of a dB.
double kaiseralpha(double a);

// Modified Bessel function of the first kind, order 0.  Relative error about
// 1e-14 or better for |x| up to 100.
double besseli0(double x);

// Kaiser window at tap offset n (from the centre, |n| <= (len-1)/2) of a
// len-tap filter; i0alpha is besseli0(alpha).  1.0 at the centre.
double kaiserwindow(double n, int len, double alpha, double i0alpha);

// sin(x)/x, exactly 1.0 at x = 0.
double sinc(double x);

// Ideal low-pass impulse response at tap n for cut-off fc Hz at fs Hz;
// 2 fc / fs at n = 0.
double lowpasstap(int n, double fc, double fs);

}  // namespace varlo

#include "resample/highrate.h"
