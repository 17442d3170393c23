// Command line, run settings, the conversion driver and console reporting.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace varlo {

// The project's home, printed as the first line of the usage text.  Kept in
// one place until a public home exists.
inline constexpr const char* homeaddress = "https://varlo.example.org/";

// Status of every reported fatal error.  The process passes -1 to exit; a
// POSIX shell sees it as 255.
inline constexpr int failstatus = -1;

// Settings of one run, filled from the command line and completed from the
// source header by fillsettings().
struct RunSettings {
    int dfrq = -1;          // target rate in Hz; -1: same as the source
    double att = 0.0;       // attenuation in dB (negative amplifies)
    int dbps = -1;          // output bytes per sample 1..3; -1: from the input
    std::optional<std::string> tmpname;  // named temporary file, or anonymous
    int twopass = 0;
    int normalize = 0;
    int dither = 0;         // 0..4; -1: choose from the word lengths
    int pdf = 0;            // 0 rectangular, 1 triangular, 2 Gaussian
    double amp = 0.18;      // dither amplitude in output steps
    std::string srcfile;
    std::string dstfile;
};

// Process-wide settings, written only while the command line is parsed.
extern int quiet;
extern double stopbanddb;    // dB, stop-band attenuation of every filter
extern double transitionhz;  // Hz, widest transition band of the FFT filter
extern int fftsize;          // base length of the FFT-stage filter

// Puts the process-wide settings back to their defaults (tests parse many
// command lines in one process).
void resetsettings();

extern const char* const dithernames[5];
extern const char* const pdfnames[3];
extern const double pdfamps[3];

// Reports a fatal condition on standard error and ends the process with
// failstatus.  The only place where a reported error ends the process.
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void endprocess(int status);
// Reports a failure after which nothing can be trusted (a short write in the
// middle of a conversion, a broken internal invariant) and terminates the
// process abnormally: nothing is released, the output header is not patched.
[[noreturn]] void abortprocess(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "Assertion failed: (expr), function fn, file varlo, line n." and abort.
[[noreturn]] void assertfail(const char* expr, const char* function, int line);

// Parses argv (argc entries) into a RunSettings record and the process-wide
// settings, prints the banner, and ends the process on any error.
RunSettings parseoptions(int argc, char** argv);
void showusage();

// Fills in the open settings once the source header is known, in the order
// word length, target rate, dither type.
void fillsettings(RunSettings& rs, int sfrq, int bps);

// Linear gain of an attenuation in dB: 10^(-att/20).
double attgain(double att);

// Progress line on standard output.  One instance per process.
struct ProgressState {
    std::time_t starttime = 0;
    int lastsec = 0;
    int lastpercent = -1;
    std::time_t (*clock)() = nullptr;  // calendar seconds; null: std::time
};
extern ProgressState progress;

void progressstart();
// fraction: part of the current pass done, 0.0 to 1.0.
void progressshow(double fraction);

// Runs one whole conversion; returns the exit status of a complete run (0).
int runconversion(int argc, char** argv);

}  // namespace varlo
