// Helpers shared by the tests: temporary directories, running the program,
// building WAV files byte by byte, emulated single-precision rounding.
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "convert/convert.h"

namespace testutil {

using Bytes = std::vector<unsigned char>;

// A fresh directory below the system's temporary directory, removed with the
// object.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    std::string file(const std::string& name) const { return path + "/" + name; }
};

struct RunResult {
    int status = -1;  // exit status, or -1 when the process did not exit normally
    std::string out, err;
};

// Runs the varlo binary with the given arguments (each passed as one word).
RunResult runvarlo(const std::vector<std::string>& args, const std::string& extraenv = "");
// Runs a shell command line.
RunResult runshell(const std::string& command);
bool havecommand(const std::string& name);

void writefile(const std::string& path, const Bytes& data);
Bytes readfile(const std::string& path);

void putle(Bytes& b, uint64_t v, int n);
// A canonical 44-byte-header PCM WAV file around the given data.
Bytes makewav(int nch, int rate, int bits, const Bytes& data);
// Samples (one per channel word) coded as bits-wide little-endian PCM words
// (8-bit offset binary).
Bytes pcmwords(const std::vector<int32_t>& words, int bits);
std::vector<int32_t> parsewords(const Bytes& data, int bits);

// x rounded to single precision, round-half-even, computed with integer
// arithmetic on the double's bits (no float conversion involved).  Normal
// range only, which is all the tests need.
double emulround(double x);

// Plain recursive radix-2 DFT in double, in place: X[r] = sum x[k]
// e^{sign 2 pi i kr/N}.  The size must be a power of two.
void radix2(std::vector<std::complex<double>>& x, int sign);

// A conversion job from the words of in (at most frames frames) to bytes in
// memory: out holds what it wrote, report or error what it said.
struct JobRun {
    bool ok = false;
    varlo::JobReport report;
    varlo::Error error;
    Bytes out;
};
JobRun jobon(const Bytes& in, const varlo::JobSettings& s, uint64_t frames);

}  // namespace testutil
