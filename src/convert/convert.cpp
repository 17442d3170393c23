// The conversion job: input frames through the profile's rate converter and
// the coding, as the pieces of input allow; and the loop from a frame
// source to a frame sink.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>

#include "convert/detail.h"
#include "dither/dither.h"
#include "io/io.h"
#include "resample/detail.h"

namespace varlo {

using namespace convertdetail;
using resampledetail::brokeninvariant;
using resampledetail::zalloc;

int codedbytes(const Coding& c, const Profile& p) {
    switch (c.kind) {
        case OutKind::words: return c.bits / 8;
        case OutKind::int16: return 2;
        case OutKind::int32: return 4;
        case OutKind::float32: return 4;
        case OutKind::float64: return 8;
        case OutKind::store: return tempbytes(p);
    }
    return 0;
}

namespace {

bool validformat(SampleFormat f) {
    if (f.isfloat) return (f.bps == 4 || f.bps == 8) && f.bits == 0;
    if (f.bits) return (f.bps == 2 && f.bits == 8) || (f.bps == 4 && (f.bits == 8 || f.bits == 16 || f.bits == 24));
    return f.bps >= 1 && f.bps <= 4;
}

// Equal rates code in double under a precise profile, and 64-bit floats
// into 64-bit floats, which are then the source's own values.
bool samedouble(const JobSettings& s) {
    return s.profile.precise || (s.in.isfloat && s.in.bps == 8 && s.out.kind == OutKind::float64);
}

bool validcoding(const Coding& c) {
    switch (c.kind) {
        case OutKind::words: return c.bits == 8 || c.bits == 16 || c.bits == 24 || c.bits == 32;
        case OutKind::int16: return c.bits == 8 || c.bits == 16;
        case OutKind::int32: return c.bits == 8 || c.bits == 16 || c.bits == 24 || c.bits == 32;
        default: return true;
    }
}

}  // namespace

Status checkjob(const JobSettings& s) {
    if (s.sfrq < 1 || s.dfrq < 1 || s.nch < 1)
        return makeerror(Errc::option, "Error: rates and the channel count must be at least 1.\n");
    if (!validformat(s.in)) return makeerror(Errc::option, "Error: the input words are not a coding varlo reads.\n");
    if (!validcoding(s.out))
        return makeerror(Errc::option, "Error: %d-bit words do not fit the output's type.\n", s.out.bits);
    if (s.dither < 0 || s.dither > 4) return makeerror(Errc::option, "Error: the dither type must be 0 to 4.\n");
    if (s.dither && !(isintegral(s.out) || s.out.kind == OutKind::store))
        return makeerror(Errc::option, "Error: floating-point output is not quantised: it takes no dither.\n");
    if (!hasphase(s.profile, s.phase))
        return makeerror(Errc::option, "Error: a %s-phase filter is the high profile's; the %s profile's are linear.\n",
                         phasename(s.phase), s.profile.name);
    if (s.memorylimit > maxconversionbytes)
        return makeerror(Errc::option, "Error: the memory allowed is at most %.0f MiB.\n",
                         double(maxconversionbytes) / 1048576.0);
    if (s.sfrq == s.dfrq) {
        // A piece of 8192 samples (at least a frame) in, as words and as
        // samples, and out, with the quantiser's histories.
        const uint64_t uch = uint64_t(s.nch), frames = std::max<uint64_t>(1, 8192 / uch);
        const uint64_t sample = samedouble(s) ? sizeof(double) : sizeof(float);
        const uint64_t bytes = frames * uch * (uint64_t(s.in.bps) + sample + uint64_t(codedbytes(s.out, s.profile))) +
                               (s.dither ? ditherbytes(s.nch) : 0);
        if (bytes > s.memorylimit)
            return makeerror(Errc::memory,
                             "Error: not enough memory: %d channels at %dHz would take %s.\n", s.nch, s.sfrq,
                             morethanallowed(double(bytes), double(s.memorylimit)).c_str());
        return {};
    }
    return checkconversion(s.sfrq, s.dfrq, s.nch, s.in.bps, codedbytes(s.out, s.profile), s.profile, s.memorylimit,
                           s.phase);
}

void choosethreads(JobSettings& s, bool whole) {
    // The filtering shares each channel's blocks among a few threads.  A
    // dithered rate conversion quantises beside it, as far as cores are
    // free beyond one per channel: through runjob one thread for every two
    // channels (which it takes frame by frame) while the next run is
    // filtered, on the cores left; through convertsome one thread per
    // channel, each block as soon as its channel's filtering thread has it,
    // which wants one filtering thread per channel.
    const int cores = usablecores();
    s.quantthreads = 0;
    s.threads = spreadthreads(s.nch);
    if (!(s.dither && isintegral(s.out) && s.sfrq != s.dfrq)) return;
    if (whole) {
        s.quantthreads = std::max(0, std::min((s.nch + 1) / 2, cores - s.nch));
        s.threads = std::max(1, std::min(s.threads, cores - s.quantthreads));
    } else {
        s.threads = defaultthreads(s.nch);
        s.quantthreads = std::max(0, std::min(s.nch, cores - s.threads));
    }
}

uint64_t joblength(const JobSettings& s, uint64_t n) {
    if (s.sfrq == s.dfrq) return n;
    if (s.profile.precise) return highlength(n, s.sfrq, s.dfrq);
    return outputlength(n, s.sfrq, s.dfrq);
}

uint64_t joblimit(const JobSettings& s) {
    // The length grows with n: the last n below the saturation.
    uint64_t lo = 0, hi = UINT64_MAX;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2 + 1;
        if (joblength(s, mid) < UINT64_MAX)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

struct Conversion {
    JobSettings s;
    enum class Path { same, rate, high } path = Path::same;
    size_t uch = 0;
    size_t inframebytes = 0, outframebytes = 0;
    Coder coder;
    Block<double> peaks;
    Block<uint64_t> clips;
    Block<int> qbuf;
    Team* team = nullptr;

    std::optional<RateEngine> rate;
    HighEnginePtr high;
    // Dithered rate conversions with threads to spare: the threads that
    // quantise each channel of a run while the engine's team is still
    // filtering it, the blocks of each channel filtered so far, and their
    // peaks and counts of samples clipped.
    TeamPtr qteam;
    std::unique_ptr<std::atomic<int>[]> blocksdone;
    Block<double> qpeaks;
    Block<uint64_t> qclips;
    bool abandoned = false;  // the run failed: the quantisers stop

    // Input words gathered for the next step, and their samples (a rate
    // converter's run gathers its samples in fin, decoded as they come).
    Block<unsigned char> inwords;
    size_t incap = 0, filled = 0;
    Block<float> fin, fout;
    Block<double> din, dout;
    Block<unsigned char> coded;
    size_t outcap = 0;  // frames coded holds

    // A rate converter's run: its blocks' wants, the frames each got, what
    // each produced and where, the frames read and whether the input had
    // ended when each was complete; the run being handed out.  wants holds
    // the next two runs' (the second planned before the first is filtered).
    int batch = 1, nblocks = 0, nextblock = 0;
    size_t runwant = 0, minwant = 1;
    Block<size_t> wants, gots, produced, outat;
    Block<uint64_t> readto;
    Block<bool> endedby;
    bool runwhole = false;
    // The run being filtered: the same, its input samples (which changed
    // places with fin, which gathers the next run's meanwhile) and its coded
    // frames (given to coded once the run before it is handed out).
    struct Flight {
        Block<size_t> gots, produced;
        Block<uint64_t> readto;
        Block<bool> endedby;
        Block<float> fin;
        Block<unsigned char> coded;
        bool whole = false;
        Status status;
    } fly;
    // The conversion's own loop (runjob, with a team) filters each whole
    // run on a thread of its own while the caller hands out the run before
    // it and reads the next: whether a run is in flight there.
    TeamPtr pilot;
    bool inflight = false;
    // With the pilot, a dithered whole run is quantised by the quantising
    // team once it is filtered, while the pilot filters the next: its
    // output (which changed places with fout), its frames, and whether
    // that is under way.
    Block<float> quantfrom;
    size_t quantframes = 0;
    bool quanting = false;
    // The output as the command line writes it: the frames ahead of the
    // signal dropped, then frames up to the length.
    int64_t dropframes = 0;
    bool starting = true;
    // The samples clipped are counted in the frames handed out only: of the
    // frames dropped, those that runs coded whole have still to code (they
    // are coded, and measured by the peak, but not counted), and those at
    // the start of the run the quantising team takes.
    uint64_t uncounted = 0;
    size_t rundrop = 0;
    int blocks = 0;

    // Coded frames ready to hand out, and the number of the write that hands
    // them out, for a failing sink.
    size_t hpos = 0, hend = 0;
    int wcode = 0;

    // The call's input.
    const unsigned char* in = nullptr;
    size_t inframes = 0, inused = 0;
    bool end = false;

    uint64_t framesread = 0, handed = 0;
    uint64_t samplesdone = 0;  // equal rates: samples coded, for the progress cadence
    bool ended = false, complete = false;
    uint64_t latency = 0;  // input frames taken before the first output frame
    uint64_t limit = 0;    // joblimit(s)
};

void ConversionDeleter::operator()(Conversion* c) const {
    // A run in flight still uses what the conversion holds.
    if (c->inflight) teamwait(c->pilot.get());
    if (c->quanting) teamwait(c->qteam.get());
    delete c;
}

namespace {

void showprogress(const Conversion& c, uint64_t framesread) {
    // Of a source of unknown length only the audio time done can be told.
    if (c.s.frames == unknownframes)
        progressshowtime(c.s.progress, double(framesread) / c.s.sfrq, framesread);
    else
        progressshow(c.s.progress, c.s.frames ? double(framesread) / double(c.s.frames) : 1.0, framesread);
}

void finish(Conversion& c) {
    c.complete = true;
    progressshow(c.s.progress, 1.0, c.framesread);
}

// Codes frames frames of x as one codeblock call does, counting the samples
// clipped only in frames from .. to - 1: those handed out.  The frames
// before and after (dropped ahead of the signal, or past the output's
// length) are coded all the same, and measured by the peak.
void codecounted(Conversion& c, const float* x, size_t frames, unsigned char* out, size_t from, size_t to) {
    to = std::min(to, frames);
    from = std::min(from, to);
    if (from > 0) {
        const uint64_t kept = c.coder.clipped;
        codeblock(c.coder, x, from, out);
        c.coder.clipped = kept;
    }
    if (to > from) codeblock(c.coder, x + from * c.uch, to - from, out + from * c.outframebytes);
    if (frames > to) {
        const uint64_t kept = c.coder.clipped;
        codeblock(c.coder, x + to * c.uch, frames - to, out + to * c.outframebytes);
        c.coder.clipped = kept;
    }
}

// A run coded whole: its first frames, while any of the drop is left,
// are not counted.
void coderun(Conversion& c, const float* x, size_t frames, unsigned char* out) {
    const size_t drop = size_t(std::min<uint64_t>(c.uncounted, frames));
    c.uncounted -= drop;
    codecounted(c, x, frames, out, drop, frames);
}

// Frames the next step of the conversion gathers in all: a run of blocks,
// what the high engine's next block still needs, or a piece of equal rates.
size_t stepframes(const Conversion& c) {
    switch (c.path) {
        case Conversion::Path::rate: return c.runwant;
        case Conversion::Path::high: return std::min(highwants(*c.high), c.incap);
        case Conversion::Path::same: return c.incap;
    }
    return c.incap;
}

// Takes the call's input toward want frames gathered; true when they are,
// or when the input has ended.
bool gather(Conversion& c, size_t want) {
    if (!c.ended) {
        const size_t take = std::min(c.inframes - c.inused, want - c.filled);
        const unsigned char* from = c.in + c.inused * c.inframebytes;
        if (take && c.path == Conversion::Path::rate)
            decodewords(from, c.s.in, take * c.uch, c.fin.get() + c.filled * c.uch);
        else if (take)
            std::memcpy(c.inwords.get() + c.filled * c.inframebytes, from, take * c.inframebytes);
        c.filled += take;
        c.inused += take;
        c.framesread += take;
        if (c.end && c.inused == c.inframes) c.ended = true;
    }
    return c.filled == want || c.ended;
}

// ---- A rate converter of the standard engine ----

// The wants of the run to gather, and of the one after it, from the
// engine as it stands before the first is filtered.
void planrun(Conversion& c) {
    enginewantsahead(*c.rate, c.wants.get(), 2 * c.batch);
    c.runwant = 0;
    for (int b = 0; b < c.batch; ++b) c.runwant += c.wants[b];
}

// The quantising team about to take a run of at most frames frames: its
// members' peaks start from the coder's, their counts from 0, and the
// frames of the drop that the run may hold are not counted (the caller
// takes those the run held off uncounted).
void startquantising(Conversion& c, size_t frames) {
    for (int m = 0; m < teamsize(c.qteam.get()); ++m) {
        c.qpeaks[size_t(m)] = c.coder.peak;
        c.qclips[size_t(m)] = 0;
    }
    c.rundrop = size_t(std::min<uint64_t>(c.uncounted, frames));
}

// The quantising team's peaks and counts into the coder's: the peak is a
// maximum and the count a sum, the same whichever thread saw them.
void mergequantised(Conversion& c) {
    for (int m = 1; m < teamsize(c.qteam.get()); ++m) {
        c.coder.peak = std::max(c.coder.peak, c.qpeaks[size_t(m)]);
        c.coder.clipped += c.qclips[size_t(m)];
    }
}

// Member m (from 1) of the quantising team: its channels of the run, block
// by block as the filtering team hands them on.
struct QuantRun {
    Conversion* c;
    int n;
};

void quantjob(void* ctx, int member) {
    const QuantRun& r = *static_cast<const QuantRun*>(ctx);
    Conversion& c = *r.c;
    const RateEngine& e = *c.rate;
    const int workers = teamsize(c.qteam.get()) - 1;
    double& peak = c.qpeaks[size_t(member)];
    // Counted here, and stored once: the members' counts share cache lines.
    uint64_t clipped = 0, dropped = 0;  // dropped: in the frames dropped, not counted
    for (int ch = member - 1; ch < c.s.nch; ch += workers) {
        const float* row = e.outsamples.get() + size_t(ch) * e.outrow;
        int* q = c.qbuf.get() + size_t(ch) * c.outcap;
        std::atomic<int>& done = c.blocksdone[size_t(ch)];
        for (int b = 0; b < r.n; ++b) {
            int seen = done.load(std::memory_order_acquire);
            while (seen <= b) {
                done.wait(seen, std::memory_order_acquire);
                seen = done.load(std::memory_order_acquire);
            }
            if (c.abandoned) return;  // the run failed: its counts do not matter
            const BlockPlan& bp = e.plans[size_t(b)];
            const size_t f0 = bp.outoff, f1 = bp.outoff + size_t(bp.frames);
            const size_t split = std::clamp(c.rundrop, f0, f1);
            quantizerow(c.coder, row, ch, f0, split, q, peak, dropped);
            quantizerow(c.coder, row, ch, split, f1, q, peak, clipped);
        }
    }
    c.qclips[size_t(member)] = clipped;
}

// Member m (from 1) of the quantising team on a run filtered whole: its
// channels of the run's interleaved output.
void quantwholejob(void* ctx, int member) {
    Conversion& c = *static_cast<Conversion*>(ctx);
    const int workers = teamsize(c.qteam.get()) - 1;
    double& peak = c.qpeaks[size_t(member)];
    uint64_t clipped = 0, dropped = 0;  // dropped: in the frames dropped, not counted
    const size_t split = std::min(c.rundrop, c.quantframes);
    quantizeframes(c.coder, c.quantfrom.get(), member - 1, workers, 0, split, c.qbuf.get(), c.outcap, peak, dropped);
    quantizeframes(c.coder, c.quantfrom.get(), member - 1, workers, split, c.quantframes, c.qbuf.get(), c.outcap, peak,
                   clipped);
    c.qclips[size_t(member)] = clipped;
}

// The gathered frames set out as the next run: every block of the run, each
// taking its want as far as the frames go (silence after them).  The
// caller gathers the run after it into fin from here on.
void setrun(Conversion& c) {
    Conversion::Flight& f = c.fly;
    const int n = c.batch;
    const uint64_t before = c.framesread - c.filled;
    size_t rest = c.filled, at = 0;
    for (int b = 0; b < n; ++b) {
        f.gots[b] = std::min(c.wants[b], rest);
        rest -= f.gots[b];
        at += f.gots[b];
        f.readto[b] = before + at;
        f.endedby[b] = c.ended && at == c.filled;
    }
    // Only a run in which the input ends can hold the block that completes
    // the output, after which nothing more is coded (the peak counts what
    // was coded).  Such a run is coded block by block, each as it is handed
    // on; any other run whole, on the engine's threads.
    f.whole = !f.endedby[n - 1];
    std::swap(f.fin, c.fin);
    c.filled = 0;
    // The next run's wants were planned with this one's.
    c.runwant = 0;
    for (int b = 0; b < n; ++b) {
        c.wants[b] = c.wants[b + n];
        c.runwant += c.wants[b];
    }
}

// The run set out: filtered and, when whole, coded.  Touches only
// the run's own part of the conversion, the engine and the coder.
Status filterrun(Conversion& c) {
    RateEngine& e = *c.rate;
    Conversion::Flight& f = c.fly;
    const int n = c.batch;
    // A run coded whole, dithered, with quantising threads: they take each
    // channel's blocks while the team filters the next ones.
    const bool alongside = c.qteam && f.whole && !c.pilot;
    QuantRun qr{&c, n};
    if (alongside) {
        for (size_t ch = 0; ch < c.uch; ++ch) c.blocksdone[ch].store(0, std::memory_order_relaxed);
        startquantising(c, c.outcap);
        c.abandoned = false;
        e.blocksdone = c.blocksdone.get();
        teamstart(c.qteam.get(), quantjob, &qr);
    }
    Status ran = enginerunahead(e, f.fin.get(), f.gots.get(), n, c.fout.get(), f.produced.get());
    if (alongside) {
        if (!ran) {
            c.abandoned = true;
            for (size_t ch = 0; ch < c.uch; ++ch) {
                c.blocksdone[ch].store(n, std::memory_order_release);
                c.blocksdone[ch].notify_all();
            }
        }
        teamwait(c.qteam.get());
        e.blocksdone = nullptr;
    }
    if (!ran) return ran;
    // With the pilot, the quantising team takes a dithered run once it is
    // filtered (takerun), beside the next run's filtering.
    if (f.whole && !(c.pilot && c.qteam)) {
        size_t out = 0;
        for (int b = 0; b < n; ++b) out += f.produced[b];
        c.coder.team = c.team;
        if (alongside) {
            mergequantised(c);
            c.uncounted -= std::min<uint64_t>(c.rundrop, out);
            packrows(c.coder, c.outcap, out, f.coded.get());
        } else {
            coderun(c, c.fout.get(), out, f.coded.get());
        }
        c.coder.team = nullptr;
    }
    return {};
}

void pilotjob(void* ctx, int) {
    Conversion& c = *static_cast<Conversion*>(ctx);
    teamlinger(c.team, true);
    c.fly.status = filterrun(c);
    teamlinger(c.team, false);
}

// Sets out the gathered run and starts it: on the pilot thread when the
// input goes on after it (the caller then gathers the next run), here
// otherwise.
void startrun(Conversion& c) {
    setrun(c);
    if (c.pilot && c.fly.whole) {
        teamstart(c.pilot.get(), pilotjob, &c);
        c.inflight = true;
    } else {
        c.fly.status = filterrun(c);
    }
}

// The run started, once it is filtered, becomes the run handed out.
Status takerun(Conversion& c) {
    if (c.inflight) {
        teamwait(c.pilot.get());
        c.inflight = false;
    }
    Conversion::Flight& f = c.fly;
    if (!f.status) return f.status;
    std::swap(c.gots, f.gots);
    std::swap(c.produced, f.produced);
    std::swap(c.readto, f.readto);
    std::swap(c.endedby, f.endedby);
    std::swap(c.coded, f.coded);
    c.runwhole = f.whole;
    size_t out = 0;
    for (int b = 0; b < c.batch; ++b) {
        c.outat[b] = out;
        out += c.produced[b];
    }
    c.nblocks = c.batch;
    c.nextblock = 0;
    // The engine has moved on by the run: the run gathered next (which may
    // be gathered already) and the one after it.
    planrun(c);
    if (c.pilot && c.qteam && c.runwhole) {
        // Quantised from a place of its own while the next run is filtered
        // into fout.
        std::swap(c.quantfrom, c.fout);
        c.quantframes = out;
        startquantising(c, out);
        c.uncounted -= c.rundrop;
        teamstart(c.qteam.get(), quantwholejob, &c);
        c.quanting = true;
    }
    return {};
}

// The run handed out, once quantised beside the next one's filtering, is
// packed here (the team may be filtering).
void quantised(Conversion& c) {
    teamwait(c.qteam.get());
    c.quanting = false;
    mergequantised(c);
    packrows(c.coder, c.outcap, c.quantframes, c.coded.get());
}

// Block b of the run: its frames after the drop at the start, cut at the
// output's length once the input has ended.
void takeblock(Conversion& c, int b) {
    const size_t at = c.outat[b];
    int64_t avail = int64_t(c.produced[b]);
    // A block of a run not coded whole is coded here, once it is known which
    // of its frames are handed out (from .. to - 1), for the count of the
    // samples clipped.
    auto code = [&](size_t from, size_t to) {
        if (!c.runwhole)
            codecounted(c, c.fout.get() + at * c.uch, c.produced[b], c.coded.get() + at * c.outframebytes, from, to);
    };
    c.hpos = c.hend = at;
    int64_t first = 0;
    if (c.starting) {
        if (avail < c.dropframes) {
            c.dropframes -= avail;
            code(0, 0);
            if (c.blocks++ % 8 == 7) showprogress(c, c.readto[b]);
            return;
        }
        first = c.dropframes;
        avail -= c.dropframes;
    }
    const bool inputdone = c.endedby[b];
    if (inputdone) {
        // Complete once the frames reach readto dfrq / sfrq + 2, in exact
        // integers.
        using u128 = unsigned __int128;
        const u128 reach = u128(c.handed + uint64_t(avail)) * unsigned(c.s.sfrq);
        if (reach >= u128(c.readto[b]) * unsigned(c.s.dfrq) + 2 * u128(unsigned(c.s.sfrq))) {
            const uint64_t total = outputlength(c.readto[b], c.s.sfrq, c.s.dfrq);
            const uint64_t last = total > c.handed ? total - c.handed : 0;
            c.hpos = at + size_t(first);
            c.hend = c.hpos + size_t(last);
            code(size_t(first), size_t(first) + size_t(last));
            c.wcode = c.starting ? 5 : 2;
            c.starting = false;
            finish(c);
            return;
        }
    }
    c.hpos = at + size_t(first);
    c.hend = c.hpos + size_t(avail);
    code(size_t(first), size_t(first) + size_t(avail));
    c.wcode = c.starting ? (inputdone ? 4 : 6) : (inputdone ? 1 : 3);
    c.starting = false;
    if (c.blocks++ % 8 == 7) showprogress(c, c.readto[b]);
}

Status advancerate(Conversion& c) {
    while (c.hpos == c.hend && !c.complete) {
        if (c.nextblock < c.nblocks) {
            if (c.quanting) quantised(c);
            takeblock(c, c.nextblock++);
            continue;
        }
        if (!gather(c, stepframes(c))) return {};
        if (c.inflight) {
            // The run in flight is handed out next; the one just gathered
            // starts beside it unless the input has ended, which makes it
            // the run that completes the output, handed out after.
            if (Status st = takerun(c); !st) return st;
            if (!c.ended) startrun(c);
            continue;
        }
        startrun(c);
        if (!c.inflight)
            if (Status st = takerun(c); !st) return st;
    }
    return {};
}

// ---- The high profile's converter ----

Status advancehigh(Conversion& c) {
    HighEngine& e = *c.high;
    while (c.hpos == c.hend && !c.complete) {
        const size_t n = highpull(e, c.dout.get(), c.outcap);
        if (n > 0) {
            codeblock(c.coder, c.dout.get(), n, c.coded.get());
            c.hpos = 0;
            c.hend = n;
            c.wcode = c.starting ? (c.ended ? 4 : 6) : (c.ended ? 1 : 3);
            c.starting = false;
            return {};
        }
        if (highdone(e)) {
            finish(c);
            return {};
        }
        // Nothing to pull and nothing more to take: the engine is broken.
        if (c.ended) return brokeninvariant("highdone(e)", "highconvert", __LINE__);
        const size_t want = stepframes(c);
        if (want == 0) return brokeninvariant("highwants(e) > 0", "highconvert", __LINE__);
        if (!gather(c, want)) return {};
        decodewords(c.inwords.get(), c.s.in, c.filled * c.uch, c.din.get());
        highpush(e, c.din.get(), c.filled);
        c.filled = 0;
        if (c.ended) highfinish(e);
        if (c.blocks++ % 8 == 7) showprogress(c, c.framesread);
    }
    return {};
}

// ---- Equal rates ----

Status advancesame(Conversion& c) {
    while (c.hpos == c.hend && !c.complete) {
        // Whatever the input gives is coded at once: every frame is a block.
        gather(c, stepframes(c));
        if (c.filled == 0) {
            if (c.ended) finish(c);
            return {};
        }
        const size_t n = c.filled * c.uch;
        if (samedouble(c.s)) {
            decodewords(c.inwords.get(), c.s.in, n, c.din.get());
            codesame(c.coder, c.din.get(), n, c.samplesdone, c.coded.get());
        } else {
            decodewords(c.inwords.get(), c.s.in, n, c.fin.get());
            codesame(c.coder, c.fin.get(), n, c.samplesdone, c.coded.get());
        }
        // Progress every 2^18 samples.
        constexpr uint64_t every = uint64_t(1) << 18;
        const uint64_t total = c.s.frames == unknownframes ? unknownframes : c.s.frames * uint64_t(c.s.nch);
        for (uint64_t k = (c.samplesdone / every + 1) * every; k <= c.samplesdone + n; k += every) {
            if (total == unknownframes)
                progressshowtime(c.s.progress, double(k / c.uch) / c.s.sfrq, k / c.uch);
            else
                progressshow(c.s.progress, double(k) / double(total), k / c.uch);
        }
        c.samplesdone += n;
        c.hpos = 0;
        c.hend = c.filled;
        c.wcode = 0;
        c.filled = 0;
        // A source that ends with this piece is complete once it is handed on.
        if (c.ended && c.inused == c.inframes) finish(c);
    }
    return {};
}

// Runs the conversion until coded frames are ready, the output is complete,
// or the call's input is used up.
Status advance(Conversion& c) {
    switch (c.path) {
        case Conversion::Path::rate: return advancerate(c);
        case Conversion::Path::high: return advancehigh(c);
        case Conversion::Path::same: return advancesame(c);
    }
    return {};
}

// Coding room for a team of more than one member.
Status codingroom(Conversion& c, size_t frames) {
    const int members = teamsize(c.team);
    if (members <= 1) return {};
    if (Status st = zalloc(c.peaks, size_t(members)); !st) return st;
    if (Status st = zalloc(c.clips, size_t(members)); !st) return st;
    c.coder.peaks = c.peaks.get();
    c.coder.clips = c.clips.get();
    if (c.s.dither && isintegral(c.s.out)) {
        if (Status st = zalloc(c.qbuf, frames * c.uch); !st) return st;
        c.coder.qbuf = c.qbuf.get();
    }
    return {};
}

}  // namespace

namespace {

// A conversion whose runs of blocks are gathered whole (whole) or, without
// threads to share them, block by block.
Result<ConversionPtr> buildconversion(const JobSettings& s, bool whole) {
    if (Status st = checkjob(s); !st) return st.error();
    if (s.dither && isintegral(s.out) && !s.quant) return brokeninvariant("s.quant", "makeconversion", __LINE__);
    progressstart(s.progress);
    ConversionPtr made(new (std::nothrow) Conversion);
    if (!made) return resampledetail::nomemory(1, sizeof(Conversion));
    Conversion& c = *made;
    c.s = s;
    c.limit = joblimit(s);
    c.uch = size_t(s.nch);
    c.inframebytes = size_t(s.in.bps) * c.uch;
    c.coder.nch = s.nch;
    c.coder.out = s.out;
    c.coder.precise = s.profile.precise;
    c.coder.bytes = codedbytes(s.out, s.profile);
    c.coder.gain = s.gain;
    // The store of two-pass mode is not dithered: its second pass is.
    c.coder.dither = isintegral(s.out) ? s.dither : 0;
    c.coder.quant = s.quant;
    c.outframebytes = size_t(c.coder.bytes) * c.uch;
    const size_t uch = c.uch;

    if (s.sfrq == s.dfrq) {
        c.path = Conversion::Path::same;
        c.incap = c.outcap = std::max<size_t>(1, 8192 / uch);
        if (Status st = zalloc(c.inwords, c.incap * c.inframebytes); !st) return st.error();
        if (Status st = samedouble(s) ? zalloc(c.din, c.incap * uch) : zalloc(c.fin, c.incap * uch); !st)
            return st.error();
        if (Status st = zalloc(c.coded, c.outcap * c.outframebytes); !st) return st.error();
        c.latency = 1;
        return made;
    }
    if (s.profile.precise) {
        c.path = Conversion::Path::high;
        Result<HighEnginePtr> e = makehighengine(s.sfrq, s.dfrq, s.nch, s.threads, highoutcap, s.phase);
        if (!e) return e.error();
        c.high = std::move(e.value());
        c.team = c.high->team.get();
        c.incap = highreadcap;
        c.outcap = highoutcap;
        if (Status st = zalloc(c.inwords, c.incap * c.inframebytes); !st) return st.error();
        if (Status st = zalloc(c.din, c.incap * uch); !st) return st.error();
        if (Status st = zalloc(c.dout, c.outcap * uch); !st) return st.error();
        if (Status st = zalloc(c.coded, c.outcap * c.outframebytes); !st) return st.error();
        // Everything pulled is output: every block is coded on the team.
        c.coder.team = c.team;
        if (Status st = codingroom(c, c.outcap); !st) return st.error();
        c.latency = highlatency(*c.high);
        return made;
    }
    c.path = Conversion::Path::rate;
    Result<RateEngine> e = makeengine(s.sfrq, s.dfrq, s.nch, s.profile, s.threads);
    if (!e) return e.error();
    c.rate.emplace(std::move(e.value()));
    RateEngine& r = *c.rate;
    c.team = r.team.get();
    // A run of blocks is for threads to share: alone, each block is handed
    // on as soon as it is filtered (the same bytes), unless the caller
    // gathers the runs whole.
    c.batch = whole || c.team ? r.batch : 1;
    const size_t nb = size_t(c.batch);
    c.incap = nb * enginereadcap(r);
    c.outcap = nb * r.outcap;
    if (Status st = zalloc(c.fin, c.incap * uch); !st) return st.error();
    if (Status st = zalloc(c.fout, c.outcap * uch); !st) return st.error();
    if (Status st = zalloc(c.coded, c.outcap * c.outframebytes); !st) return st.error();
    if (Status st = zalloc(c.wants, 2 * nb); !st) return st.error();
    for (Block<size_t>* b : {&c.gots, &c.produced, &c.outat, &c.fly.gots, &c.fly.produced})
        if (Status st = zalloc(*b, nb); !st) return st.error();
    for (Block<uint64_t>* b : {&c.readto, &c.fly.readto})
        if (Status st = zalloc(*b, nb); !st) return st.error();
    for (Block<bool>* b : {&c.endedby, &c.fly.endedby})
        if (Status st = zalloc(*b, nb); !st) return st.error();
    if (Status st = zalloc(c.fly.fin, c.incap * uch); !st) return st.error();
    if (Status st = zalloc(c.fly.coded, c.outcap * c.outframebytes); !st) return st.error();
    if (Status st = codingroom(c, c.outcap); !st) return st.error();
    if (s.quantthreads > 0 && c.team && s.dither && isintegral(s.out)) {
        c.qteam = maketeam(std::min(s.quantthreads, s.nch) + 1);
        if (c.qteam) {
            c.blocksdone.reset(new (std::nothrow) std::atomic<int>[c.uch]);
            if (!c.blocksdone) return resampledetail::nomemory(1, c.uch * sizeof(std::atomic<int>));
            for (size_t ch = 0; ch < c.uch; ++ch) c.blocksdone[ch].store(0);
            if (Status st = zalloc(c.qpeaks, size_t(teamsize(c.qteam.get()))); !st) return st.error();
            if (Status st = zalloc(c.qclips, size_t(teamsize(c.qteam.get()))); !st) return st.error();
        }
    }
    c.dropframes = enginedelay(r);
    c.uncounted = uint64_t(c.dropframes);
    // The fewest frames a block after the first takes: upsampling takes
    // what the last block's outputs moved past, at least floor(m n2 / osf /
    // nx) frames; downsampling one frame per osf slots of half a transform.
    const RatePlan& p = r.plan;
    const int64_t n2 = p.fft.nfft / 2;
    const int64_t least = p.up ? int64_t(p.m) * n2 / p.osf / p.poly.nx : (n2 - p.osf) / p.osf + 1;
    c.minwant = size_t(std::max<int64_t>(1, least));
    planrun(c);
    c.latency = enginelatency(r, c.batch);
    return made;
}

}  // namespace

Result<ConversionPtr> makeconversion(const JobSettings& s) { return buildconversion(s, false); }

Result<JobStep> convertsome(Conversion& c, const unsigned char* in, size_t frames, bool end, unsigned char* out,
                            size_t room) {
    c.in = in;
    c.inframes = frames;
    c.inused = 0;
    c.end = end;
    JobStep step;
    for (;;) {
        if (c.hpos < c.hend) {
            const size_t n = std::min(c.hend - c.hpos, room - step.made);
            // (out may be null when room is 0)
            if (n)
                std::memcpy(out + step.made * c.outframebytes, c.coded.get() + c.hpos * c.outframebytes,
                            n * c.outframebytes);
            c.hpos += n;
            c.handed += n;
            step.made += n;
            if (c.hpos < c.hend) break;  // the room is full
        }
        if (c.complete) break;
        const size_t before = c.inused;
        if (Status st = advance(c); !st) return st.error();
        // Nothing ready and nothing more taken: more input is wanted.
        if (c.hpos == c.hend && !c.complete && c.inused == before) break;
    }
    step.used = c.inused;
    c.in = nullptr;
    return step;
}

size_t conversionroom(const Conversion& c, size_t frames) {
    // In 128 bits, so that the bound grows with frames up to SIZE_MAX.
    using u128 = unsigned __int128;
    const u128 read = u128(c.framesread) + frames;
    // Once the input has ended, no more than the rest of the output's length.
    const uint64_t length = joblength(c.s, read > UINT64_MAX ? UINT64_MAX : uint64_t(read));
    const uint64_t tolength = length > c.handed ? length - c.handed : 0;
    u128 bound = tolength;
    switch (c.path) {
        // What is ready, the frames taken toward the next piece, and the new ones.
        case Conversion::Path::same: bound = u128(c.hend - c.hpos) + c.filled + frames; break;
        // The engine pulls nothing beyond what the frames taken make final.
        case Conversion::Path::high: bound = u128(tolength) + 1; break;
        case Conversion::Path::rate: {
            // Before the end: what is ready, the rest of the run, and every
            // run the frames can complete.
            u128 ahead = c.hend - c.hpos;
            for (int b = c.nextblock; b < c.nblocks; ++b) ahead += c.produced[b];
            const size_t tofill = c.runwant - c.filled;
            if (frames >= tofill) {
                const u128 runs = 1 + (frames - tofill) / (uint64_t(c.minwant) * uint64_t(c.batch));
                ahead += runs * c.outcap;
            }
            bound = std::max<u128>(ahead, tolength);
            break;
        }
    }
    return bound > SIZE_MAX ? SIZE_MAX : size_t(bound);
}

double conversionpeak(const Conversion& c) {
    const double p = c.coder.peak;
    if (c.s.out.kind == OutKind::float32 || c.s.out.kind == OutKind::float64) return p > 1.0 ? p : 0.0;
    return p;
}

bool conversiondone(const Conversion& c) { return c.complete && c.hpos == c.hend; }

uint64_t conversionlimit(const Conversion& c) { return c.limit > c.framesread ? c.limit - c.framesread : 0; }

uint64_t conversionlatency(const Conversion& c) { return c.latency; }

void conversionreset(Conversion& c) {
    if (c.inflight) teamwait(c.pilot.get());
    if (c.quanting) teamwait(c.qteam.get());
    c.inflight = c.quanting = false;
    switch (c.path) {
        case Conversion::Path::rate:
            enginereset(*c.rate);
            c.dropframes = enginedelay(*c.rate);
            c.uncounted = uint64_t(c.dropframes);
            break;
        case Conversion::Path::high: highreset(*c.high); break;
        case Conversion::Path::same: break;
    }
    c.coder.peak = 0.0;
    c.coder.clipped = 0;
    c.abandoned = false;
    c.filled = 0;
    c.nblocks = c.nextblock = 0;
    c.runwhole = false;
    c.fly.whole = false;
    c.fly.status = {};
    c.starting = true;
    c.blocks = 0;
    c.hpos = c.hend = 0;
    c.wcode = 0;
    c.in = nullptr;
    c.inframes = c.inused = 0;
    c.end = false;
    c.framesread = c.handed = c.samplesdone = 0;
    c.ended = c.complete = false;
    if (c.path == Conversion::Path::rate) planrun(c);
}

namespace {

// The high converter's file loop when it has threads: a thread of its own
// reads and decodes the next piece of the source while the engine filters
// the one before it and the caller writes what comes out.
struct Prefetch {
    FrameSource* source = nullptr;
    const SampleFormat* format = nullptr;
    size_t nch = 0, want = 0;
    unsigned char* words = nullptr;
    double* samples = nullptr;
    // What the read gave.
    Result<size_t> got = size_t(0);
    bool ended = false;
};

void prefetchjob(void* ctx, int) {
    Prefetch& p = *static_cast<Prefetch*>(ctx);
    p.got = p.source->read(p.words, p.want, p.ended);
    if (p.got) decodewords(p.words, *p.format, p.got.value() * p.nch, p.samples);
}

Result<JobReport> runhigh(FrameSource& source, FrameSink& sink, const JobSettings& s, Conversion& c, Team* reader) {
    HighEngine& e = *c.high;
    const size_t uch = c.uch, cap = c.incap;
    Block<unsigned char> words[2];
    Block<double> samples[2];
    for (int b = 0; b < 2; ++b) {
        if (Status st = zalloc(words[b], cap * c.inframebytes); !st) return st.error();
        if (Status st = zalloc(samples[b], cap * uch); !st) return st.error();
    }
    Prefetch p[2];
    for (int b = 0; b < 2; ++b) {
        p[b].source = &source;
        p[b].format = &c.s.in;
        p[b].nch = uch;
        p[b].want = cap;
        p[b].words = words[b].get();
        p[b].samples = samples[b].get();
    }
    // The reader is always waited for before this returns.
    struct Waiter {
        Team* t;
        bool busy = false;
        void wait() {
            if (busy) teamwait(t);
            busy = false;
        }
        ~Waiter() { wait(); }
    } reading{reader};
    JobReport report;
    // Hands out everything the engine has ready.
    auto drain = [&]() -> Status {
        for (;;) {
            if (s.cancelled && s.cancelled(s.cancelctx)) return cancellederror();
            const size_t n = highpull(e, c.dout.get(), c.outcap);
            if (n == 0) return {};
            codeblock(c.coder, c.dout.get(), n, c.coded.get());
            c.wcode = c.starting ? (c.ended ? 4 : 6) : (c.ended ? 1 : 3);
            c.starting = false;
            if (Status st = sink.write(c.coded.get(), n, c.outframebytes); !st) {
                Error err = st.error();
                err.code = Errc::shortwrite;
                err.number = c.wcode;
                return err;
            }
            c.handed += n;
            report.frameswritten += n;
        }
    };
    int cur = 0;
    teamstart(reader, prefetchjob, &p[cur]);
    reading.busy = true;
    while (!c.ended) {
        if (s.cancelled && s.cancelled(s.cancelctx)) return cancellederror();
        reading.wait();
        if (!p[cur].got) return p[cur].got.error();
        const size_t got = p[cur].got.value();
        const bool last = p[cur].ended;
        // The next piece is read while this one is filtered.
        if (!last) {
            teamstart(reader, prefetchjob, &p[1 - cur]);
            reading.busy = true;
        }
        const double* x = samples[cur].get();
        for (size_t pos = 0;;) {
            if (Status st = drain(); !st) return st.error();
            if (pos == got) break;
            const size_t want = highwants(e);
            if (want == 0) return brokeninvariant("highwants(e) > 0", "runhigh", __LINE__);
            const size_t take = std::min(want, got - pos);
            highpush(e, x + pos * uch, take);
            pos += take;
            c.framesread += take;
            // The input has ended once its last frame is taken.
            if (last && pos == got) {
                c.ended = true;
                highfinish(e);
            }
            if (c.blocks++ % 8 == 7) showprogress(c, c.framesread);
        }
        if (last) {
            if (!c.ended) {
                c.ended = true;
                highfinish(e);
                if (Status st = drain(); !st) return st.error();
            }
            if (!highdone(e)) return brokeninvariant("highdone(e)", "runhigh", __LINE__);
        }
        cur = 1 - cur;
    }
    finish(c);
    report.framesread = c.framesread;
    report.peak = conversionpeak(c);
    report.clipped = c.coder.clipped;
    return report;
}

}  // namespace

Result<JobReport> runjob(FrameSource& source, FrameSink& sink, const JobSettings& s) {
    Result<ConversionPtr> made = buildconversion(s, true);
    if (!made) return made.error();
    Conversion& c = *made.value();
    if (c.path == Conversion::Path::high && c.team) {
        TeamPtr reader = maketeam(2);
        if (reader) return runhigh(source, sink, s, c, reader.get());
    }
    // Whole runs are filtered beside the reading and writing here, where
    // the engine has threads of its own to filter them.
    if (c.path == Conversion::Path::rate && c.team) {
        c.pilot = maketeam(2);
        if (c.pilot && c.qteam)
            if (Status st = zalloc(c.quantfrom, c.outcap * c.uch); !st) return st.error();
    }
    Block<unsigned char> words;
    if (Status st = zalloc(words, c.incap * c.inframebytes); !st) return st.error();
    JobReport report;
    bool ended = false;
    for (;;) {
        if (s.cancelled && s.cancelled(s.cancelctx)) return cancellederror();
        if (Status st = advance(c); !st) return st.error();
        if (c.hpos < c.hend) {
            const size_t n = c.hend - c.hpos;
            if (Status st = sink.write(c.coded.get() + c.hpos * c.outframebytes, n, c.outframebytes); !st) {
                Error e = st.error();
                if (c.path != Conversion::Path::same) {
                    e.code = Errc::shortwrite;
                    e.number = c.wcode;
                }
                return e;
            }
            c.hpos = c.hend;
            c.handed += n;
            report.frameswritten += n;
            continue;
        }
        if (c.complete) break;
        // The conversion takes exactly what it asks for next.
        const size_t want = stepframes(c) - c.filled;
        size_t got = 0;
        if (!ended) {
            Result<size_t> r = source.read(words.get(), want, ended);
            if (!r) return r.error();
            got = r.value();
        }
        c.in = words.get();
        c.inframes = got;
        c.inused = 0;
        c.end = ended;
        if (Status st = advance(c); !st) return st.error();
        if (c.inused != got) return brokeninvariant("c.inused == got", "runjob", __LINE__);
        c.in = nullptr;
        c.inframes = c.inused = 0;
        report.framesread = c.framesread;
    }
    report.framesread = c.framesread;
    report.peak = conversionpeak(c);
    report.clipped = c.coder.clipped;
    return report;
}

}  // namespace varlo
