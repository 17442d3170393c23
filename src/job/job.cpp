// One file job from opening the files to the output renamed into place.
#include "job/job.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/rounding.h"
#include "convert/convert.h"
#include "dither/dither.h"
#include "io/flac.h"
#include "io/io.h"
#include "io/open.h"
#include "io/wav.h"
#include "resample/resample.h"

namespace varlo {

namespace {

// Source, destination and temporary file must be three different files: the
// source is never written over, and the temporary file never takes the place
// of the destination.  A named temporary file is the run's own: nothing of
// that name may exist.  Checked before anything is opened for writing; a
// refusal is a write error, as a destination that cannot be written is.
Status checkfiles(const FileSettings& s, std::FILE* fpi) {
    const FileId src = fileid(fpi), dst = s.dstfile == stdioname ? fileid(stdout) : fileid(s.dstfile);
    if (samefile(src, dst))
        return makeerror(Errc::write, "Error: the destination %s is the source file; refusing to overwrite it.\n",
                         s.dstfile.c_str());
    if (s.twopass && s.tmpname) {
        const std::string& name = *s.tmpname;
        const FileId tmp = fileid(name);
        if (samefile(src, tmp))
            return makeerror(Errc::write,
                             "Error: the temporary file %s is the source file; refusing to overwrite it.\n",
                             name.c_str());
        if (samefile(tmp, dst))
            return makeerror(Errc::write, "Error: the temporary file %s is the destination file.\n", name.c_str());
        struct stat st;
        if (::lstat(name.c_str(), &st) == 0)
            return makeerror(Errc::write, "Error: the temporary file %s exists already; refusing to overwrite it.\n",
                             name.c_str());
    }
    return {};
}

// How the source is named in a message.
std::string sourcename(const FileSettings& s) {
    return s.srcfile == stdioname ? std::string("standard input") : s.srcfile;
}

// Bytes of sample data the output will have, when the source's length is
// known: for a rate change floor(N * dfrq / sfrq) + 2 frames, or under the
// high profile round(N * dfrq / sfrq); N otherwise.
// unknownframes when it is not known (or beyond any file).
uint64_t outputbytes(const WavInfo& wi, const FileSettings& s) {
    if (wi.frames == unknownframes) return unknownframes;
    const uint64_t frames = wi.sfrq == s.dfrq  ? wi.frames
                            : s.profile.precise ? highlength(wi.frames, wi.sfrq, s.dfrq)
                                                : outputlength(wi.frames, wi.sfrq, s.dfrq);
    const unsigned __int128 bytes = (unsigned __int128)frames * unsigned(wi.nch) * unsigned(s.dbps);
    return bytes >= (uint64_t(1) << 62) ? unknownframes : uint64_t(bytes);
}

// The progress of one pass, told to the hooks in frames as well: done of
// total frames of the pass (total 0 when the length is not known), done
// being the frames gone through, to the last.  Every step also starts the
// write-back of what the output holds so far.
struct PassProgress {
    JobHooks& hooks;
    OutputFile& out;
    uint64_t total = 0;

    ProgressSink sink() {
        ProgressSink p;
        p.ctx = this;
        p.start = [](void* c) { static_cast<PassProgress*>(c)->start(); };
        p.show = [](void* c, double f, uint64_t n) { static_cast<PassProgress*>(c)->show(f, n); };
        p.showtime = [](void* c, double t, uint64_t n) { static_cast<PassProgress*>(c)->showtime(t, n); };
        return p;
    }
    void start() { hooks.progressstart(); }
    void show(double fraction, uint64_t done) {
        writeahead(out);
        hooks.progress(fraction, done, total);
    }
    void showtime(double seconds, uint64_t done) {
        writeahead(out);
        hooks.progresstime(seconds, done);
    }
};

// Pass 2 of two-pass mode: requantises the temporary file's values with the
// multiplier derived from the measured peak: floats times the multiplier
// rounded to single (the largest float where it is beyond single
// precision), or, under a precise profile, doubles times it.  Float output
// of a gain beyond single precision saturates at the largest float, as in
// one pass.  peak becomes the overshoot of what it wrote, measured as one
// pass measures it, and clipped the samples it clipped.
Status secondpass(std::FILE* tmp, const std::string& tmpshown, FrameSink& sink, const FileSettings& s, int nch,
                  double multiplier, DitherState& quant, PassProgress& progress, double& peak, uint64_t& clipped) {
    const bool precise = s.profile.precise;
    const size_t tb = size_t(tempbytes(s.profile));
    const float fmultiplier = finitegain<float>(multiplier);
    const bool saturate = s.floatout && s.dbps == 4 && beyondsingle(attgain(s.att));
    double acc = 0.0;  // the clipping measure
    uint64_t clips = 0;
    quant.noisepos = 0;
    progress.start();

    const Error cannotread = withfile(makeerror(Errc::read, "Error: cannot read the temporary file.\n"), tmpshown);
    if (std::fseek(tmp, 0, SEEK_END) != 0) return witherrno(cannotread, errno);
    const long tmplen = std::ftell(tmp);
    const uint64_t samples = tmplen > 0 ? uint64_t(tmplen) / tb : 0u;
    std::rewind(tmp);

    // Whole frames at a time, for the sink.
    const size_t block = std::max<size_t>(1, 8192 / size_t(nch)) * size_t(nch);
    std::vector<unsigned char> inbuf(block * tb), outbuf(block * size_t(s.dbps));
    uint64_t done = 0;
    int ch = 0;
    for (;;) {
        if (progress.hooks.cancelled()) return cancellederror();
        const size_t got = std::fread(inbuf.data(), tb, block, tmp);
        if (std::ferror(tmp)) return witherrno(cannotread, errno);
        if (got == 0) break;
        for (size_t i = 0; i < got; ++i) {
            const double p = precise ? gettempd(&inbuf[i * tb]) * multiplier
                                     : double(gettemp(&inbuf[i * tb]) * fmultiplier);
            ++done;
            unsigned char* o = &outbuf[i * size_t(s.dbps)];
            if (s.floatout) {
                // Floating point: the value at its new level, not quantised.
                const double v = saturate ? double(saturatefloat(p)) : p;
                const double a = std::fabs(v);
                if (a > 1.0 && a > acc) acc = a;
                if (s.dbps == 8) {
                    std::memcpy(o, &v, 8);
                } else {
                    const float f = static_cast<float>(v);
                    std::memcpy(o, &f, 4);
                }
            } else if (s.dither) {
                packsample(quantize(quant, double(p), acc, clips, s.dither, ch), s.dbps, o);
            } else {
                // Clipped to the range: a negative attenuation, or the 24-bit
                // peak that the single-precision product can put one step
                // above full scale, must not wrap.
                packsample(clipsample(roundsample(p), s.dbps, acc, clips), s.dbps, o);
            }
            if (++ch == nch) ch = 0;
            if ((done & 0x3ffff) == 0) progress.show(double(done) / double(samples), done / uint64_t(nch));
        }
        // Whole frames: the temporary file holds nothing else.
        if (Status st = sink.write(outbuf.data(), got / size_t(nch), size_t(s.dbps) * size_t(nch)); !st) return st;
        if (got < block) break;
    }
    progress.show(1.0, done / uint64_t(nch));
    peak = acc;
    clipped = clips;
    return {};
}

// Frames on their way to another sink, measured: the largest magnitude
// (full scale 1.0).
struct MeasuringSink final : FrameSink {
    MeasuringSink(FrameSink& inner, int dbps, bool isfloat) : inner(inner), dbps(dbps), isfloat(isfloat) {}
    Status write(const unsigned char* bytes, size_t frames, size_t framebytes) override {
        const size_t n = frames * framebytes / size_t(dbps);
        const OutRange& r = outranges[isfloat ? 0 : dbps];
        for (size_t i = 0; i < n; ++i) {
            const unsigned char* b = bytes + i * size_t(dbps);
            double a;
            if (isfloat && dbps == 8) {
                double v;
                std::memcpy(&v, b, 8);
                a = std::fabs(v);
            } else if (isfloat) {
                float v;
                std::memcpy(&v, b, 4);
                a = std::fabs(double(v));
            } else {
                a = std::fabs(double(unpackword(b, dbps))) / r.fs;
            }
            if (a > peak) peak = a;
        }
        return inner.write(bytes, frames, framebytes);
    }
    Status finish() override { return inner.finish(); }
    // An output word as the sample it codes: 8-bit words are offset binary.
    static int unpackword(const unsigned char* b, int dbps) {
        switch (dbps) {
            case 1: return int(b[0]) - 128;
            case 2: return int(int16_t(uint16_t(b[0] | b[1] << 8)));
            case 3: return int(uint32_t(b[0] | b[1] << 8 | b[2] << 16) << 8) >> 8;
            default: return int(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
        }
    }
    FrameSink& inner;
    int dbps;
    bool isfloat;
    double peak = 0.0;
};

// The files a run created, removed unless the run keeps them: a run that
// fails leaves nothing of its own behind.
struct Created {
    FileGuard* guard = nullptr;
    std::vector<std::string> paths;
    void add(const std::string& p) { paths.push_back(p); }
    void keep(const std::string& p) { paths.erase(std::remove(paths.begin(), paths.end(), p), paths.end()); }
    ~Created() {
        for (const std::string& p : paths) {
            ::unlink(p.c_str());
            if (guard) guard->release(p);
        }
    }
};

// The streams a run opened, closed however it ends.
struct Streams {
    std::FILE* in = nullptr;
    std::FILE* tmp = nullptr;
    std::FILE* out = nullptr;  // until finishoutput has closed it
    ~Streams() {
        if (in && in != stdin) std::fclose(in);
        if (tmp) std::fclose(tmp);
        if (out && out != stdout) std::fclose(out);
    }
};

// A file without a name in the destination's folder (O_TMPFILE), on the
// destination's disk, gone with the process however it ends; where the
// file system cannot make one, an anonymous temporary file.
std::FILE* anonymousbeside(const std::string& destination) {
    const int fd = ::open(parentof(resolvepath(destination)).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return std::tmpfile();
    std::FILE* fp = ::fdopen(fd, "w+b");
    if (!fp) ::close(fd);
    return fp;
}

}  // namespace

void fillsettings(FileSettings& s, int sfrq, SampleFormat in) {
    const int bps = in.bps;
    if (s.dbps == -1) s.dbps = in.isfloat ? 3 : bps == 1 ? 2 : bps == 4 ? 3 : bps;
    if (s.dfrq == -1) s.dfrq = sfrq;
    if (s.dither == -1) s.dither = s.dbps >= bps ? 1 : s.dbps == 1 ? 4 : 3;
}

bool flacoutput(const FileSettings& s) {
    if (s.format != FileSettings::Format::fromname) return s.format == FileSettings::Format::flac;
    const std::string& d = s.dstfile;
    if (d == stdioname || d.size() < 5) return false;
    std::string ext = d.substr(d.size() - 5);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".flac";
}

Status checkoutputheader(const FileSettings& s, int nch) {
    // The byte rate must fit 31 bits (the field is read back as a signed
    // number), the block align 16.
    const int64_t byterate = int64_t(s.dfrq) * nch * s.dbps;
    if (byterate > INT32_MAX)
        return makeerror(Errc::option,
                         "Error: %d channels of %d bits at %d Hz make a byte rate of %lld, more than a WAV "
                         "header holds (%d).\n",
                         nch, s.dbps * 8, s.dfrq, static_cast<long long>(byterate), INT32_MAX);
    const int64_t align = int64_t(nch) * s.dbps;
    if (align > 65535)
        return makeerror(Errc::option,
                         "Error: %d channels of %d bits make frames of %lld bytes, more than a WAV header "
                         "holds (65535).\n",
                         nch, s.dbps * 8, static_cast<long long>(align));
    return {};
}

Result<FileReport> runfile(FileSettings s, JobHooks& hooks, FileGuard* guard) {
    FileReport report;
    // Declared before the streams: the files are closed before they are
    // removed.
    Created created;
    created.guard = guard;
    Streams streams;
    Result<std::FILE*> in = opensourcefile(s.srcfile);
    if (!in) return in.error();
    std::FILE* fpi = streams.in = in.value();
    Result<OpenedSource> header = opensource(fpi, sourcename(s));
    if (!header) return withfile(header.error(), s.srcfile);
    WavInfo& wi = header->info;
    fillsettings(s, wi.sfrq, wi.format());
    const bool flac = flacoutput(s);
    if (Status st = checkfiles(s, fpi); !st) return st.error();
    if (s.floatout && s.dither)
        return makeerror(Errc::option, "Error: floating-point output is not quantised: it takes no dither.\n");
    if (flac && s.floatout)
        return makeerror(Errc::option, "Error: FLAC holds integer samples only: --bits %s needs a WAV destination "
                                       "(--format wav).\n", s.dbps == 8 ? "64f" : "32f");
    if (flac && wi.nch > 8)
        return makeerror(Errc::option, "Error: FLAC holds at most 8 channels; the source has %d.\n", wi.nch);
    if (flac && s.dfrq > flacmaxrate)
        return makeerror(Errc::option, "Error: FLAC holds rates up to %d Hz, not %d.\n", flacmaxrate, s.dfrq);
    if (!flac && s.flaclevel >= 0)
        return makeerror(Errc::option, "Error: --flac-level is for a FLAC destination; %s is written as WAV.\n",
                         s.dstfile.c_str());
    // A destination that cannot be written, or not replaced, is refused
    // before anything is created.
    if (Status st = checkoutput(s.dstfile); !st) return withfile(st.error(), s.dstfile);
    hooks.summary(s, wi);
    for (const std::string& w : wi.warnings) hooks.warn(w);
    // Everything the conversion will need is checked before the destination
    // is touched: an existing file of that name must not be lost to a
    // conversion that cannot run.  Planning allocates nothing.
    if (!flac)
        if (Status st = checkoutputheader(s, wi.nch); !st) return st.error();
    JobSettings job;
    job.sfrq = wi.sfrq;
    job.dfrq = s.dfrq;
    job.nch = wi.nch;
    job.profile = s.profile;
    job.phase = s.phase;
    job.threads = s.threads;
    job.in = wi.format();
    job.out = s.twopass   ? Coding{OutKind::store, 0}
              : !s.floatout ? Coding{OutKind::words, s.dbps * 8}
              : Coding{s.dbps == 8 ? OutKind::float64 : OutKind::float32, 0};
    job.dither = s.dither;
    job.frames = wi.frames;
    if (s.threads == 0) choosethreads(job, true);
    if (wi.sfrq != s.dfrq)
        if (Status st = checkjob(job); !st) return st.error();
    if (hooks.cancelled()) return cancellederror();

    const std::string tmpshown = s.tmpname ? *s.tmpname : std::string("the anonymous temporary file");
    if (s.twopass) {
        streams.tmp = s.tmpname ? createexclusive(*s.tmpname, guard) : s.tmpbeside ? anonymousbeside(s.dstfile) : std::tmpfile();
        if (!streams.tmp)
            return witherrno(withfile(makeerror(Errc::write, "cannot open temporary file.\n"), tmpshown), errno);
        if (s.tmpname) created.add(*s.tmpname);
    }
    std::FILE* tmp = streams.tmp;
    Result<OutputFile> opened = openoutput(s.dstfile, guard);
    if (!opened) return withfile(opened.error(), s.dstfile);
    OutputFile& out = opened.value();
    std::FILE* fpo = out.fp;
    streams.out = fpo;
    if (!out.temp.empty()) created.add(out.temp);
    if (!out.warning.empty()) hooks.warn(out.warning);
    // A file is patched with its final sizes at the end; a stream gets them
    // now, as far as they are known.
    const uint64_t databytes = outputbytes(wi, s);
    // The chunks are moved into the output's layout: metadata takes its
    // memory once.  A FLAC source's own metadata has its place in a FLAC
    // output; a WAV output takes what it can of it as chunks.
    std::vector<std::string> metawarnings;
    if (!flac && wi.flac) flactowav(wi, sourcename(s), wi.chunks, metawarnings);
    std::vector<Chunk> carried = carrychunks(std::move(wi.chunks), wi.sfrq, s.dfrq, wi.nch, s.dbps);
    OutputLayout layout;
    std::unique_ptr<FrameSink> flacsink;
    // Without --threads, the encoder runs on a thread of its own while the
    // conversion goes on.
    std::unique_ptr<ThreadedSink> flacthread;
    if (flac) {
        FlacOutput fo;
        fo.nch = wi.nch;
        fo.rate = s.dfrq;
        fo.bits = s.dbps * 8;
        fo.level = s.flaclevel >= 0 ? s.flaclevel : 5;
        fo.frames = databytes == unknownframes ? unknownframes : databytes / (uint64_t(wi.nch) * uint64_t(s.dbps));
        fo.channelmask = keptmask(wi.nch, wi.channelmask);
        fo.chunks = std::move(carried);
        fo.blocks = wi.flacblocks;
        fo.sfrq = wi.sfrq;
        Result<std::unique_ptr<FrameSink>> made = makeflacsink(fpo, out.patch, s.dstfile, fo, metawarnings);
        if (!made) return made.error();
        flacsink = std::move(made.value());
        if (s.threads == 0 && usablecores() > 1) flacthread = std::make_unique<ThreadedSink>(*flacsink);
    } else {
        layout = planoutput(wi.nch, s.dfrq, s.dbps, std::move(carried), databytes, out.patch, s.floatout,
                            keptmask(wi.nch, wi.channelmask));
        if (out.patch)
            writeheader(fpo, layout);
        else
            writeheader(fpo, layout, databytes);
    }
    for (const std::string& w : metawarnings) hooks.warn(w);
    const OutRange& range = outranges[s.floatout ? 0 : s.dbps];
    DitherState quant;
    int headroom = 0;
    if (s.dither) {
        headroom = dithersetup(quant, s.dfrq, wi.nch, range.lo, range.hi, s.dither, s.pdf, s.amp);
        if (quant.fellback) hooks.warn(shapingwarning(s.dfrq));
    }
    job.quant = &quant;
    PassProgress progress{hooks, out, wi.frames == unknownframes ? 0 : wi.frames};
    job.progress = progress.sink();
    job.cancelctx = &hooks;
    job.cancelled = [](void* c) { return static_cast<JobHooks*>(c)->cancelled(); };

    // One conversion of the whole data chunk.  A failing read names the
    // source, a failing write the file written.
    FrameSource& source = *header->source;
    auto convert = [&](FrameSink& sink, const std::string& sinkname) -> Result<JobReport> {
        Result<JobReport> r = runjob(source, sink, job);
        if (!r) {
            Error e = r.error();
            if (e.file.empty() && e.code != Errc::cancelled) e.file = e.code == Errc::read ? s.srcfile : sinkname;
            return e;
        }
        return r;
    };
    StreamSink wavsink(fpo, s.dstfile, "output file");
    FrameSink& direct = flacthread ? *flacthread : flacsink ? *flacsink : static_cast<FrameSink&>(wavsink);
    std::optional<MeasuringSink> measured;
    if (s.measure) measured.emplace(direct, s.dbps, s.floatout);
    FrameSink& outsink = measured ? static_cast<FrameSink&>(*measured) : direct;

    double peak = 0.0;
    if (!s.twopass) {
        hooks.passstart(1, 1);
        job.gain = attgain(s.att);
        Result<JobReport> r = convert(outsink, s.dstfile);
        if (!r) return r.error();
        peak = r->peak;
        report.outpeak = peak;
        report.samplesclipped = r->clipped;
        report.framesread = r->framesread;
        report.frameswritten = r->frameswritten;
        hooks.passend(1, 1, 0.0);
    } else {
        hooks.passstart(1, 2);
        job.gain = s.normalize ? 1.0 : attgain(s.att);
        StreamSink sink(tmp, tmpshown, "temporary file");
        Result<JobReport> r = convert(sink, tmpshown);
        if (!r) return r.error();
        peak = r->peak;
        report.framesread = r->framesread;
        report.frameswritten = r->frameswritten;
        if (Status st = sink.finish(); !st) return st.error();
        hooks.passend(1, 2, peak);

        double divisor;
        if (s.normalize)
            divisor = peak * std::pow(10.0, s.att / 20.0);
        else
            divisor = attgain(s.att) > peak ? 1.0 : peak * std::pow(10.0, s.att / 20.0);
        // A silent input has peak 0: leave it silent rather than multiply by
        // infinity.
        if (!(divisor > 0.0)) divisor = 1.0;
        hooks.passstart(2, 2);

        // Floating point keeps full scale at 1.0.
        const double fs = s.floatout ? 1.0 : double(range.fs);
        const double multiplier = s.dither ? (fs - headroom) * (1.0 / divisor) : (1.0 / divisor) * fs;
        // Pass 2 goes through the frames pass 1 wrote.
        progress.total = report.frameswritten;
        if (Status st = secondpass(tmp, tmpshown, outsink, s, wi.nch, multiplier, quant, progress, report.outpeak,
                                   report.samplesclipped);
            !st)
            return st.error();
        hooks.passend(2, 2, 0.0);

        std::fclose(tmp);
        streams.tmp = nullptr;
        if (s.tmpname) {
            if (std::remove(s.tmpname->c_str()) != 0) hooks.warn("Failed to remove " + *s.tmpname + "\n");
            if (guard) guard->release(*s.tmpname);
            created.keep(*s.tmpname);
        }
    }

    if (s.dither) ditherfree(quant);
    for (const std::string& w : source.warnings) hooks.warn(w);
    // A stream's header (or STREAMINFO) was written with the length known in
    // advance; a file's gets the length written.
    const bool promised = !out.patch;
    // The FLAC encoder writes its last frames, and in a file its signature,
    // length and seek table at the start; a WAV file is patched below.  Its
    // thread ends first: the output takes its name with no thread but the
    // caller's running.
    if (flacsink) {
        if (Status st = outsink.finish(); !st) return st.error();
        flacthread.reset();
        out.patch = false;
    }
    const uint64_t framesread = report.framesread;
    // A source that holds fewer frames than its header gives (cut short on
    // disk, truncated while it was read, a pipe closed early) is converted as
    // far as it goes, and said so.
    const uint64_t declared = wi.lengthknown ? wi.datalen / (uint64_t(wi.bps) * uint64_t(wi.nch)) : 0;
    const bool cut = wi.lengthknown && framesread < declared;
    if (cut)
        hooks.warn("Warning: " + sourcename(s) + " ends early: its header gives " + std::to_string(declared) +
                   " frames, " + std::to_string(framesread) + " were found and converted.\n");
    // A stream's header promised the length that the source's header gave;
    // a source that ends earlier leaves it promising more.
    if (promised && databytes != unknownframes && framesread < wi.frames)
        hooks.warn("Warning: the source ended before the length its header gives; the header of " + s.dstfile +
                   " gives more samples than it holds.\n");
    if (hooks.cancelled()) return cancellederror();
    streams.out = nullptr;  // finishoutput closes it
    if (Status st = finishoutput(out, layout); !st) return withfile(st.error(), s.dstfile);
    created.keep(out.temp);
    // The output is complete and in place: what follows cannot fail the run.
    report.sfrq = wi.sfrq;
    report.dfrq = s.dfrq;
    report.nch = wi.nch;
    report.in = wi.format();
    report.sourcebits = wi.flac ? wi.flacbits : wi.bps * 8;
    report.outbits = s.dbps * 8;
    report.flac = flac;
    report.flacsource = wi.flac;
    report.outfloat = s.floatout;
    report.dither = s.dither;
    report.peak = peak;
    report.clipped = !s.twopass && !s.floatout && peak > 1.0;
    if (measured) report.samplepeak = measured->peak;
    return report;
}

}  // namespace varlo
