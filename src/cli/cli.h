// Command line, run settings, the conversion driver and console reporting.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "convert/convert.h"
#include "dither/dither.h"
#include "resample/resample.h"
#include "io/wav.h"
#include "job/job.h"

namespace varlo {

// The project's home, printed as the first line of the usage text.  Kept in
// one place until a public home exists.
inline constexpr const char* homeaddress = "https://varlo.example.org/";

// The program's version, set once in the build.
#ifndef VARLO_VERSION
#error "VARLO_VERSION is set by the build"
#endif
inline constexpr const char* versionnumber = VARLO_VERSION;

// Status of every reported fatal error.  The process passes -1 to exit; a
// POSIX shell sees it as 255.
inline constexpr int failstatus = -1;

// Settings of one run: the file job's, filled from the command line and
// completed from the source header by fillsettings(), and what the
// command line shows or answers.
struct RunSettings : FileSettings {
    int quiet = 0;          // nothing on standard output but the usage text
    // Where the banner, summary and progress go: standard error when the
    // destination is standard output.
    std::FILE* console = stdout;
    // What the command line asks for: a conversion, or only the usage text
    // (-h, --help) or the version (--version) on standard output, or what
    // the reader finds in srcfile (--info).
    enum class Ask { convert, help, version, info, batch } ask = Ask::convert;
    // --manifest: the file a JSON line per source is appended to.
    std::optional<std::string> manifest;
    // A collection (--output-dir): the folder the destinations go to, the
    // sources, the files converted at once (0: the usable cores), and what
    // becomes of a destination that exists.
    std::optional<std::string> outputdir;
    std::vector<std::string> sources;
    int jobs = 0;
    bool overwrite = false;
    bool skipexisting = false;
};

// Most files --jobs converts at once.
inline constexpr int maxjobs = 1024;

// Most threads --threads takes.
inline constexpr int maxthreads = 1024;


// The only places where the process ends early, called from main alone
// (and the signal handlers).  fatal reports a condition on standard error
// and ends the process with failstatus.
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void endprocess(int status);
// Reports a failure after which nothing can be trusted (a broken internal
// invariant) and terminates the process abnormally: the held files are
// removed, nothing else is released, the output header is not patched.
[[noreturn]] void abortprocess(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Ends the process for an error: its text on standard error (clitext), then
// an abnormal end for a broken invariant, failstatus otherwise; the usage
// error shows the usage text instead.
// When the error names its file, a second line names it and says what was
// found or the system's reason: "varlo: in.wav: No such file or directory".
[[noreturn]] void endwith(const Error& e);
// The message of an error as the command line prints it: the numbered
// faults in their own words ("unknown error 4", "fwrite error(3)."), every
// other error in its text.
std::string clitext(const Error& e);
// The second line alone, as endwith prints it (nothing when e says no more
// than its text).
std::string fileline(const Error& e, const std::string& file);

// ---- Signals (signals.cpp) --------------------------------------------------------
// Files held by the run are removed when the process ends early: through
// endwith, fatal, endprocess or abortprocess, by an uncaught exception, and
// on every signal whose default action ends the process, after which the
// process dies of the signal.  SIGXFSZ alone is ignored, so that a write
// past the file size limit fails as a write error.  catchsignals installs
// the handlers.
void catchsignals();
// Removes every held file; safe inside a signal handler.
void removeheld();
// The guard of the run's files: each is held by the signal handlers from
// its creation until it is released, and once the output takes its name
// the caught signals are blocked for the rest of the process (the run has
// succeeded, and a signal may not turn that into a failure; one that
// arrives then is discarded at the exit).
FileGuard& signalguard();
// A collection's signals: from startbatchsignals, called before any job's
// thread starts, to stopbatchsignals, the caught signals are taken by a
// thread of their own.  The first SIGINT, SIGTERM or SIGHUP only marks the
// run interrupted (batchinterrupted gives the signal; no new file starts,
// and the jobs in flight cancel themselves); a second one, or any other
// signal that ends the process, removes every file the jobs hold and ends
// the process by it at once.  batchguard makes the guard of one job: its
// files are held in one list, and a signal waits for a rename in progress.
void startbatchsignals();
void stopbatchsignals();
int batchinterrupted();
std::unique_ptr<FileGuard> batchguard();
// Ends the process by sig once the run is over: what is still held is
// removed, the streams flushed.
[[noreturn]] void endbysignal(int sig);

// Parses argv (argc entries) into a RunSettings record and prints the banner
// (unless --quiet).  An option that is refused is an Errc::option error,
// printed before the banner; wrong positional arguments are Errc::usage,
// after it.  -h, --help and --version end the parse where they stand, with
// no banner and no file names needed: the record then only says what was
// asked (options before them are still checked).  --info FILE does the
// same with the file it names.
Result<RunSettings> parseoptions(int argc, char** argv);
void showusage();
// Answers -h/--help (the usage text) or --version ("varlo X.Y.Z") on standard
// output; the exit status: 0, or failstatus with a message on standard error
// when standard output could not take the text.
int answer(RunSettings::Ask ask);

// What the reader finds in a source (--info): the text shown, or the
// refusal.  Opens nothing for writing.
Result<std::string> describefile(const std::string& name);
// Writes text on standard output; the exit status as answer() gives it.
int show(const std::string& text);

// Progress line on standard output, one per run.
struct ProgressState {
    std::time_t starttime = 0;
    int lastsec = 0;
    int lastpercent = -1;
    int quiet = 0;                     // show nothing
    std::FILE* out = stdout;           // where the line goes
    std::time_t (*clock)() = nullptr;  // calendar seconds; null: std::time
    int clearwidth = 0;                // width of the audio-time text on the line
};

void progressstart(ProgressState& p);
// fraction: part of the current pass done, 0.0 to 1.0.
void progressshow(ProgressState& p, double fraction);
// For a source of unknown length, whose fraction cannot be known: the
// seconds of audio done, " 12.5 sec of audio processed", redrawn in place.
void progressshowtime(ProgressState& p, double seconds);
// The sink through which the converters drive p.
ProgressSink progresssink(ProgressState& p);

// What a run did: the question it answered instead of converting, or what
// the conversion was and did.
struct RunReport : FileReport {
    RunSettings::Ask answered = RunSettings::Ask::convert;
    std::string infotext;   // what --info shows
    // A collection: its exit status (0 when every source was converted or
    // skipped, 1 when any failed), or the signal that interrupted it, by
    // which the process is to end.
    int status = 0;
    int endsignal = 0;
};
// Converts a collection (--output-dir): a refusal before anything starts
// is an error; after that, what became of each file is in the lines, the
// manifest and the summary, and the report says the status.
Result<RunReport> runbatch(const RunSettings& rs);
// Runs one whole conversion (or answers -h, --help or --version by saying
// so): the file job with the console's banner, summary, pass messages,
// progress line, warnings and clipping report, and the signal handlers'
// guard; what happened, or the error and its file.  Ends nothing: main
// does.
Result<RunReport> runconversion(int argc, char** argv);

}  // namespace varlo
