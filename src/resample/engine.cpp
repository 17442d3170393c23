// The streaming engine: buffers of one conversion, the gathering of a block's
// input, and the hand-over of its output.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "fft/fft.h"
#include "resample/detail.h"
#include "resample/polykernels.h"
#include "resample/resample.h"

namespace varlo {

using resampledetail::zalloc;

namespace {

// Frames and floats of the engine's buffers for plan p.
struct EngineSizes {
    size_t incap = 0, outcap = 0, b2len = 0;
    int batch = 1;
};

EngineSizes enginesizes(const RatePlan& p, int nch) {
    EngineSizes z;
    const int half = p.fft.nfft / 2, osf = p.osf;
    if (p.up) {
        z.incap = size_t(p.upfill);
        z.outcap = size_t(half / osf + 1);
    } else {
        z.incap = size_t(half / osf + osf + 1);
        z.b2len = size_t(p.poly.ny) + 1 + size_t(half);
        // A block yields at most floor(half * nphase2 / st) + 1 outputs.
        z.outcap = size_t(int64_t(half) * p.poly.nx / p.poly.st + 2);
    }
    // Blocks per run of the threads: enough that one run carries about as
    // much work as sixteen blocks of the standard profile, so that the
    // threads hand over seldom (a thread that waits long sleeps, and wakes
    // slowly), as long as the run's input and output (gathered here and in
    // the conversion job) stay within a few MiB.
    const int work = 16 * 32768;
    const double runbytes = 16.0 * 1048576.0;
    const double blockbytes = double(z.incap + z.outcap) * double(nch) * 2.0 * sizeof(float);
    const double fit = runbytes / blockbytes;
    z.batch = p.fft.nfft >= work ? 1 : std::min(work / p.fft.nfft, 64);
    if (fit < z.batch) z.batch = fit < 1.0 ? 1 : int(fit);
    return z;
}

// Bytes a spread run over members threads adds to the engine.
uint64_t spreadbytes(const RatePlan& p, const EngineSizes& z, int nch, int members) {
    const uint64_t f = sizeof(float), uch = uint64_t(nch), nb = uint64_t(z.batch);
    if (p.up)
        return uint64_t(members) * (uint64_t(p.fft.nfft) + z.incap + polyslack) * f +
               uch * (nb + 1) * z.outcap * f;
    return uint64_t(members) * (z.b2len + polyslack) * f + uch * nb * uint64_t(p.fft.nfft) * f;
}

// Most a spread run may add; a conversion that would need more keeps to
// one thread per channel.
constexpr uint64_t maxspreadbytes = uint64_t(16) << 20;

// The engine's positions before its first block: nothing gathered; when
// upsampling, leading zero frames that stand for the polyphase filter's
// delay.
template <class T>
void startstate(EngineOf<T>& e) {
    const RatePlan& p = e.plan;
    e.inbuflen = p.up ? p.poly.taps / 2 / p.poly.nx + 1 : 0;
    e.rp1 = 0;
    e.phasepos1 = 0;
    e.keepstart = 0;
    e.rps = 0;
    e.rp2 = 0;
    e.phasepos2 = 0;
    e.filled = e.pending = e.pendingpos = 0;
}

template <class T>
void silence(Block<T>& b, size_t count) {
    if (b) std::memset(static_cast<void*>(b.get()), 0, count * sizeof(T));
}

}  // namespace

uint64_t conversionbytes(const RatePlan& p, int nch, int bps, int obytes) {
    const EngineSizes z = enginesizes(p, nch);
    const uint64_t uch = uint64_t(nch), f = sizeof(float);
    uint64_t b = uint64_t(p.poly.nx) * uint64_t(p.poly.ny) * f + uint64_t(p.poly.len) * 2 * sizeof(int);
    b += uint64_t(p.fft.nfft) * f + fftsetupbytes(p.fft.nfft);
    // The engine: gathered input, transform blocks, stage buffers, output,
    // the input and output of a whole run of batch blocks.
    const uint64_t nb = uint64_t(z.batch);
    b += nb * z.incap * uch * f + uch * uint64_t(p.fft.nfft) * f + nb * z.outcap * uch * f;
    const uint64_t slack = polyslack;
    if (p.up)
        b += (z.incap + slack) * uch * f + uch * z.outcap * f;
    else
        b += uch * (z.b2len + slack) * f + nb * z.outcap * 2 * sizeof(int);
    // The conversion job: input words and samples, output samples and words.
    b += nb * z.incap * uch * uint64_t(bps) + nb * z.incap * uch * f + nb * z.outcap * uch * f +
         z.outcap * uch * uint64_t(obytes);
    return b;
}

namespace {

// The high profile's plan of sfrq -> dfrq, when it converts that pair within
// the memory allowed.
bool highconverts(int sfrq, int dfrq, int nch, int bps, int obytes, uint64_t limit, Phase phase, uint64_t* bytes) {
    Result<HighPlan> plan = planhigh(sfrq, dfrq, phase);
    if (!plan) return false;
    // Besides the engine, the conversion job's buffers, as bytes and as doubles
    // (and quantised values when the coding is shared by threads).
    *bytes = highbytes(plan.value(), nch) +
             uint64_t(nch) * (highreadcap * uint64_t(bps + 8) + highoutcap * uint64_t(obytes + 8 + 4));
    return *bytes <= limit;
}

}  // namespace

Status checkconversion(int sfrq, int dfrq, int nch, int bps, int obytes, const Profile& profile, uint64_t limit,
                       Phase phase) {
    if (profile.precise) {
        Result<HighPlan> plan = planhigh(sfrq, dfrq, phase);
        if (!plan) return plan.error();
        uint64_t bytes = 0;
        if (!highconverts(sfrq, dfrq, nch, bps, obytes, limit, phase, &bytes))
            return makeerror(Errc::memory,
                             "Error: not enough memory: converting %d channels from %dHz to %dHz would take %s.\n",
                             nch, sfrq, dfrq, morethanallowed(double(bytes), double(limit)).c_str());
        return {};
    }
    Result<RatePlan> plan = planconversion(sfrq, dfrq, profile);
    if (!plan) {
        // A pair the high profile converts says so.
        uint64_t bytes = 0;
        if (plan.error().code == Errc::ratio && highconverts(sfrq, dfrq, nch, bps, obytes, limit, Phase::linear, &bytes))
            return makeerror(Errc::ratio, "%sUse --profile high to convert between these rates.\n",
                             plan.error().text.c_str());
        return plan.error();
    }
    const uint64_t bytes = conversionbytes(plan.value(), nch, bps, obytes);
    if (bytes > limit)
        return makeerror(Errc::memory,
                         "Error: not enough memory: converting %d channels from %dHz to %dHz would take %s.\n",
                         nch, sfrq, dfrq, morethanallowed(double(bytes), double(limit)).c_str());
    return {};
}

template <class T>
Result<EngineOf<T>> makeengine(int sfrq, int dfrq, int nch, const Profile& profile, int threads) {
    if (profile.precise)
        return resampledetail::brokeninvariant("precise profiles convert with the high engine", "makeengine", __LINE__);
    Result<RatePlan> plan = planconversion(sfrq, dfrq, profile);
    if (!plan) return plan.error();
    EngineOf<T> e;
    e.plan = std::move(plan.value());
    e.nch = nch;
    RatePlan& p = e.plan;
    if (Status st = buildtables(p, nch); !st) return st.error();

    const size_t uch = size_t(nch);
    const int nfft = p.fft.nfft;
    const EngineSizes z = enginesizes(p, nch);
    e.incap = z.incap;
    e.outcap = z.outcap;
    e.b2len = z.b2len;
    e.batch = z.batch;
    e.outrow = size_t(e.batch) * e.outcap;
    const size_t nb = size_t(e.batch);
    // Threads pay only where a run holds enough work: below this length the
    // hand-over between cores costs more than it saves (single 2048-point
    // blocks of 44100 -> 48000 ran slower on two threads than on one).
    // More threads than channels share the channels' blocks, where the
    // downsampler's history lies within one block and the run's blocks
    // take little memory; otherwise one thread per channel at most.
    if (int64_t(nfft) * e.batch >= minthreadfft) {
        const int64_t items = int64_t(nch) * e.batch;
        const int64_t upto = threads < 1 ? 1 : threads < items ? threads : items;
        const bool canspread = upto > nch && (p.up || nfft / 2 >= p.poly.ny + 1) &&
                               spreadbytes(p, z, nch, int(upto)) <= maxspreadbytes;
        e.team = maketeam(canspread ? int(upto) : channelteam(threads, nch));
    }
    const int members = teamsize(e.team.get());
    e.spread = members > nch;
    if (Status st = zalloc(e.plans, nb); !st) return st.error();
    if (Status st = zalloc(e.insamples, nb * e.incap * uch); !st) return st.error();
    if (e.spread) {
        // Each member's scratch; the tails or the transform blocks of a run.
        e.memberlen = p.up ? size_t(nfft) + e.incap + polyslack : e.b2len + polyslack;
        if (Status st = zalloc(e.memberbuf, size_t(members) * e.memberlen); !st) return st.error();
        if (Status st = p.up ? zalloc(e.tailrows, uch * (e.outrow + e.outcap)) : zalloc(e.runblocks, uch * nb * size_t(nfft));
            !st)
            return st.error();
    } else if (Status st = zalloc(e.fftbuf, uch * size_t(nfft)); !st) {
        return st.error();
    }
    startstate(e);
    if (p.up) {
        // The polyphase kernels read a little past the last frame: each row
        // has that slack of its own, so that no thread reads what another
        // is writing.
        if (!e.spread) {
            if (Status st = zalloc(e.planar, (e.incap + polyslack) * uch); !st) return st.error();
            if (Status st = zalloc(e.tailbuf, uch * e.outcap); !st) return st.error();
        }
    } else {
        if (Status st = zalloc(e.buf2, uch * (e.b2len + polyslack)); !st) return st.error();
        if (Status st = zalloc(e.readpos, nb * e.outcap); !st) return st.error();
        if (Status st = zalloc(e.rowpos, nb * e.outcap); !st) return st.error();
    }
    if (Status st = zalloc(e.outsamples, e.outrow * uch); !st) return st.error();
    return e;
}

template <class T>
size_t enginewants(const EngineOf<T>& e) {
    const RatePlan& p = e.plan;
    // Upsampling reads up to a fixed fill; downsampling one source frame for
    // each slot rps, rps + osf, ... below half the transform.
    const size_t block = p.up ? size_t(p.upfill - e.inbuflen)
                              : size_t((p.fft.nfft / 2 - e.rps - 1) / p.osf + 1);
    return block - e.filled;
}

template <class T>
size_t enginereadcap(const EngineOf<T>& e) {
    return e.incap;
}

namespace {

template <class T>
T* gathered(EngineOf<T>& e) {
    const size_t at = e.plan.up ? size_t(e.inbuflen) + e.filled : e.filled;
    return e.insamples.get() + at * size_t(e.nch);
}

}  // namespace

template <class T>
Result<EngineStep> engineprocess(EngineOf<T>& e, const T* in, size_t inframes, T* out, size_t outroom,
                                 bool endofinput) {
    EngineStep step;
    const size_t uch = size_t(e.nch);
    if (e.pending == 0) {
        const size_t need = enginewants(e);
        const size_t take = std::min(inframes, need);
        if (take > 0) std::memcpy(gathered(e), in, take * uch * sizeof(T));
        e.filled += take;
        step.used = take;
        if (take < need && !(endofinput && take == inframes)) return step;
        // What the input no longer gives is silence.
        std::memset(gathered(e), 0, (need - take) * uch * sizeof(T));
        e.filled += need - take;
        Status st = e.plan.up ? resampledetail::upblocks<T>(e, nullptr, nullptr, 1)
                              : resampledetail::downblocks<T>(e, nullptr, nullptr, 1);
        if (!st) return st.error();
        e.filled = 0;
        e.pending = size_t(e.plans[0].frames);
        e.pendingpos = 0;
    }
    const size_t give = std::min(e.pending, outroom);
    // The channels were filtered apart, each into its own row: interleave.
    for (size_t c = 0; c < uch; ++c) {
        const T* row = e.outsamples.get() + c * e.outrow + e.pendingpos;
        for (size_t f = 0; f < give; ++f) out[f * uch + c] = row[f];
    }
    e.pending -= give;
    e.pendingpos += give;
    step.produced = give;
    return step;
}

template <class T>
void enginewantsahead(const EngineOf<T>& e, size_t* wants, int n) {
    const RatePlan& p = e.plan;
    const int n2 = p.fft.nfft / 2;
    if (p.up) {
        // Each block fills the input to upfill; the frames its outputs no
        // longer need are dropped after it.
        int64_t inbuflen = e.inbuflen, rp1 = e.rp1;
        for (int b = 0; b < n; ++b) {
            wants[b] = size_t(p.upfill - inbuflen);
            rp1 += int64_t(p.m) * n2 / p.osf;
            const int64_t ds = (rp1 - 1) / p.poly.nx;
            inbuflen = p.upfill - ds;
            rp1 -= int64_t(p.poly.nx) * ds;
        }
    } else {
        int rps = e.rps;
        for (int b = 0; b < n; ++b) {
            const int slots = (n2 - rps - 1) / p.osf + 1;
            wants[b] = size_t(slots);
            rps = rps + slots * p.osf - n2;
        }
    }
}

namespace {

// The channels' output rows interleaved into out, on the engine's threads,
// each member a range of frames.
template <class T>
struct Interleave {
    const EngineOf<T>* e;
    T* out;
    size_t frames;
};

template <class T>
void interleavejob(void* ctx, int member) {
    const Interleave<T>& j = *static_cast<const Interleave<T>*>(ctx);
    const int members = teamsize(j.e->team.get());
    const size_t f0 = j.frames * size_t(member) / size_t(members);
    const size_t f1 = j.frames * size_t(member + 1) / size_t(members);
    const size_t uch = size_t(j.e->nch);
    for (size_t c = 0; c < uch; ++c) {
        const T* row = j.e->outsamples.get() + c * j.e->outrow;
        for (size_t f = f0; f < f1; ++f) j.out[f * uch + c] = row[f];
    }
}

}  // namespace

template <class T>
Status enginerunahead(EngineOf<T>& e, const T* in, const size_t* got, int n, T* out, size_t* produced) {
    if (!(e.filled == 0 && e.pending == 0 && n >= 1 && n <= e.batch))
        return resampledetail::brokeninvariant("a run starts at a block boundary", "engine", __LINE__);
    Status st =
        e.plan.up ? resampledetail::upblocks<T>(e, in, got, n) : resampledetail::downblocks<T>(e, in, got, n);
    if (!st) return st;
    // The channels were filtered apart, each into its own row: interleave.
    size_t total = 0;
    for (int b = 0; b < n; ++b) {
        produced[b] = size_t(e.plans[size_t(b)].frames);
        total += produced[b];
    }
    Interleave<T> j{&e, out, total};
    teamrun(e.team.get(), interleavejob<T>, &j);
    return {};
}

template <class T>
int64_t enginedelay(const EngineOf<T>& e) {
    return e.plan.dropframes;
}

template <class T>
uint64_t enginelatency(const EngineOf<T>& e, int batch) {
    // The blocks' wants and outputs as upblocks and downblocks plan them.
    const RatePlan& p = e.plan;
    const Polyphase& ph = p.poly;
    const int n2 = p.fft.nfft / 2, osf = p.osf;
    int64_t inbuflen = e.inbuflen, rp1 = e.rp1, rp2 = e.rp2;
    int keepstart = e.keepstart, rps = e.rps, t = e.phasepos2;
    uint64_t taken = 0;
    int64_t made = 0;
    for (int64_t block = 1;; ++block) {
        int frames = 0;
        if (p.up) {
            taken += uint64_t(p.upfill - inbuflen);
            frames = (n2 - keepstart + osf - 1) / osf;
            keepstart += frames * osf - n2;
            rp1 += int64_t(p.m) * n2 / osf;
            const int64_t ds = (rp1 - 1) / ph.nx;
            inbuflen = p.upfill - ds;
            rp1 -= int64_t(ph.nx) * ds;
        } else {
            const int slots = (n2 - rps - 1) / osf + 1;
            taken += uint64_t(slots);
            for (int64_t bp2 = rp2 / ph.nx + (rp2 % ph.nx != 0); bp2 < n2 + 1; ++frames) {
                bp2 += ph.step[t];
                if (++t == ph.len) t = 0;
            }
            const int64_t ds2 = std::min<int64_t>((rp2 + ph.st * frames - 1) / ph.nx, n2);
            rps += slots * osf - n2;
            rp2 += ph.st * frames - ph.nx * ds2;
        }
        made += frames;
        // A run is handed on whole: its output is there once its last
        // block is.
        if (block % batch == 0 && made > p.dropframes) return taken;
    }
}

template <class T>
void enginereset(EngineOf<T>& e) {
    const size_t uch = size_t(e.nch), nb = size_t(e.batch), nfft = size_t(e.plan.fft.nfft);
    silence(e.plans, nb);
    silence(e.insamples, nb * e.incap * uch);
    silence(e.planar, (e.incap + polyslack) * uch);
    silence(e.fftbuf, uch * nfft);
    silence(e.tailbuf, uch * e.outcap);
    silence(e.buf2, uch * (e.b2len + polyslack));
    silence(e.readpos, nb * e.outcap);
    silence(e.rowpos, nb * e.outcap);
    silence(e.outsamples, e.outrow * uch);
    silence(e.memberbuf, size_t(teamsize(e.team.get())) * e.memberlen);
    silence(e.tailrows, uch * (e.outrow + e.outcap));
    silence(e.runblocks, uch * nb * nfft);
    startstate(e);
}

#define VARLO_ENGINE_TYPE(T)                                                                                    \
    template Result<EngineOf<T>> makeengine<T>(int, int, int, const Profile&, int);                           \
    template size_t enginewants<T>(const EngineOf<T>&);                                                        \
    template size_t enginereadcap<T>(const EngineOf<T>&);                                                      \
    template Result<EngineStep> engineprocess<T>(EngineOf<T>&, const T*, size_t, T*, size_t, bool);            \
    template void enginewantsahead<T>(const EngineOf<T>&, size_t*, int);                                       \
    template Status enginerunahead<T>(EngineOf<T>&, const T*, const size_t*, int, T*, size_t*);                \
    template int64_t enginedelay<T>(const EngineOf<T>&);                                                       \
    template uint64_t enginelatency<T>(const EngineOf<T>&, int);                                               \
    template void enginereset<T>(EngineOf<T>&);
VARLO_ENGINE_TYPE(float)
#undef VARLO_ENGINE_TYPE

uint64_t outputlength(uint64_t n, int sfrq, int dfrq) {
    using u128 = unsigned __int128;
    const u128 len = u128(n) * unsigned(dfrq) / unsigned(sfrq) + 2;
    return len > UINT64_MAX ? UINT64_MAX : uint64_t(len);
}

}  // namespace varlo
