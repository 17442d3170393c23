// One run of the command line: the question answered, or the file job with
// the console's lines and the signal handlers' guard.
#include <cerrno>
#include <cmath>
#include <memory>
#include <cstdio>
#include <string>
#include <utility>

#include "cli/cli.h"
#include "dither/dither.h"
#include "job/batch.h"

namespace varlo {

namespace {

// What the console shows of a file job: the summary, the pass messages and
// the progress line on rs.console unless --quiet, the warnings on standard
// error.
struct Console final : JobHooks {
    const RunSettings& rs;
    ProgressState line;  // the progress line

    explicit Console(const RunSettings& rs) : rs(rs) {
        line.quiet = rs.quiet;
        line.out = rs.console;
    }
    void warn(const std::string& text) override { std::fputs(text.c_str(), stderr); }
    void summary(const FileSettings& s, const WavInfo& wi) override {
        if (rs.quiet) return;
        std::FILE* out = rs.console;
        std::fprintf(out, "frequency : %d -> %d\n", wi.sfrq, s.dfrq);
        std::fprintf(out, "attenuation : %gdB\n", s.att);
        std::fprintf(out, "bits per sample : %d%s -> %d%s\n", wi.bps * 8, wi.isfloat ? " (float)" : "", s.dbps * 8,
                     s.floatout ? " (float)" : "");
        std::fprintf(out, "nchannels : %d\n", wi.nch);
        // A length field of all ones is what a writer puts when it does not
        // know the length (a stream); anything else is a count of bytes.  A
        // regular file gives the length such a field does not: the whole
        // frames it holds.
        const uint64_t bytes = wi.lengthknown ? wi.datalen : wi.frames * uint64_t(wi.bps) * uint64_t(wi.nch);
        if (!wi.lengthknown && !wi.sized)
            std::fprintf(out, "length : unknown\n");
        else
            std::fprintf(out, "length : %llu bytes, %g secs\n", static_cast<unsigned long long>(bytes),
                         double(bytes) / wi.bps / wi.nch / wi.sfrq);
        if (s.dither == 0)
            std::fprintf(out, "dither type : none\n");
        else
            std::fprintf(out, "dither type : %s, %s p.d.f, amp = %g\n", dithernames[s.dither], pdfnames[s.pdf],
                         s.amp);
        std::fprintf(out, "\n");
    }
    void passstart(int pass, int passes) override {
        if (rs.quiet || passes == 1) return;
        std::fprintf(rs.console, pass == 1 ? "Pass 1\n" : "\nPass 2\n");
    }
    void passend(int pass, int passes, double peak) override {
        if (rs.quiet) return;
        if (pass == 1 && passes == 2)
            std::fprintf(rs.console, "\npeak : %gdB\n", 20 * std::log10(peak));
        else
            std::fputc('\n', rs.console);
    }
    void progressstart() override { varlo::progressstart(line); }
    void progress(double fraction, uint64_t, uint64_t) override { progressshow(line, fraction); }
    void progresstime(double seconds, uint64_t) override { progressshowtime(line, seconds); }
};

}  // namespace

Result<RunReport> runconversion(int argc, char** argv) {
    Result<RunSettings> parsed = parseoptions(argc, argv);
    if (!parsed) return parsed.error();
    if (parsed->ask == RunSettings::Ask::batch) return runbatch(parsed.value());
    RunReport report;
    report.answered = parsed->ask;
    if (parsed->ask != RunSettings::Ask::convert) {
        if (parsed->ask == RunSettings::Ask::info) {
            Result<std::string> text = describefile(parsed->srcfile);
            if (!text) return text.error();
            report.infotext = std::move(text.value());
        }
        return report;
    }
    const RunSettings& rs = parsed.value();
    // The manifest is opened first: a run whose record cannot be kept does
    // not start.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> manifest(nullptr, std::fclose);
    if (rs.manifest) {
        manifest.reset(std::fopen(rs.manifest->c_str(), "ae"));
        if (!manifest)
            return witherrno(withfile(makeerror(Errc::write, "cannot open the manifest file.\n"), *rs.manifest), errno);
    }
    Console console(rs);
    Result<FileReport> done = runfile(rs, console, &signalguard());
    if (manifest) {
        ManifestEntry entry{rs.srcfile, rs.dstfile, done ? "converted" : "failed", "", &rs, nullptr, nullptr, nullptr};
        if (!done)
            entry.message = oneline(done.error());
        else
            entry.report = &done.value();
        const std::string line = (done ? measuredmanifestline(entry) : manifestline(entry)) + "\n";
        std::fputs(line.c_str(), manifest.get());
        if (std::fclose(manifest.release()) != 0 && done)
            return witherrno(withfile(makeerror(Errc::write, "cannot write the manifest file.\n"), *rs.manifest), errno);
    }
    if (!done) return done.error();
    static_cast<FileReport&>(report) = std::move(done.value());
    if (report.clipped && !rs.quiet)
        std::fprintf(rs.console, "clipping detected : %gdB\n", 20 * std::log10(report.peak));
    return report;
}

}  // namespace varlo
