// Reading, coding, trimming and writing the blocks of the two rate
// converters, and the file-level loop that connects them to the engine.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "base/rounding.h"
#include "dither/dither.h"
#include "resample/detail.h"
#include "resample/resample.h"
#include "base/samples.h"

namespace varlo::resampledetail {

Result<size_t> readwords(std::FILE* fpi, int nch, SampleFormat in, unsigned char* bytes, size_t want,
                         uint64_t frames, uint64_t& framesread, bool& inputdone) {
    const size_t framebytes = size_t(in.bps) * size_t(nch);
    uint64_t ask = inputdone ? 0 : want;
    if (ask + framesread > frames) ask = frames - framesread;
    const size_t got = ask ? std::fread(bytes, 1, size_t(ask) * framebytes, fpi) / framebytes : 0;
    // A failing read is not the end of the input: the blocks would go on
    // with silence and the output would pass for a complete conversion.
    if (std::ferror(fpi))
        return witherrno(makeerror(Errc::read, "Error: cannot read the input file.\n"), errno);
    framesread += got;
    inputdone = inputdone || std::feof(fpi) || framesread >= frames;
    return got;
}

Error brokeninvariant(const char* expr, const char* function, int line) {
    return makeerror(Errc::invariant, "Assertion failed: (%s), function %s, file varlo, line %d.\n", expr,
                     function, line);
}

namespace {

// x times g rounded to the nearest integer, halves away from zero, for n
// values, when every result lies in lo..hi: the common case, done without a
// branch per value so that the loop vectorises.  Otherwise false, and the
// caller codes the values one by one with clipping and the peak.  A value
// strictly between lo - 0.5 and hi + 0.5 rounds into the range, and
// truncating it to int is the rounding's own truncation.  For floats, x g
// and x g +- 0.5 are exact in double; a double product y is below 2^24 in
// magnitude here, so y +- 0.5 is exact too.
template <class T>
bool roundwithin(const T* __restrict x, T g, int* __restrict q, size_t n, int lo, int hi) {
    const double below = lo - 0.5, above = hi + 0.5;
    bool inside = true;
    for (size_t i = 0; i < n; ++i) {
        const double y = double(x[i] * g);
        const bool in = (y > below) & (y < above);
        inside &= in;
        // Only values in range are converted: another would be undefined.
        const double r = in ? y : 0.0;
        q[i] = int(r < 0 ? r - 0.5 : r + 0.5);
    }
    return inside;
}

// n values of q as words of dbps bytes (1..3) from out on.
void packwords(const int* __restrict q, size_t n, int dbps, unsigned char* __restrict out) {
    switch (dbps) {
        case 1:
            for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(q[i] + 128);
            break;
        case 2:
            for (size_t i = 0; i < n; ++i) {
                out[2 * i] = static_cast<unsigned char>(q[i]);
                out[2 * i + 1] = static_cast<unsigned char>(q[i] >> 8);
            }
            break;
        default:
            for (size_t i = 0; i < n; ++i) {
                out[3 * i] = static_cast<unsigned char>(q[i]);
                out[3 * i + 1] = static_cast<unsigned char>(q[i] >> 8);
                out[3 * i + 2] = static_cast<unsigned char>(q[i] >> 16);
            }
            break;
    }
}

// Values are rounded and packed in runs of this many, through a buffer on
// the stack.
constexpr size_t coderun = 1024;

// Codes the interleaved values first .. first + n - 1 without dither (or as
// floats in pass 1), raising peak.
template <class T>
void codeplain(const BlockOutput& bo, const T* x, size_t first, size_t n, double& peak) {
    unsigned char* out = bo.outbytes + first * size_t(bo.dbps);
    x += first;
    if (bo.twopass) {
        // Written as the sample type: floats, or doubles for a precise profile.
        for (size_t i = 0; i < n; ++i, out += sizeof(T)) {
            const T v = static_cast<T>(x[i] * bo.gain);
            const double a = double(std::fabs(v));
            // As fmax: a value that is not a number leaves the peak.
            peak = a > peak ? a : peak;
            if constexpr (std::is_same_v<T, float>)
                puttemp(v, out);
            else
                puttempd(v, out);
        }
        return;
    }
    const int dbps = bo.dbps;
    const OutRange& range = outranges[dbps];
    const T gq = static_cast<T>(bo.gain * range.fs);
    int q[coderun];
    for (size_t at = 0; at < n; at += coderun) {
        const size_t run = n - at < coderun ? n - at : coderun;
        if (!roundwithin(x + at, gq, q, run, range.lo, range.hi))
            for (size_t i = 0; i < run; ++i) q[i] = clipsample(roundsample(x[at + i] * gq), dbps, peak);
        packwords(q, run, dbps, out + at * size_t(dbps));
    }
}

// Quantises the frames of channel ch with dither into q (one int per
// frame), taking the noise values the interleaved order gives them.
template <class T>
void quantizechannel(const BlockOutput& bo, const T* x, size_t frames, int ch, int* q, double& peak) {
    const T gq = static_cast<T>(bo.gain * outranges[bo.dbps].fs);
    const size_t uch = size_t(bo.nch);
    const uint32_t base = bo.quant->noisepos + uint32_t(ch);
    for (size_t f = 0; f < frames; ++f)
        q[f] = quantizeat(*bo.quant, double(x[f * uch + size_t(ch)]) * double(gq), peak, bo.dither, ch,
                          base + uint32_t(f * uch));
}

template <class T>
struct CodeJob {
    const BlockOutput* bo;
    const T* x;
    size_t frames;
    int phase;  // with dither: 0 quantises by channel, 1 packs by frames
};

// Member m's share of frames 0 .. frames - 1.
size_t sharestart(size_t frames, int m, int members) { return frames * size_t(m) / size_t(members); }

// The words of a run decoded on a team, each member a range of frames.
template <class T>
struct DecodeJob {
    Team* team;
    const unsigned char* words;
    SampleFormat in;
    int nch;
    size_t frames;
    T* out;
};

template <class T>
void decodejob(void* ctx, int member) {
    const DecodeJob<T>& j = *static_cast<const DecodeJob<T>*>(ctx);
    const int members = teamsize(j.team);
    const size_t f0 = sharestart(j.frames, member, members), f1 = sharestart(j.frames, member + 1, members);
    const size_t uch = size_t(j.nch);
    decodewords(j.words + f0 * uch * size_t(j.in.bps), j.in, (f1 - f0) * uch, j.out + f0 * uch);
}

template <class T>
void codejob(void* ctx, int member) {
    const CodeJob<T>& j = *static_cast<const CodeJob<T>*>(ctx);
    const BlockOutput& bo = *j.bo;
    const int members = teamsize(bo.team);
    const size_t uch = size_t(bo.nch);
    double& peak = bo.peaks[member];
    const bool dither = bo.dither && !bo.twopass;
    if (dither && j.phase == 0) {
        for (int ch = member; ch < bo.nch; ch += members)
            quantizechannel(bo, j.x, j.frames, ch, bo.qbuf + size_t(ch) * j.frames, peak);
        return;
    }
    const size_t f0 = sharestart(j.frames, member, members), f1 = sharestart(j.frames, member + 1, members);
    if (!dither) {
        codeplain(bo, j.x, f0 * uch, (f1 - f0) * uch, peak);
        return;
    }
    // Interleave the channels' values and pack them.
    int q[coderun];
    const size_t step = coderun / uch > 0 ? coderun / uch : 1;
    for (size_t f = f0; f < f1; f += step) {
        const size_t run = f1 - f < step ? f1 - f : step;
        if (run * uch > coderun) {
            // More channels than a run holds: one frame at a time.
            for (size_t c = 0; c < uch; ++c)
                packsample(bo.qbuf[c * j.frames + f], bo.dbps, bo.outbytes + (f * uch + c) * size_t(bo.dbps));
            continue;
        }
        for (size_t i = 0; i < run; ++i)
            for (size_t c = 0; c < uch; ++c) q[i * uch + c] = bo.qbuf[c * j.frames + f + i];
        packwords(q, run * uch, bo.dbps, bo.outbytes + f * uch * size_t(bo.dbps));
    }
}

}  // namespace

template <class T>
void codeblock(BlockOutput& bo, const T* outsamples, size_t blockframes) {
    const size_t n = blockframes * size_t(bo.nch);
    const int members = teamsize(bo.team);
    // Pass 1 of two-pass mode writes floats: no dither there.
    const bool dither = bo.dither && !bo.twopass;
    if (members == 1) {
        if (!dither) {
            codeplain(bo, outsamples, 0, n, bo.peak);
            return;
        }
        const T gq = static_cast<T>(bo.gain * outranges[bo.dbps].fs);
        unsigned char* out = bo.outbytes;
        int ch = 0;
        for (size_t i = 0; i < n; ++i, out += bo.dbps) {
            packsample(quantize(*bo.quant, double(outsamples[i]) * double(gq), bo.peak, bo.dither, ch), bo.dbps,
                       out);
            if (++ch == bo.nch) ch = 0;
        }
        return;
    }
    for (int m = 0; m < members; ++m) bo.peaks[m] = bo.peak;
    CodeJob<T> j{&bo, outsamples, blockframes, 0};
    teamrun(bo.team, codejob<T>, &j);
    if (dither) {
        j.phase = 1;
        teamrun(bo.team, codejob<T>, &j);
        bo.quant->noisepos += uint32_t(n);
    }
    // The peak is a maximum: the same whichever member saw it.
    for (int m = 0; m < members; ++m) bo.peak = bo.peaks[m] > bo.peak ? bo.peaks[m] : bo.peak;
}

template void codeblock<float>(BlockOutput&, const float*, size_t);
template void codeblock<double>(BlockOutput&, const double*, size_t);

namespace {

// One write of count frames from frame first of the coded block; a short
// write is reported with its number.
Status writeframes(const BlockOutput& bo, int64_t first, uint64_t count, int code) {
    const size_t framebytes = size_t(bo.dbps) * size_t(bo.nch);
    const size_t bytes = size_t(count) * framebytes;
    if (std::fwrite(bo.outbytes + size_t(first) * framebytes, 1, bytes, bo.fpo) != bytes)
        return witherrno(makeerror(Errc::shortwrite, "fwrite error(%d).\n", code), errno);
    return {};
}

}  // namespace

Result<bool> emitblock(BlockOutput& bo, size_t blockframes, uint64_t framesread, bool inputdone) {
    int64_t first = 0;
    int64_t avail = int64_t(blockframes);
    if (bo.starting) {
        if (avail < bo.dropframes) {
            bo.dropframes -= avail;
            return false;
        }
        first = bo.dropframes;
        avail -= bo.dropframes;
    }
    if (inputdone) {
        const double x = double(framesread) * bo.dfrq / bo.sfrq;
        if (double(bo.frameswritten + uint64_t(avail)) >= x + 2) {
            const uint64_t total = outputlength(framesread, bo.sfrq, bo.dfrq);
            const uint64_t last = total > bo.frameswritten ? total - bo.frameswritten : 0;
            if (Status st = writeframes(bo, first, last, bo.starting ? 5 : 2); !st) return st.error();
            bo.frameswritten += last;
            bo.starting = false;
            progressshow(bo.progress, 1.0);
            return true;
        }
    }
    const int code = bo.starting ? (inputdone ? 4 : 6) : (inputdone ? 1 : 3);
    if (Status st = writeframes(bo, first, uint64_t(avail), code); !st) return st.error();
    bo.frameswritten += uint64_t(avail);
    bo.starting = false;
    return false;
}

void blockprogress(BlockOutput& bo, uint64_t framesread) {
    if (bo.blocks++ % 8 != 7) return;
    // Of a source of unknown length only the audio time done can be told.
    if (bo.frames == unknownframes)
        progressshowtime(bo.progress, double(framesread) / bo.sfrq);
    else
        progressshow(bo.progress, bo.frames ? double(framesread) / double(bo.frames) : 1.0);
}

Status startoutput(BlockOutput& bo, CodingRoom& room, std::FILE* fpo, int nch, int obytes, int sfrq, int dfrq,
                   double gain, int twopass, int dither, uint64_t frames, const ConvertContext& cx,
                   unsigned char* outbytes, const Team* team, size_t maxframes) {
    bo.fpo = fpo;
    bo.nch = nch;
    bo.dbps = obytes;
    bo.sfrq = sfrq;
    bo.dfrq = dfrq;
    bo.gain = gain;
    bo.twopass = twopass;
    bo.dither = dither;
    bo.quant = cx.quant;
    bo.progress = cx.progress;
    bo.frames = frames;
    bo.outbytes = outbytes;
    // The engine's threads share the coding too.
    const int members = teamsize(team);
    if (members > 1) {
        if (Status st = zalloc(room.peaks, size_t(members)); !st) return st;
        if (dither && !twopass)
            if (Status st = zalloc(room.qbuf, maxframes * size_t(nch)); !st) return st;
        bo.peaks = room.peaks.get();
        bo.qbuf = room.qbuf.get();
    }
    return {};
}

template <class T>
Result<double> convertfile(EngineOf<T>& e, std::FILE* fpi, std::FILE* fpo, SampleFormat in, int dbps,
                           double gain, uint64_t frames, int twopass, int dither,
                           const ConvertContext& cx) {
    progressstart(cx.progress);
    const int nch = e.nch;
    const size_t uch = size_t(nch);
    const int obytes = twopass ? int(sizeof(T)) : dbps;
    const size_t readcap = enginereadcap(e), outcap = e.outcap;
    const int batch = e.batch;
    const size_t nb = size_t(batch);

    Block<unsigned char> inbytes, outbytes;
    Block<T> insamples, outsamples;
    if (Status st = zalloc(inbytes, nb * readcap * uch * size_t(in.bps)); !st) return st.error();
    if (Status st = zalloc(insamples, nb * readcap * uch); !st) return st.error();
    if (Status st = zalloc(outsamples, nb * outcap * uch); !st) return st.error();
    if (Status st = zalloc(outbytes, nb * outcap * uch * size_t(obytes)); !st) return st.error();
    // What each block of a run read: its frames, and the input's state after.
    Block<size_t> wants, gots, produced;
    Block<uint64_t> readto;
    Block<bool> endedby;
    if (Status st = zalloc(wants, nb); !st) return st.error();
    if (Status st = zalloc(gots, nb); !st) return st.error();
    if (Status st = zalloc(produced, nb); !st) return st.error();
    if (Status st = zalloc(readto, nb); !st) return st.error();
    if (Status st = zalloc(endedby, nb); !st) return st.error();

    BlockOutput bo;
    CodingRoom room;
    Team* const team = e.team.get();
    if (Status st = startoutput(bo, room, fpo, nch, obytes, e.plan.sfrq, e.plan.dfrq, gain, twopass, dither, frames,
                                cx, outbytes.get(), team, nb * outcap);
        !st)
        return st.error();
    bo.dropframes = enginedelay(e);
    const size_t framebytes = uch * size_t(obytes);

    uint64_t framesread = 0;
    bool inputdone = false;
    for (;;) {
        // The blocks of one run, read one by one exactly as one block at a
        // time would read them: the frames each wants, as far as the input
        // gives them.
        enginewantsahead(e, wants.get(), batch);
        int n = 0;
        size_t at = 0;
        Error stop;
        bool stopped = false;
        for (; n < batch; ++n) {
            Result<size_t> got = readwords(fpi, nch, in, inbytes.get() + at * uch * size_t(in.bps), wants[n],
                                           frames, framesread, inputdone);
            if (cx.framesread) *cx.framesread = framesread;
            if (!got) {
                stop = got.error();
                stopped = true;
                break;
            }
            // The input gives all a block wants until it ends.
            if (got.value() < wants[n] && !inputdone) {
                stop = brokeninvariant("got == want || inputdone", "convertfile", __LINE__);
                stopped = true;
                break;
            }
            gots[n] = got.value();
            readto[n] = framesread;
            endedby[n] = inputdone;
            at += got.value();
        }
        // The blocks read are converted and written before a failure to
        // read the next one is reported, as one block at a time would.
        if (n > 0) {
            // The run's words are decoded on the engine's threads: each
            // value is decoded alone, so the split changes nothing.
            DecodeJob<T> dj{team, inbytes.get(), in, nch, at, insamples.get()};
            teamrun(team, decodejob<T>, &dj);
            if (Status st = enginerunahead(e, insamples.get(), gots.get(), n, outsamples.get(), produced.get()); !st)
                return st.error();
            // Only a run in which the input ends can hold the block that
            // completes the output, after which nothing more may be coded
            // (the peak counts what was coded).  Such a run is coded here,
            // block by block, each just before it is written; any other run
            // is coded whole, on the engine's threads.
            const bool whole = !endedby[n - 1];
            if (whole) {
                size_t total = 0;
                for (int b = 0; b < n; ++b) total += produced[b];
                bo.team = team;
                bo.outbytes = outbytes.get();
                codeblock(bo, outsamples.get(), total);
                bo.team = nullptr;
            }
            const T* blockout = outsamples.get();
            unsigned char* blockbytes = outbytes.get();
            for (int b = 0; b < n; ++b) {
                bo.outbytes = whole ? blockbytes : outbytes.get();
                if (!whole) codeblock(bo, blockout, produced[b]);
                Result<bool> done = emitblock(bo, produced[b], readto[b], endedby[b]);
                if (!done) return done.error();
                if (done.value()) return bo.peak;
                blockprogress(bo, readto[b]);
                blockout += produced[b] * uch;
                blockbytes += produced[b] * framebytes;
            }
        }
        if (stopped) return stop;
    }
    return bo.peak;
}

template Result<double> convertfile<float>(RateEngine&, std::FILE*, std::FILE*, SampleFormat, int, double, uint64_t,
                                           int, int, const ConvertContext&);

}  // namespace varlo::resampledetail
