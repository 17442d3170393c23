// One conversion from opening the files to patching the output header.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/rounding.h"
#include "cli/cli.h"
#include "dither/dither.h"
#include "resample/resample.h"
#include "wav/wav.h"

namespace varlo {

namespace {

// True when the two names lead to one file: the same device and inode when
// both exist (so hard links, symbolic links and ./ spellings are caught),
// otherwise the same normalised path.
bool samefile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    const bool ea = ::stat(a.c_str(), &sa) == 0;
    const bool eb = ::stat(b.c_str(), &sb) == 0;
    if (ea && eb) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (ea != eb) return false;
    std::error_code ec1, ec2;
    auto pa = std::filesystem::weakly_canonical(a, ec1);
    auto pb = std::filesystem::weakly_canonical(b, ec2);
    return !ec1 && !ec2 && pa == pb;
}

bool sameasopen(std::FILE* fp, const std::string& name) {
    struct stat so, sn;
    if (::fstat(fileno(fp), &so) != 0 || ::stat(name.c_str(), &sn) != 0) return false;
    return so.st_dev == sn.st_dev && so.st_ino == sn.st_ino;
}

// Never write over the source, and never let the temporary file and the
// destination be one file: refused before anything is opened for writing.
void checkdistinct(const RunSettings& rs, std::FILE* fpi) {
    if (sameasopen(fpi, rs.dstfile))
        fatal("Error: the destination %s is the source file; refusing to overwrite it.\n",
              rs.dstfile.c_str());
    if (rs.twopass && rs.tmpname) {
        if (sameasopen(fpi, *rs.tmpname))
            fatal("Error: the temporary file %s is the source file; refusing to overwrite it.\n",
                  rs.tmpname->c_str());
        if (samefile(*rs.tmpname, rs.dstfile))
            fatal("Error: the temporary file %s is the destination file.\n", rs.tmpname->c_str());
    }
}

void printsummary(const RunSettings& rs, const WavInfo& wi) {
    if (rs.quiet) return;
    std::printf("frequency : %d -> %d\n", wi.sfrq, rs.dfrq);
    std::printf("attenuation : %gdB\n", rs.att);
    std::printf("bits per sample : %d -> %d\n", wi.bps * 8, rs.dbps * 8);
    std::printf("nchannels : %d\n", wi.nch);
    std::printf("length : %d bytes, %g secs\n", int32_t(wi.datalen),
                double(wi.datalen) / wi.bps / wi.nch / wi.sfrq);
    if (rs.dither == 0)
        std::printf("dither type : none\n");
    else
        std::printf("dither type : %s, %s p.d.f, amp = %g\n", dithernames[rs.dither],
                    pdfnames[rs.pdf], rs.amp);
    std::printf("\n");
}

// Pass 2 of two-pass mode: requantises the temporary floats with the
// multiplier derived from the measured peak.
void secondpass(std::FILE* tmp, std::FILE* fpo, const RunSettings& rs, int nch, float multiplier,
                DitherState& quant, ProgressState& progress) {
    const OutRange& range = outranges[rs.dbps];
    double acc = 0.0;  // the quantiser's clipping measure, not used here
    quant.noisepos = 0;
    progressstart(progress);

    if (std::fseek(tmp, 0, SEEK_END) != 0) fatal("Error: cannot read the temporary file.\n");
    const long tmplen = std::ftell(tmp);
    const uint64_t samples = tmplen > 0 ? uint64_t(tmplen) / 4u : 0u;
    std::rewind(tmp);

    constexpr size_t block = 8192;
    std::vector<unsigned char> inbuf(block * 4), outbuf(block * size_t(rs.dbps));
    uint64_t done = 0;
    int ch = 0;
    for (;;) {
        const size_t got = std::fread(inbuf.data(), 4, block, tmp);
        if (got == 0) break;
        for (size_t i = 0; i < got; ++i) {
            const float p = gettemp(&inbuf[i * 4]) * multiplier;
            ++done;
            int s;
            if (rs.dither) {
                s = quantize(quant, double(p), acc, rs.dither, ch);
            } else {
                // Clipped to the range without being recorded: a negative
                // attenuation, or the 24-bit peak that the single-precision
                // product can put one step above full scale, must not wrap.
                s = std::clamp(roundsample(p), range.lo, range.hi);
            }
            packsample(s, rs.dbps, &outbuf[i * size_t(rs.dbps)]);
            if (++ch == nch) ch = 0;
            if ((done & 0x3ffff) == 0) progressshow(progress, double(done) / double(samples));
        }
        if (std::fwrite(outbuf.data(), size_t(rs.dbps), got, fpo) != got)
            fatal("Error: cannot write the output file.\n");
        if (got < block) break;
    }
    progressshow(progress, 1.0);
    if (!rs.quiet) std::printf("\n");
}

}  // namespace

int runconversion(int argc, char** argv) {
    Result<RunSettings> parsed = parseoptions(argc, argv);
    if (!parsed) endwith(parsed.error());
    RunSettings& rs = parsed.value();

    std::FILE* fpi = std::fopen(rs.srcfile.c_str(), "rb");
    if (!fpi) fatal("cannot open input file.\n");
    const Result<WavInfo> header = readheader(fpi);
    if (!header) endwith(header.error());
    const WavInfo wi = header.value();
    fillsettings(rs, wi.sfrq, wi.bps);
    // "--rate abc" reads as 0; no converter can make sense of a rate that is
    // not positive.
    if (rs.dfrq <= 0)
        fatal("Error: the target sampling rate must be a positive number of Hz, not %d.\n", rs.dfrq);
    checkdistinct(rs, fpi);
    printsummary(rs, wi);
    // The converter would refuse an unsupported ratio itself, but only after
    // the destination had been created; an existing file of that name must
    // not be lost to a conversion that cannot run.  Planning allocates nothing.
    if (wi.sfrq != rs.dfrq) {
        const Result<RatePlan> plan = planconversion(wi.sfrq, rs.dfrq, rs.profile);
        if (!plan) endwith(plan.error());
    }

    const uint32_t frames = wi.datalen / uint32_t(wi.bps) / uint32_t(wi.nch);
    std::FILE* tmp = nullptr;
    if (rs.twopass) {
        tmp = rs.tmpname ? std::fopen(rs.tmpname->c_str(), "w+b") : std::tmpfile();
        if (!tmp) fatal("cannot open temporary file.\n");
    }
    std::FILE* fpo = std::fopen(rs.dstfile.c_str(), "wb");
    if (!fpo) fatal("cannot open output file.\n");
    writeheader(fpo, wi.nch, rs.dfrq, rs.dbps);

    const OutRange& range = outranges[rs.dbps];
    DitherState quant;
    int headroom = 0;
    if (rs.dither) {
        headroom = dithersetup(quant, rs.dfrq, wi.nch, range.lo, range.hi, rs.dither, rs.pdf, rs.amp);
        if (quant.fellback) std::fputs(shapingwarning(rs.dfrq).c_str(), stderr);
    }
    ProgressState progress;
    progress.quiet = rs.quiet;
    ConvertContext cx;
    cx.profile = rs.profile;
    cx.quant = &quant;
    cx.progress = progresssink(progress);

    // One converter for the whole data chunk, chosen by the rates.
    auto convert = [&](std::FILE* out, int obps, double gain, int twopass) {
        const int nch = wi.nch, bps = wi.bps, sfrq = wi.sfrq, dfrq = rs.dfrq, dither = rs.dither;
        Result<double> r =
            sfrq < dfrq   ? upsample(fpi, out, nch, bps, obps, sfrq, dfrq, gain, frames, twopass, dither, cx)
            : sfrq > dfrq ? downsample(fpi, out, nch, bps, obps, sfrq, dfrq, gain, frames, twopass, dither, cx)
                          : samerate(fpi, out, nch, bps, obps, gain, frames, twopass, dither, cx);
        if (!r) endwith(r.error());
        return r.value();
    };

    double peak = 0.0;
    if (!rs.twopass) {
        peak = convert(fpo, rs.dbps, attgain(rs.att), 0);
        if (!rs.quiet) std::printf("\n");
    } else {
        if (!rs.quiet) std::printf("Pass 1\n");
        const double gain1 = rs.normalize ? 1.0 : attgain(rs.att);
        peak = convert(tmp, 4, gain1, 1);
        if (std::fflush(tmp) != 0 || std::ferror(tmp)) fatal("Error: cannot write the temporary file.\n");
        if (!rs.quiet) std::printf("\npeak : %gdB\n", 20 * std::log10(peak));

        double divisor;
        if (rs.normalize)
            divisor = peak * std::pow(10.0, rs.att / 20.0);
        else
            divisor = attgain(rs.att) > peak ? 1.0 : peak * std::pow(10.0, rs.att / 20.0);
        // A silent input has peak 0: leave it silent rather than multiply by
        // infinity.
        if (!(divisor > 0.0)) divisor = 1.0;
        if (!rs.quiet) std::printf("\nPass 2\n");

        const double fs = range.fs;
        const float multiplier = rs.dither ? float((fs - headroom) * (1.0 / divisor))
                                           : float((1.0 / divisor) * fs);
        secondpass(tmp, fpo, rs, wi.nch, multiplier, quant, progress);

        std::fclose(tmp);
        if (rs.tmpname && std::remove(rs.tmpname->c_str()) != 0)
            std::fprintf(stderr, "Failed to remove %s\n", rs.tmpname->c_str());
    }

    if (rs.dither) ditherfree(quant);
    if (!rs.twopass && peak > 1.0 && !rs.quiet)
        std::printf("clipping detected : %gdB\n", 20 * std::log10(peak));
    if (Status st = patchheader(fpo); !st) endwith(st.error());
    if (std::fclose(fpo) != 0) fatal("Error: cannot write the output file.\n");
    std::fclose(fpi);
    return 0;
}

}  // namespace varlo
