// The high profile's converter: double precision, in time with its source,
// for every pair of rates.  Included by resample.h.
//
// The chain is built around the lower rate L of the two:
//  * The long filter runs at M = 2 L.  Its pass band ends at 0.4975 L and its
//    stop band starts at 0.5 L.  It is applied by fast convolution, and the
//    step between L and M is taken in the frequency domain: the spectrum of a
//    block is repeated to upsample by two, folded to decimate by two.
//  * A short polyphase stage converts between M and the higher rate.  It
//    only has to pass [0, 0.5 L] and stop everything from 1.5 L on, since the
//    long filter removes what lies between.
// Upsampling runs the long filter S -> 2 S, then the polyphase stage
// 2 S -> D; downsampling the polyphase stage S -> 2 D, then the long filter
// 2 D -> D.
//
// The long filter is linear phase about its centre, or (Phase::minimum) the
// minimum-phase filter of the same magnitude.  The polyphase stage reads its
// input at exact rational positions plus a fixed offset: the long filter's
// delay, its centre or the minimum-phase filter's group delay at 0 Hz.  So
// output frame j stands for the source's time j / D (for minimum phase at
// low frequencies), and N source frames give highlength(N) frames.
//
// The polyphase coefficients come from a table of every phase the ratio
// needs, when that table is small; otherwise from a table of many phases
// per input sample with cubic interpolation between them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varlo {

// The long filter: highlongtaps taps of a Kaiser window (beta highlongbeta)
// on a sinc with its cut-off at highlongcut L; 203 dB down from 0.5 L on,
// flat within 1.2e-6 dB to highpassedge L.
inline constexpr int highlongtaps = 10621;
inline constexpr double highlongbeta = 21.625;
inline constexpr double highlongcut = 0.4987;
// The polyphase kernel: a Kaiser window (beta highpolybeta) highpolyhalf
// samples of M either side of its centre, on a sinc with its cut-off at
// highpolycut L; 207 dB down from 1.5 L on.
inline constexpr double highpolybeta = 22.25;
inline constexpr double highpolyhalf = 14.0;
inline constexpr double highpolycut = 0.99;
// The stop bands of the two designs as measured (tests/test_high.cpp holds
// them), dB.
inline constexpr double highlongdb = 203.2;
inline constexpr double highpolydb = 207.3;
// The long filter's pass-band edge and stop-band edge, as fractions of L.
inline constexpr double highpassedge = 0.4975;
inline constexpr double highstopedge = 0.5;
// Transform length of the long filter.
inline constexpr int highnfft = 32768;
// Largest exact phase table, in coefficients; beyond it the coefficients are
// interpolated.
inline constexpr int64_t highexactcoefs = int64_t(1) << 17;
// Interpolation table phases per unit of the kernel's own scale (a unit is
// one input sample when the kernel's cut-off is the input's Nyquist rate).
inline constexpr int highphases = 512;

// round(n * dfrq / sfrq), halves up, and at least 1 for n >= 1: exact, or
// UINT64_MAX when that is more.
uint64_t highlength(uint64_t n, int sfrq, int dfrq);

// The polyphase stage between rates ain and aout: output k reads input
// position (k * ain + base) / aout, in input samples, through taps at the
// nt input samples from floor(position) - h0 + 1 on.
struct HighKernelShape {
    int64_t ain = 0, aout = 0;
    // Positions are counted in units of 1 / den of an input sample, den =
    // aout / g with g = gcd(ain, aout): each output moves stepint samples
    // and steprem units on.
    int64_t g = 1, den = 1;
    int64_t stepint = 0, steprem = 0;
    double s = 1.0;      // 2 fc / ain: the kernel's cut-off against the input's rate
    double hw = 0.0;     // half-width in input samples; taps beyond are zero
    double shift = 0.0;  // 0 <= shift < 1: the kernel is read shift input samples later
    int h0 = 0;          // ceil(hw - shift)
    int nt = 0;          // taps per output, h0 + hw + shift rounded up to a multiple of 4
    // Exact: rows = den phase rows, row r for the fraction r / den.
    // Interpolated: rows = 0, and the table holds phases + 3 rows, row r for
    // the fraction (r - 1) / phases.
    int64_t rows = 0;
    int phases = 0;
};
// The stage itself: its sizes and its table.
struct HighKernel : HighKernelShape {
    Block<double> table;
};

// The long filter: nf taps at rate M (linear phase: about the centre c =
// (nf - 1) / 2, which is even), and its spectrum over nfft points in the
// transform's order, scaled for the step it is used in.
struct HighFilter {
    int nf = 0, c = 0, nfft = highnfft;
    int block = 0;  // new samples per transform: x frames (up) or M samples (down)
    Block<double> gr, gi;
    Block<double> tw, tw2;  // transform tables for nfft and nfft / 2
};

// Every number of one high-profile conversion, worked out before anything
// is allocated.
struct HighPlan {
    int sfrq = 0, dfrq = 0;
    bool up = false;
    Phase phase = Phase::linear;
    int64_t lower = 0, mid = 0;  // L and M = 2 L
    int nf = 0, c = 0, block = 0;
    // The long filter's delay in samples of M: c, or the minimum-phase
    // filter's group delay at 0 Hz.
    double delay = 0.0;
    // Where the polyphase stage starts: the first output reads input
    // position ip0 + kernel.shift.  Upsampling, the long filter's delay;
    // downsampling, that delay in source samples, so that the long filter's
    // output at M is in time with the source.
    int64_t ip0 = 0;
    // Downsampling: the output frames the long filter's output is delayed
    // by (c / 2 for linear phase, 0 for minimum phase).
    int64_t ydelay = 0;
    HighKernelShape kernel;
};
Result<HighPlan> planhigh(int sfrq, int dfrq, Phase phase = Phase::linear);
// Bytes a conversion of plan p takes for nch channels, besides the file
// loop's buffers.
uint64_t highbytes(const HighPlan& p, int nch);

// The streaming converter.  Input and output are interleaved frames of
// doubles (1.0 is full scale).  All memory is taken when it is made.
struct HighEngine {
    HighPlan plan;
    int nch = 0;
    HighFilter fft;
    HighKernel kernel;
    TeamPtr team;
    // Each channel's two transform arrays (nfft doubles each), and for
    // upsampling its filtered signal at M (ucap doubles), for downsampling
    // its source history (xcap) and its filtered output (ycap).
    Block<double> re, im, ubuf, xbuf, ybuf;
    size_t ucap = 0, xcap = 0, ycap = 0;
    // Interpolated coefficients: a run's rows of nt per team member.
    Block<double> coefs;
    struct {
        void (*run)(double*, size_t, const double*, const int64_t*, const double* const*, size_t, int);
        void (*run2)(double*, double*, size_t, const double*, const double*, const int64_t*, const double* const*,
                     size_t, int);
        void (*interp)(const double*, const double*, double*, int, size_t);
    } kernels{};
    size_t outcap = 0;

    // Input taken, whether it has ended, and the output length then.
    uint64_t nin = 0;
    bool ended = false;
    uint64_t total = 0, delivered = 0;
    int64_t pairs = 0;  // transform pairs run
    // The polyphase stage: the next output's position (input sample, and
    // units of 1 / den beyond it).
    int64_t ip = 0, rem = 0;
    // Upsampling: source frames gathered for the next pair, the filtered
    // signal's first index held, and how far it is final.
    size_t filled = 0;
    int64_t ubase = 0, ucomplete = 0;
    // Downsampling: samples of the pair filled by the polyphase stage, the
    // source history's first index and end, and the filtered output's first
    // index held and how far it is final.
    int64_t um = 0;
    int64_t xbase = 0, xend = 0;
    int64_t ybase = 0, ycomplete = 0;
};
struct HighEngineDeleter {
    void operator()(HighEngine* e) const;
};
using HighEnginePtr = std::unique_ptr<HighEngine, HighEngineDeleter>;

// A converter for sfrq -> dfrq (sfrq != dfrq), nch channels, filtered by up
// to threads threads (the output is the same for every count), handing out
// at most outcap frames per pull.
Result<HighEnginePtr> makehighengine(int sfrq, int dfrq, int nch, int threads, size_t outcap = 8192,
                                    Phase phase = Phase::linear);
// The conversion job's blocks: frames taken at a time, and frames pulled.
inline constexpr size_t highreadcap = 32768, highoutcap = 32768;
// Source frames highpush takes now: what the next block of the filters
// still needs, as far as the engine holds it (0 once the input has ended).
// Ask after highpull has given 0: output waiting to be pulled comes first.
size_t highwants(const HighEngine& e);
// Takes frames of input, at most highwants(e).
void highpush(HighEngine& e, const double* in, size_t frames);
// No input follows: the output is completed to highlength(frames taken).
void highfinish(HighEngine& e);
// Up to room output frames (at most outcap), running the filters as far as
// the input taken allows.  0 means that more input is wanted, or that the
// output is complete.
size_t highpull(HighEngine& e, double* out, size_t room);
// Every output frame has been pulled (after highfinish).
inline bool highdone(const HighEngine& e) { return e.ended && e.delivered >= e.total; }
// Source frames a conversion fed one frame at a time takes before its first
// output frame, from the engine as made (it pushes what highwants asks for
// and pulls after each push).  Follows the plan alone.
uint64_t highlatency(const HighEngine& e);
// Back to the state the engine was made in: no input taken, every buffer
// silent.  The tables are kept; allocates nothing.
void highreset(HighEngine& e);

}  // namespace varlo
