/*
 * Runs shell commands with their output captured, builds and decodes little-endian PCM data, and
 * supplies reference arithmetic and an in-memory conversion job for tests to compare against.
 * Command runs funnel through one shell helper, which redirects both output streams into files in
 * a temporary directory and reads them back before that directory is removed. WAV headers and PCM
 * words share one little-endian byte writer, and the word parser is its inverse. Conversion jobs
 * skip the shell and call the library directly on anonymous temporary files.
 */
#include "testutil.h"

#include "io/io.h"

#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testutil {

// mkdtemp() overwrites the X's in place, so tmpl holds the real name only after the call.
TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "varlotest.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

namespace {

// Inside single quotes the shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

RunResult runshell(const std::string& command) {
    TempDir td;
    const std::string out = td.file("out"), err = td.file("err");
    // The parentheses make the redirections cover the whole of a compound command, not just its
    // last part.
    const std::string full = "( " + command + " ) >" + quote(out) + " 2>" + quote(err) + " </dev/null";
    const int rc = std::system(full.c_str());
    RunResult r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// extraenv goes in unquoted so that the shell can read it as assignments ahead of exec, while each
// argument is quoted and stays one word.
RunResult runvarlo(const std::vector<std::string>& args, const std::string& extraenv) {
    std::string cmd = extraenv;
    cmd.append(" exec ");
    cmd.append(quote(VARLO_BINARY));
    for (const auto& a : args) {
        cmd.push_back(' ');
        cmd.append(quote(a));
    }
    return runshell(cmd);
}

bool havecommand(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

void writefile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes readfile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Low byte first: 0x1234 with n = 2 appends 34 12. n must not exceed 8, the width of v.
void putle(Bytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

Bytes makewav(int nch, int rate, int bits, const Bytes& data) {
    const int bps = bits / 8;
    Bytes b = {'R', 'I', 'F', 'F'};
    // 36 is what follows this field before the samples: 4 for WAVE, 24 for the fmt chunk and 8 for
    // the data chunk's header.
    putle(b, 36 + data.size(), 4);
    for (char c : std::string("WAVEfmt ")) b.push_back(static_cast<unsigned char>(c));
    putle(b, 16, 4);
    putle(b, 1, 2);
    putle(b, uint64_t(nch), 2);
    putle(b, uint64_t(rate), 4);
    putle(b, uint64_t(rate) * uint64_t(nch * bps), 4);
    putle(b, uint64_t(nch * bps), 2);
    putle(b, uint64_t(bits), 2);
    for (char c : std::string("data")) b.push_back(static_cast<unsigned char>(c));
    putle(b, data.size(), 4);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes pcmwords(const std::vector<int32_t>& words, int bits) {
    Bytes b;
    for (int32_t w : words) {
        if (bits == 8)
            b.push_back(static_cast<unsigned char>(w + 128));
        else
            putle(b, uint64_t(uint32_t(w)), bits / 8);
    }
    return b;
}

// Trailing bytes that don't fill a whole word are ignored.
std::vector<int32_t> parsewords(const Bytes& data, int bits) {
    std::vector<int32_t> w;
    const size_t bps = size_t(bits / 8);
    for (size_t i = 0; i + bps <= data.size(); i += bps) {
        if (bits == 8) {
            w.push_back(int32_t(data[i]) - 128);
            continue;
        }
        uint32_t u = 0;
        for (size_t j = 0; j < bps; ++j) u |= uint32_t(data[i + j]) << (8 * j);
        // Moving the word's top bit to bit 31 and shifting back extends the sign: at 24 bits, FE
        // FF FF becomes 0xFFFFFE00, then -2.
        const int shift = 32 - bits;
        w.push_back(int32_t(u << shift) >> shift);
    }
    return w;
}

double emulround(double x) {
    if (x == 0.0) return x;
    uint64_t u = std::bit_cast<uint64_t>(x);
    const uint64_t sign = u & 0x8000000000000000ull;
    u &= ~0x8000000000000000ull;
    // Keep 24 significant bits of the 53: drop 29, rounding half to even.
    const uint64_t dropped = u & ((1ull << 29) - 1);
    u >>= 29;
    const uint64_t half = 1ull << 28;
    // A tie goes up only if the kept part is odd: 1 + 2^-24 falls to 1, but 1 + 3 * 2^-24 rises to
    // 1 + 2^-22. A carry out of the mantissa correctly bumps the exponent.
    if (dropped > half || (dropped == half && (u & 1))) ++u;
    return std::bit_cast<double>((u << 29) | sign);
}

void radix2(std::vector<std::complex<double>>& x, int sign) {
    using cd = std::complex<double>;
    const double pi = 3.14159265358979323846;
    const size_t n = x.size();
    if (n == 1) return;
    std::vector<cd> even(n / 2), odd(n / 2);
    for (size_t i = 0; i < n / 2; ++i) even[i] = x[2 * i], odd[i] = x[2 * i + 1];
    radix2(even, sign);
    radix2(odd, sign);
    for (size_t k = 0; k < n / 2; ++k) {
        // The factor for k + n/2 is the negative of the one for k, so one product serves both
        // outputs.
        const cd t = std::polar(1.0, sign * 2 * pi * double(k) / double(n)) * odd[k];
        x[k] = even[k] + t;
        x[k + n / 2] = even[k] - t;
    }
}

JobRun jobon(const Bytes& in, const varlo::JobSettings& s, uint64_t frames) {
    std::FILE* fi = std::tmpfile();
    if (!in.empty()) std::fwrite(in.data(), 1, in.size(), fi);
    std::rewind(fi);
    std::FILE* fo = std::tmpfile();
    varlo::StreamSource source(fi, s.nch, s.sfrq, s.in, frames);
    varlo::StreamSink sink(fo);
    JobRun run;
    varlo::Result<varlo::JobReport> r = varlo::runjob(source, sink, s);
    run.ok = bool(r);
    if (r)
        run.report = r.value();
    else
        run.error = r.error();
    std::fflush(fo);
    // The position after the flush serves as the output's length, so it has to be taken before the
    // rewind. Output is collected even when the job failed.
    const long n = std::ftell(fo);
    run.out.resize(size_t(n > 0 ? n : 0));
    std::rewind(fo);
    if (n > 0 && std::fread(run.out.data(), 1, run.out.size(), fo) != run.out.size()) run.out.clear();
    std::fclose(fi);
    std::fclose(fo);
    return run;
}

}  // namespace testutil
