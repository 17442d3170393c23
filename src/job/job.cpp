// One conversion from opening the files to patching the output header.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "base/rounding.h"
#include "cli/cli.h"
#include "dither/dither.h"
#include "resample/resample.h"
#include "io/flac.h"
#include "io/io.h"
#include "io/open.h"
#include "io/wav.h"

namespace varlo {

namespace {

// Source, destination and temporary file must be three different files: the
// source is never written over, and the temporary file never takes the place
// of the destination.  A named temporary file is the run's own: nothing of
// that name may exist.  Checked before anything is opened for writing.
Status checkfiles(const RunSettings& rs, std::FILE* fpi) {
    const FileId src = fileid(fpi), dst = rs.dstfile == stdioname ? fileid(stdout) : fileid(rs.dstfile);
    if (samefile(src, dst))
        return makeerror(Errc::option, "Error: the destination %s is the source file; refusing to overwrite it.\n",
                         rs.dstfile.c_str());
    if (rs.twopass && rs.tmpname) {
        const std::string& name = *rs.tmpname;
        const FileId tmp = fileid(name);
        if (samefile(src, tmp))
            return makeerror(Errc::option,
                             "Error: the temporary file %s is the source file; refusing to overwrite it.\n",
                             name.c_str());
        if (samefile(tmp, dst))
            return makeerror(Errc::option, "Error: the temporary file %s is the destination file.\n", name.c_str());
        struct stat st;
        if (::lstat(name.c_str(), &st) == 0)
            return makeerror(Errc::option, "Error: the temporary file %s exists already; refusing to overwrite it.\n",
                             name.c_str());
    }
    return {};
}

// How the source is named in a message.
std::string sourcename(const RunSettings& rs) {
    return rs.srcfile == stdioname ? std::string("standard input") : rs.srcfile;
}

void printsummary(const RunSettings& rs, const WavInfo& wi) {
    if (rs.quiet) return;
    std::FILE* out = rs.console;
    std::fprintf(out, "frequency : %d -> %d\n", wi.sfrq, rs.dfrq);
    std::fprintf(out, "attenuation : %gdB\n", rs.att);
    std::fprintf(out, "bits per sample : %d%s -> %d%s\n", wi.bps * 8, wi.isfloat ? " (float)" : "", rs.dbps * 8,
                 rs.floatout ? " (float)" : "");
    std::fprintf(out, "nchannels : %d\n", wi.nch);
    // A length field of all ones is what a writer puts when it does not know
    // the length (a stream); anything else is a count of bytes.
    if (!wi.lengthknown)
        std::fprintf(out, "length : unknown\n");
    else
        std::fprintf(out, "length : %llu bytes, %g secs\n", static_cast<unsigned long long>(wi.datalen),
                     double(wi.datalen) / wi.bps / wi.nch / wi.sfrq);
    if (rs.dither == 0)
        std::fprintf(out, "dither type : none\n");
    else
        std::fprintf(out, "dither type : %s, %s p.d.f, amp = %g\n", dithernames[rs.dither],
                     pdfnames[rs.pdf], rs.amp);
    std::fprintf(out, "\n");
}

// Bytes of sample data the output will have, when the source's length is
// known: for a rate change floor(N * dfrq / sfrq) + 2 frames, or under the
// high profile round(N * dfrq / sfrq); N otherwise.
// unknownframes when it is not known (or beyond any file).
uint64_t outputbytes(const WavInfo& wi, const RunSettings& rs) {
    if (wi.frames == unknownframes) return unknownframes;
    const uint64_t frames = wi.sfrq == rs.dfrq  ? wi.frames
                            : rs.profile.precise ? highlength(wi.frames, wi.sfrq, rs.dfrq)
                                                 : outputlength(wi.frames, wi.sfrq, rs.dfrq);
    const unsigned __int128 bytes = (unsigned __int128)frames * unsigned(wi.nch) * unsigned(rs.dbps);
    return bytes >= (uint64_t(1) << 62) ? unknownframes : uint64_t(bytes);
}

// Pass 2 of two-pass mode: requantises the temporary file's values with the
// multiplier derived from the measured peak: floats times the multiplier
// rounded to single, or, under a precise profile, doubles times it.
Status secondpass(std::FILE* tmp, const std::string& tmpshown, FrameSink& sink, const RunSettings& rs,
                  int nch, double multiplier, DitherState& quant, ProgressState& progress) {
    const bool precise = rs.profile.precise;
    const size_t tb = size_t(tempbytes(rs.profile));
    const float fmultiplier = static_cast<float>(multiplier);
    const OutRange& range = outranges[rs.floatout ? 0 : rs.dbps];
    double acc = 0.0;  // the quantiser's clipping measure, not used here
    quant.noisepos = 0;
    progressstart(progress);

    const Error cannotread = withfile(makeerror(Errc::read, "Error: cannot read the temporary file.\n"), tmpshown);
    if (std::fseek(tmp, 0, SEEK_END) != 0) return witherrno(cannotread, errno);
    const long tmplen = std::ftell(tmp);
    const uint64_t samples = tmplen > 0 ? uint64_t(tmplen) / tb : 0u;
    std::rewind(tmp);

    // Whole frames at a time, for the sink.
    const size_t block = std::max<size_t>(1, 8192 / size_t(nch)) * size_t(nch);
    std::vector<unsigned char> inbuf(block * tb), outbuf(block * size_t(rs.dbps));
    uint64_t done = 0;
    int ch = 0;
    for (;;) {
        const size_t got = std::fread(inbuf.data(), tb, block, tmp);
        if (std::ferror(tmp)) return witherrno(cannotread, errno);
        if (got == 0) break;
        for (size_t i = 0; i < got; ++i) {
            const double p = precise ? gettempd(&inbuf[i * tb]) * multiplier
                                     : double(gettemp(&inbuf[i * tb]) * fmultiplier);
            ++done;
            unsigned char* o = &outbuf[i * size_t(rs.dbps)];
            if (rs.floatout) {
                // Floating point: the value at its new level, not quantised.
                if (rs.dbps == 8) {
                    std::memcpy(o, &p, 8);
                } else {
                    const float f = static_cast<float>(p);
                    std::memcpy(o, &f, 4);
                }
            } else if (rs.dither) {
                packsample(quantize(quant, double(p), acc, rs.dither, ch), rs.dbps, o);
            } else {
                // Clipped to the range without being recorded: a negative
                // attenuation, or the 24-bit peak that the single-precision
                // product can put one step above full scale, must not wrap.
                packsample(std::clamp(roundsample(p), range.lo, range.hi), rs.dbps, o);
            }
            if (++ch == nch) ch = 0;
            if ((done & 0x3ffff) == 0) progressshow(progress, double(done) / double(samples));
        }
        // Whole frames: the temporary file holds nothing else.
        if (Status st = sink.write(outbuf.data(), got / size_t(nch), size_t(rs.dbps) * size_t(nch)); !st)
            return st;
        if (got < block) break;
    }
    progressshow(progress, 1.0);
    if (!rs.quiet) std::fputc('\n', rs.console);
    return {};
}

// A warning of the run: on standard error, or into the embedding
// program's list.
void warn(const RunSettings& rs, const std::string& text) {
    if (rs.warnings)
        rs.warnings->push_back(text);
    else
        std::fputs(text.c_str(), stderr);
}

// The files a run created, removed unless the run keeps them: a run that
// fails leaves nothing of its own behind.
struct Created {
    std::vector<std::string> paths;
    void add(const std::string& p) { paths.push_back(p); }
    void keep(const std::string& p) { paths.erase(std::remove(paths.begin(), paths.end(), p), paths.end()); }
    ~Created() {
        for (const std::string& p : paths) {
            ::unlink(p.c_str());
            releasefile(p);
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

}  // namespace

Status checkoutputheader(const RunSettings& rs, int nch) {
    // The byte rate must fit 31 bits (the field is read back as a signed
    // number), the block align 16.
    const int64_t byterate = int64_t(rs.dfrq) * nch * rs.dbps;
    if (byterate > INT32_MAX)
        return makeerror(Errc::option,
                         "Error: %d channels of %d bits at %d Hz make a byte rate of %lld, more than a WAV "
                         "header holds (%d).\n",
                         nch, rs.dbps * 8, rs.dfrq, static_cast<long long>(byterate), INT32_MAX);
    const int64_t align = int64_t(nch) * rs.dbps;
    if (align > 65535)
        return makeerror(Errc::option,
                         "Error: %d channels of %d bits make frames of %lld bytes, more than a WAV header "
                         "holds (65535).\n",
                         nch, rs.dbps * 8, static_cast<long long>(align));
    return {};
}

Result<RunReport> runconversion(int argc, char** argv) {
    Result<RunSettings> parsed = parseoptions(argc, argv);
    if (!parsed) return parsed.error();
    if (parsed->ask != RunSettings::Ask::convert) {
        RunReport report;
        report.answered = parsed->ask;
        if (parsed->ask == RunSettings::Ask::info) {
            Result<std::string> text = describefile(parsed->srcfile);
            if (!text) return text.error();
            report.infotext = std::move(text.value());
        }
        return report;
    }
    return runfile(std::move(parsed.value()));
}

Result<RunReport> runfile(RunSettings rs) {
    RunReport report;
    // Declared before the streams: the files are closed before they are
    // removed.
    Created created;
    Streams streams;
    streams.in = rs.srcfile == stdioname ? stdin : std::fopen(rs.srcfile.c_str(), "rb");
    std::FILE* fpi = streams.in;
    if (!fpi) return witherrno(withfile(makeerror(Errc::read, "cannot open input file.\n"), rs.srcfile), errno);
    Result<OpenedSource> header = opensource(fpi, sourcename(rs));
    if (!header) return withfile(header.error(), rs.srcfile);
    WavInfo& wi = header->info;
    fillsettings(rs, wi.sfrq, wi.format());
    const bool flac = flacoutput(rs);
    if (Status st = checkfiles(rs, fpi); !st) return st.error();
    if (rs.floatout && rs.dither)
        return makeerror(Errc::option, "Error: floating-point output is not quantised: it takes no dither.\n");
    if (flac && rs.floatout)
        return makeerror(Errc::option, "Error: FLAC holds integer samples only: --bits %s needs a WAV destination "
                                       "(--format wav).\n", rs.dbps == 8 ? "64f" : "32f");
    if (flac && wi.nch > 8)
        return makeerror(Errc::option, "Error: FLAC holds at most 8 channels; the source has %d.\n", wi.nch);
    if (flac && rs.dfrq > flacmaxrate)
        return makeerror(Errc::option, "Error: FLAC holds rates up to %d Hz, not %d.\n", flacmaxrate, rs.dfrq);
    if (!flac && rs.flaclevel >= 0)
        return makeerror(Errc::option, "Error: --flac-level is for a FLAC destination; %s is written as WAV.\n",
                         rs.dstfile.c_str());
    // A destination that cannot be written, or not replaced, is refused
    // before anything is created.
    if (Status st = checkoutput(rs.dstfile); !st) return withfile(st.error(), rs.dstfile);
    printsummary(rs, wi);
    for (const std::string& w : wi.warnings) warn(rs, w);
    // Everything the conversion will need is checked before the destination
    // is touched: an existing file of that name must not be lost to a
    // conversion that cannot run.  Planning allocates nothing.
    if (!flac)
        if (Status st = checkoutputheader(rs, wi.nch); !st) return st.error();
    JobSettings job;
    job.sfrq = wi.sfrq;
    job.dfrq = rs.dfrq;
    job.nch = wi.nch;
    job.profile = rs.profile;
    job.threads = rs.threads;
    job.in = wi.format();
    job.out = rs.twopass   ? Coding{OutKind::store, 0}
              : !rs.floatout ? Coding{OutKind::words, rs.dbps * 8}
              : Coding{rs.dbps == 8 ? OutKind::float64 : OutKind::float32, 0};
    job.dither = rs.dither;
    job.frames = wi.frames;
    if (rs.threads == 0) choosethreads(job, true);
    if (wi.sfrq != rs.dfrq)
        if (Status st = checkjob(job); !st) return st.error();

    const std::string tmpshown = rs.tmpname ? *rs.tmpname : std::string("the anonymous temporary file");
    if (rs.twopass) {
        streams.tmp = rs.tmpname ? createheld(*rs.tmpname, !rs.embedded) : std::tmpfile();
        if (!streams.tmp)
            return witherrno(withfile(makeerror(Errc::write, "cannot open temporary file.\n"), tmpshown), errno);
        if (rs.tmpname) created.add(*rs.tmpname);
    }
    std::FILE* tmp = streams.tmp;
    Result<OutputFile> opened = openoutput(rs.dstfile, !rs.embedded);
    if (!opened) return withfile(opened.error(), rs.dstfile);
    OutputFile& out = opened.value();
    std::FILE* fpo = out.fp;
    streams.out = fpo;
    if (!out.temp.empty()) created.add(out.temp);
    if (!out.warning.empty()) warn(rs, out.warning);
    // A file is patched with its final sizes at the end; a stream gets them
    // now, as far as they are known.
    const uint64_t databytes = outputbytes(wi, rs);
    // The chunks are moved into the output's layout: metadata takes its
    // memory once.  A FLAC source's own metadata has its place in a FLAC
    // output; a WAV output takes what it can of it as chunks.
    std::vector<std::string> metawarnings;
    if (!flac && wi.flac) flactowav(wi, sourcename(rs), wi.chunks, metawarnings);
    std::vector<Chunk> carried = carrychunks(std::move(wi.chunks), wi.sfrq, rs.dfrq, wi.nch, rs.dbps);
    OutputLayout layout;
    std::unique_ptr<FrameSink> flacsink;
    // Without --threads, the encoder runs on a thread of its own while the
    // conversion goes on.
    std::unique_ptr<ThreadedSink> flacthread;
    if (flac) {
        FlacOutput fo;
        fo.nch = wi.nch;
        fo.rate = rs.dfrq;
        fo.bits = rs.dbps * 8;
        fo.level = rs.flaclevel >= 0 ? rs.flaclevel : 5;
        fo.frames = databytes == unknownframes ? unknownframes : databytes / (uint64_t(wi.nch) * uint64_t(rs.dbps));
        fo.channelmask = keptmask(wi.nch, wi.channelmask);
        fo.chunks = std::move(carried);
        fo.blocks = wi.flacblocks;
        fo.sfrq = wi.sfrq;
        Result<std::unique_ptr<FrameSink>> made = makeflacsink(fpo, out.patch, rs.dstfile, fo, metawarnings);
        if (!made) return made.error();
        flacsink = std::move(made.value());
        if (rs.threads == 0 && usablecores() > 1) flacthread = std::make_unique<ThreadedSink>(*flacsink);
    } else {
        layout = planoutput(wi.nch, rs.dfrq, rs.dbps, std::move(carried), databytes, out.patch, rs.floatout,
                            keptmask(wi.nch, wi.channelmask));
        if (out.patch)
            writeheader(fpo, layout);
        else
            writeheader(fpo, layout, databytes);
    }
    for (const std::string& w : metawarnings) warn(rs, w);
    const OutRange& range = outranges[rs.floatout ? 0 : rs.dbps];
    DitherState quant;
    int headroom = 0;
    if (rs.dither) {
        headroom = dithersetup(quant, rs.dfrq, wi.nch, range.lo, range.hi, rs.dither, rs.pdf, rs.amp);
        if (quant.fellback) warn(rs, shapingwarning(rs.dfrq));
    }
    ProgressState progress;
    progress.quiet = rs.quiet;
    progress.out = rs.console;
    job.quant = &quant;
    // Every progress step of a conversion also starts the write-back of
    // what the output holds so far.
    struct Steps {
        ProgressSink shown;
        OutputFile* out;
    } steps{progresssink(progress), &out};
    job.progress.ctx = &steps;
    job.progress.start = [](void* c) { progressstart(static_cast<Steps*>(c)->shown); };
    job.progress.show = [](void* c, double f) {
        Steps& s = *static_cast<Steps*>(c);
        writeahead(*s.out);
        progressshow(s.shown, f);
    };
    job.progress.showtime = [](void* c, double t) {
        Steps& s = *static_cast<Steps*>(c);
        writeahead(*s.out);
        progressshowtime(s.shown, t);
    };

    // One conversion of the whole data chunk.  A failing read names the
    // source, a failing write the file written.
    FrameSource& source = *header->source;
    auto convert = [&](FrameSink& sink, const std::string& sinkname) -> Result<JobReport> {
        Result<JobReport> r = runjob(source, sink, job);
        if (!r) {
            Error e = r.error();
            if (e.file.empty()) e.file = e.code == Errc::read ? rs.srcfile : sinkname;
            return e;
        }
        return r;
    };
    StreamSink wavsink(fpo, rs.dstfile, "output file");
    FrameSink& outsink = flacthread ? *flacthread : flacsink ? *flacsink : static_cast<FrameSink&>(wavsink);

    double peak = 0.0;
    if (!rs.twopass) {
        job.gain = attgain(rs.att);
        Result<JobReport> r = convert(outsink, rs.dstfile);
        if (!r) return r.error();
        peak = r->peak;
        report.framesread = r->framesread;
        report.frameswritten = r->frameswritten;
        if (!rs.quiet) std::fputc('\n', rs.console);
    } else {
        if (!rs.quiet) std::fprintf(rs.console, "Pass 1\n");
        job.gain = rs.normalize ? 1.0 : attgain(rs.att);
        StreamSink sink(tmp, tmpshown, "temporary file");
        Result<JobReport> r = convert(sink, tmpshown);
        if (!r) return r.error();
        peak = r->peak;
        report.framesread = r->framesread;
        report.frameswritten = r->frameswritten;
        if (Status st = sink.finish(); !st) return st.error();
        if (!rs.quiet) std::fprintf(rs.console, "\npeak : %gdB\n", 20 * std::log10(peak));

        double divisor;
        if (rs.normalize)
            divisor = peak * std::pow(10.0, rs.att / 20.0);
        else
            divisor = attgain(rs.att) > peak ? 1.0 : peak * std::pow(10.0, rs.att / 20.0);
        // A silent input has peak 0: leave it silent rather than multiply by
        // infinity.
        if (!(divisor > 0.0)) divisor = 1.0;
        if (!rs.quiet) std::fprintf(rs.console, "\nPass 2\n");

        // Floating point keeps full scale at 1.0.
        const double fs = rs.floatout ? 1.0 : double(range.fs);
        const double multiplier = rs.dither ? (fs - headroom) * (1.0 / divisor) : (1.0 / divisor) * fs;
        if (Status st = secondpass(tmp, tmpshown, outsink, rs, wi.nch, multiplier, quant, progress); !st)
            return st.error();

        std::fclose(tmp);
        streams.tmp = nullptr;
        if (rs.tmpname) {
            if (std::remove(rs.tmpname->c_str()) != 0) warn(rs, "Failed to remove " + *rs.tmpname + "\n");
            releasefile(*rs.tmpname);
            created.keep(*rs.tmpname);
        }
    }

    if (rs.dither) ditherfree(quant);
    for (const std::string& w : source.warnings) warn(rs, w);
    // A stream's header (or STREAMINFO) was written with the length known in
    // advance; a file's gets the length written.
    const bool promised = !out.patch;
    // The FLAC encoder writes its last frames, and in a file its signature,
    // length and seek table at the start; a WAV file is patched below.
    if (flacsink) {
        if (Status st = outsink.finish(); !st) return st.error();
        out.patch = false;
    }
    const uint64_t framesread = report.framesread;
    // A source that holds fewer frames than its header gives (cut short on
    // disk, truncated while it was read, a pipe closed early) is converted as
    // far as it goes, and said so.
    const uint64_t declared = wi.lengthknown ? wi.datalen / (uint64_t(wi.bps) * uint64_t(wi.nch)) : 0;
    const bool cut = wi.lengthknown && framesread < declared;
    if (cut)
        warn(rs, "Warning: " + sourcename(rs) + " ends early: its header gives " + std::to_string(declared) +
                     " frames, " + std::to_string(framesread) + " were found and converted.\n");
    // A stream's header promised the length that the source's header gave;
    // a source that ends earlier leaves it promising more.
    if (promised && databytes != unknownframes && framesread < wi.frames)
        warn(rs, "Warning: the source ended before the length its header gives; the header of " + rs.dstfile +
                     " gives more samples than it holds.\n");
    streams.out = nullptr;  // finishoutput closes it
    if (Status st = finishoutput(out, layout); !st) return withfile(st.error(), rs.dstfile);
    created.keep(out.temp);
    // The output is complete and in place: what follows cannot fail the run.
    report.sfrq = wi.sfrq;
    report.dfrq = rs.dfrq;
    report.nch = wi.nch;
    report.in = wi.format();
    report.outbits = rs.dbps * 8;
    report.flac = flac;
    report.outfloat = rs.floatout;
    report.dither = rs.dither;
    report.peak = peak;
    report.clipped = !rs.twopass && !rs.floatout && peak > 1.0;
    if (report.clipped && !rs.quiet)
        std::fprintf(rs.console, "clipping detected : %gdB\n", 20 * std::log10(peak));
    return report;
}

}  // namespace varlo
