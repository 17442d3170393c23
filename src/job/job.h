// The file job: one source file (WAV, RF64/BW64 or FLAC) converted into
// one destination (WAV/RF64 or FLAC) with its metadata carried, in one or
// two passes, written beside the destination and renamed into place.  It
// takes a typed settings record, prints nothing and ends nothing: what the
// caller shows comes through its hooks, and a failure is an Error that
// names its file, after which nothing the job made is left.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/samples.h"
#include "dither/dither.h"
#include "io/output.h"
#include "io/paths.h"
#include "io/wav.h"
#include "resample/resample.h"

namespace varlo {

// Settings of one file job, as the command line gives them; fillsettings()
// completes the open ones from the source.
struct FileSettings {
    int dfrq = -1;          // target rate in Hz; -1: same as the source
    double att = 0.0;       // attenuation in dB (negative amplifies)
    int dbps = -1;          // output bytes per sample: 1..4, or 4 and 8 for float; -1: from the input
    bool floatout = false;  // IEEE floating-point output (--bits 32f, 64f)
    // The destination's format: from its name (.flac in any case is FLAC,
    // everything else and "-" WAV) unless --format says.
    enum class Format { fromname, wav, flac } format = Format::fromname;
    int flaclevel = -1;     // FLAC compression level 0..8; -1: 5
    std::optional<std::string> tmpname;  // named temporary file, or anonymous
    // The anonymous temporary file in the destination's folder, on its
    // disk, rather than in the system's temporary folder.
    bool tmpbeside = false;
    int twopass = 0;
    int normalize = 0;
    int dither = 0;         // 0..4; -1: choose from the word lengths
    int pdf = 0;            // 0 rectangular, 1 triangular, 2 Gaussian
    double amp = defaultamp;  // dither amplitude in output steps
    std::string srcfile;    // "-": standard input
    std::string dstfile;    // "-": standard output
    Profile profile = standardprofile;  // the filters' quality
    Phase phase = Phase::linear;        // other than linear under a precise profile only
    // Threads of a rate conversion; 0: the command line's choice
    // (choosethreads, and the FLAC encoder on a thread of its own).
    int threads = 0;
    // Measure what is written (FileReport's samplepeak), at the cost of
    // reading every output sample once more.
    bool measure = false;
};

// Fills in the open settings once the source header is known, in the order
// word length, target rate, dither type.  Float input becomes 24-bit output
// unless a word length was asked for.
void fillsettings(FileSettings& s, int sfrq, SampleFormat in);

// The destination is written as FLAC.
bool flacoutput(const FileSettings& s);

// The output header of a run with nch channels can hold its byte rate and
// block align; an Errc::option error that says which does not fit.
Status checkoutputheader(const FileSettings& s, int nch);

// What a file job tells its caller while it runs, in the order the command
// line prints it.  Every hook does nothing unless overridden.
struct JobHooks {
    virtual ~JobHooks() = default;
    // A warning: whole lines, each ending in a newline.  The job goes on.
    virtual void warn(const std::string& text) { (void)text; }
    // The source is open and the settings complete (s as fillsettings left
    // it), before anything is created.
    virtual void summary(const FileSettings& s, const WavInfo& source) {
        (void)s;
        (void)source;
    }
    // Pass pass (from 1) of passes (1, or 2 in two-pass mode) begins.
    virtual void passstart(int pass, int passes) {
        (void)pass;
        (void)passes;
    }
    // It ended; peak is the largest magnitude pass 1 of 2 measured (0.0 for
    // the other passes).
    virtual void passend(int pass, int passes, double peak) {
        (void)pass;
        (void)passes;
        (void)peak;
    }
    // Within a pass: its start, then how far it is: the fraction done (0.0
    // to 1.0, 1.0 at its end), done of the total frames the pass goes
    // through (pass 1 the source's, pass 2 those pass 1 wrote); or, while
    // the source's length is not known (total 0), the seconds of audio done
    // and the frames they are.  Every few blocks, from the converting thread.
    virtual void progressstart() {}
    virtual void progress(double fraction, uint64_t done, uint64_t total) {
        (void)fraction;
        (void)done;
        (void)total;
    }
    virtual void progresstime(double seconds, uint64_t done) {
        (void)seconds;
        (void)done;
    }
    // Asked at least once every run of blocks, and every few thousand
    // samples of pass 2: true stops the job, which then fails with an
    // Errc::cancelled error as after any failure.
    virtual bool cancelled() { return false; }
};

// What a file job did.
struct FileReport {
    bool flac = false;      // the destination is FLAC
    bool flacsource = false;  // the source is
    bool outfloat = false;  // its samples are floating point
    int sfrq = 0, dfrq = 0, nch = 0;
    SampleFormat in;        // the source's words
    int sourcebits = 0;     // the source's own word length (a FLAC stream's, say 20)
    int outbits = 0;        // the destination's word length
    int dither = 0;         // the dither type used (the automatic choice made)
    uint64_t framesread = 0;
    uint64_t frameswritten = 0;
    // One pass: the largest ratio by which a value overshot the output's
    // range (above 1.0 when something was clipped, 0.0 when nothing was).
    // Two passes: the largest magnitude of the converted signal.
    double peak = 0.0;
    bool clipped = false;   // one pass of integer output overshot
    // The same measure as peak's in one pass, for what was written in
    // either mode: in two passes, of pass 2.
    double outpeak = 0.0;
    // The integer samples written that were clipped: in one pass or pass 2,
    // each value that lay beyond its word's range (dither and noise
    // shaping added) and was written at its limit.  0 for float output.
    uint64_t samplesclipped = 0;
    // With FileSettings::measure: the largest magnitude written (full scale
    // 1.0).
    double samplepeak = 0.0;
};

// Runs one whole file job.  guard holds the files it creates (null: none
// is held; a failure removes them all the same).  Errors keep the texts,
// details and numbers the command line prints, with the file they concern.
Result<FileReport> runfile(FileSettings s, JobHooks& hooks, FileGuard* guard);

}  // namespace varlo
