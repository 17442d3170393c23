// Command line, run settings, the conversion driver and console reporting.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "convert/convert.h"
#include "dither/dither.h"
#include "resample/resample.h"
#include "io/wav.h"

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

// Settings of one run, filled from the command line and completed from the
// source header by fillsettings().
struct RunSettings {
    int dfrq = -1;          // target rate in Hz; -1: same as the source
    double att = 0.0;       // attenuation in dB (negative amplifies)
    int dbps = -1;          // output bytes per sample: 1..4, or 4 and 8 for float; -1: from the input
    bool floatout = false;  // IEEE floating-point output (--bits 32f, 64f)
    // The destination's format: from its name (.flac in any case is FLAC,
    // everything else and "-" WAV) unless --format says.
    enum class Format { fromname, wav, flac } format = Format::fromname;
    int flaclevel = -1;     // FLAC compression level 0..8; -1: 5
    std::optional<std::string> tmpname;  // named temporary file, or anonymous
    int twopass = 0;
    int normalize = 0;
    int dither = 0;         // 0..4; -1: choose from the word lengths
    int pdf = 0;            // 0 rectangular, 1 triangular, 2 Gaussian
    double amp = defaultamp;  // dither amplitude in output steps
    std::string srcfile;
    std::string dstfile;
    int quiet = 0;          // nothing on standard output but the usage text
    // Where the banner, summary and progress go: standard error when the
    // destination is standard output.
    std::FILE* console = stdout;
    Profile profile = standardprofile;  // the filters' quality
    int threads = 0;        // threads of a rate conversion; 0: the default (choosethreads)
    // What the command line asks for: a conversion, or only the usage text
    // (-h, --help) or the version (--version) on standard output, or what
    // the reader finds in srcfile (--info).
    enum class Ask { convert, help, version, info } ask = Ask::convert;
    // A run inside another program's process (the Python module) rather
    // than the program's own: it holds no file for the signal handlers and
    // blocks no signal, and its warnings go into warnings instead of onto
    // standard error.  A failed run removes what it created either way.
    bool embedded = false;
    std::vector<std::string>* warnings = nullptr;
};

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

// ---- The files of a run (files.cpp) ------------------------------------------------
// Files held by the run are removed when the process ends early: through
// endwith, fatal, endprocess or abortprocess, by an uncaught exception, and on
// SIGINT, SIGTERM, SIGHUP and SIGPIPE, after which the process dies of the
// signal.  catchsignals installs the handlers.
void catchsignals();
// Creates path for reading and writing with mode 0600 and holds it (unless
// hold is false), only when nothing at all has that name (no file, no link,
// not even a dangling one); null with errno on failure (EEXIST when
// something is there).
std::FILE* createheld(const std::string& path, bool hold = true);
// Blocks the caught signals for the rest of the process: once the output is
// in place the run has succeeded, and a signal may not turn that into a
// failure.  A signal that arrives after it is discarded at the exit.
void holdsignals();
// The file is the run's to keep (renamed into place) or removed already.
void releasefile(const std::string& path);
// Removes every held file; safe inside a signal handler.
void removeheld();

// The path a name resolves to: symbolic links followed one at a time, dot
// segments and trailing slashes taken away.  A name that does not exist yet
// resolves through its directory; a dangling symbolic link to its target's
// path.  err is the system's reason why the name cannot be a regular file
// (0 when it can): ENOTDIR or EISDIR for a trailing slash, ELOOP for a loop
// of links, ENOENT for a directory that is not there.
struct Resolved {
    std::string path;
    int err = 0;
};
Resolved resolve(const std::string& name);
std::string resolvepath(const std::string& name);

// Who a name is: the device and inode of the existing file it resolves to,
// and that path.
struct FileId {
    bool exists = false;
    unsigned long long dev = 0, ino = 0;
    std::string path;
};
FileId fileid(const std::string& name);
FileId fileid(std::FILE* fp);  // an open file (no path)
bool samefile(const FileId& a, const FileId& b);

// The destination.  A regular file (or a name that does not exist yet) is
// written to a new hidden file beside it (".varlo-XXXXXX"), held, and
// renamed over it by finishoutput, with the old file's permission bits
// (less set-user-ID, set-group-ID and sticky) and, where the run may give
// them, its owner and group; anything else (a device, a FIFO, the process's
// own streams) is written directly, and its header is patched only when it
// turns out to be a regular file written from its start.  A name that
// cannot be a regular file (a trailing slash, a loop of links) and a file
// that could not be replaced are refused before anything is created.
struct OutputFile {
    std::FILE* fp = nullptr;
    std::string target;  // the file it leads to
    std::string temp;    // the file written, when not written directly
    std::string warning;  // what the new file cannot keep of the old one, or empty
    bool patch = false;  // the header's sizes are patched at the end
    bool hold = true;    // temp is held for the signal handlers, and the signals are held once it is in place
    long long written = 0;  // bytes handed to the system for writing back so far
};
// Whether name can be opened as the destination, found without creating
// anything: what openoutput refuses before it creates its file.
Status checkoutput(const std::string& name);
// "-" is standard output.  hold: as OutputFile::hold.
Result<OutputFile> openoutput(const std::string& name, bool hold = true);
// While a conversion runs: hands what has been written so far to the
// system to write back to disk without waiting for it, so that the sync at
// the end has little left to do.  Only for a file that will be synced; any
// failure is left for finishoutput to find.
void writeahead(OutputFile& o);
// Patches the header (when it can be), flushes, syncs, closes and renames
// into place; from the rename on the caught signals are held (holdsignals)
// when o.hold says so.
Status finishoutput(OutputFile& o, const OutputLayout& layout);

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
// The destination is written as FLAC.
bool flacoutput(const RunSettings& rs);

// The name that stands for standard input as the source and standard output
// as the destination.
inline constexpr const char* stdioname = "-";

// Fills in the open settings once the source header is known, in the order
// word length, target rate, dither type.  Float input becomes 24-bit output
// unless a word length was asked for.
void fillsettings(RunSettings& rs, int sfrq, SampleFormat in);

// The output header of a run with nch channels can hold its byte rate and
// block align; an Errc::option error that says which does not fit.
Status checkoutputheader(const RunSettings& rs, int nch);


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
struct RunReport {
    RunSettings::Ask answered = RunSettings::Ask::convert;
    std::string infotext;   // what --info shows
    bool flac = false;      // the destination is FLAC
    bool outfloat = false;  // its samples are floating point
    int sfrq = 0, dfrq = 0, nch = 0;
    SampleFormat in;        // the source's words
    int outbits = 0;        // the destination's word length
    int dither = 0;         // the dither type used (the automatic choice made)
    uint64_t framesread = 0;
    uint64_t frameswritten = 0;
    // One pass: the largest ratio by which a value overshot the output's
    // range (above 1.0 when something was clipped, 0.0 when nothing was).
    // Two passes: the largest magnitude of the converted signal.
    double peak = 0.0;
    bool clipped = false;
};
// Runs one whole conversion (or answers -h, --help or --version by saying
// so): what happened, or the error and its file.  Ends nothing: main does.
Result<RunReport> runconversion(int argc, char** argv);
// The same for settings already parsed (rs.ask is convert).
Result<RunReport> runfile(RunSettings rs);

}  // namespace varlo
