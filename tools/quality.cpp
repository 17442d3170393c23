// Test tones and their measurement, for comparing converters by hand or in
// scripts.  Reads and writes plain PCM WAV files with its own code.
//
//   quality tone OUT.wav RATE FREQ DB SECONDS   24-bit mono tone, triangular dither
//   quality thdn FILE FREQ                      THD+N, 20 Hz - 20 kHz, dB
//   quality spur FILE LO HI                     strongest component in LO..HI Hz, dBFS
//   quality level FILE FREQ                     level of a tone, dBFS
//   quality lag SRC OUT FREQ                    timing and length of a conversion
//
// Measurements use channel 0, leave out the first and last half second
// (the fades), and take the longest power-of-two stretch that remains.
//
// lag compares OUT, a conversion of the tone SRC of frequency FREQ, with
// SRC, over the times both cover less their first and last half second.  It
// prints one line of three figures, "LAG FRAMES IDEAL": how far OUT lags SRC
// in output frames ("%.6f"; negative when it is early), which is only known
// up to whole periods of the tone and is given within half a period either
// way (a tone of 1 kHz or lower is unambiguous for lags of a few frames);
// OUT's length in frames; and the length of an exact conversion of SRC's N
// frames, round(N * out rate / source rate), halves rounded up.  For example
// "0.680999 44102 44100".
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "measure.h"

namespace {

struct Wav {
    int rate = 0, nch = 0, bits = 0;
    std::vector<double> x;  // channel 0, full scale 1.0
};

uint32_t le(const unsigned char* p, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

bool readwav(const char* path, Wav& w) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    std::vector<unsigned char> b;
    unsigned char buf[65536];
    for (size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;) b.insert(b.end(), buf, buf + got);
    std::fclose(f);
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
        return false;
    size_t at = 12;
    while (at + 8 <= b.size()) {
        const uint32_t len = le(&b[at + 4], 4);
        const unsigned char* body = &b[at + 8];
        if (std::memcmp(&b[at], "fmt ", 4) == 0 && len >= 16) {
            w.nch = int(le(body + 2, 2));
            w.rate = int(le(body + 4, 4));
            w.bits = int(le(body + 14, 2));
        } else if (std::memcmp(&b[at], "data", 4) == 0) {
            if (w.nch < 1 || (w.bits != 16 && w.bits != 24 && w.bits != 32)) return false;
            const size_t bps = size_t(w.bits) / 8, frame = bps * size_t(w.nch);
            const size_t avail = std::min<size_t>(len, b.size() - at - 8);
            const double fs = std::ldexp(1.0, w.bits - 1) - (w.bits == 32 ? 0 : 1);
            for (size_t i = 0; i + frame <= avail; i += frame) {
                const uint32_t u = le(body + i, int(bps)) << (32 - w.bits);
                w.x.push_back(double(int32_t(u) >> (32 - w.bits)) / fs);
            }
            return true;
        }
        at += 8 + len + (len & 1);
    }
    return false;
}

bool writetone(const char* path, int rate, double freq, double db, double seconds) {
    const std::vector<int> w = measure::tone(freq, db, rate, seconds, 24, 0.2, true);
    std::vector<unsigned char> out;
    auto put = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    const uint32_t datalen = uint32_t(w.size() * 3);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    put(36 + datalen, 4);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put(16, 4);
    put(1, 2);
    put(1, 2);
    put(uint32_t(rate), 4);
    put(uint32_t(rate * 3), 4);
    put(3, 2);
    put(24, 2);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put(datalen, 4);
    for (int v : w) put(uint32_t(v), 3);
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    return std::fclose(f) == 0 && ok;
}

int usage() {
    std::fprintf(stderr,
                 "usage: quality tone OUT.wav RATE FREQ DB SECONDS\n"
                 "       quality thdn FILE FREQ\n"
                 "       quality spur FILE LO HI\n"
                 "       quality level FILE FREQ\n"
                 "       quality lag SRC OUT FREQ\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string cmd = argv[1];
    if (cmd == "tone") {
        if (argc != 7) return usage();
        if (!writetone(argv[2], std::atoi(argv[3]), std::atof(argv[4]), std::atof(argv[5]), std::atof(argv[6]))) {
            std::fprintf(stderr, "quality: cannot write %s\n", argv[2]);
            return 1;
        }
        return 0;
    }
    if (cmd == "lag") {
        if (argc != 5) return usage();
        auto load = [](const char* path, Wav& w) {
            if (readwav(path, w) && w.rate > 0) return true;
            std::fprintf(stderr, "quality: cannot read %s as 16-, 24- or 32-bit PCM\n", path);
            return false;
        };
        Wav src, out;
        if (!load(argv[2], src) || !load(argv[3], out)) return 1;
        const double t1 = std::min(double(src.x.size()) / src.rate, double(out.x.size()) / out.rate) - 0.5;
        if (t1 - 0.5 < 0.1) {
            std::fprintf(stderr, "quality: %s and %s must both last longer than 1.1 s\n", argv[2], argv[3]);
            return 1;
        }
        const double lag = measure::lag(src.x, src.rate, out.x, out.rate, std::atof(argv[4]), 0.5, t1);
        const uint64_t n = src.x.size(), in = uint64_t(src.rate), to = uint64_t(out.rate);
        const auto ideal = static_cast<unsigned long long>((2 * n * to + in) / (2 * in));
        std::printf("%.6f %zu %llu\n", lag, out.x.size(), ideal);
        return 0;
    }
    Wav w;
    if (!readwav(argv[2], w)) {
        std::fprintf(stderr, "quality: cannot read %s as 16-, 24- or 32-bit PCM\n", argv[2]);
        return 1;
    }
    const size_t skip = size_t(w.rate) / 2;
    if (w.x.size() < 2 * skip + 1024) {
        std::fprintf(stderr, "quality: %s is too short\n", argv[2]);
        return 1;
    }
    size_t n = 1024;
    while (2 * n <= w.x.size() - 2 * skip) n *= 2;
    if (cmd == "thdn" && argc == 4) {
        std::printf("%.2f\n", measure::thdn(w.x, skip, n, std::atof(argv[3]), w.rate));
    } else if (cmd == "spur" && argc == 5) {
        double at = 0.0;
        const double db = measure::strongestdb(w.x, skip, n, w.rate, std::atof(argv[3]), std::atof(argv[4]), &at);
        std::printf("%.1f at %.0f Hz\n", db, at);
    } else if (cmd == "level" && argc == 4) {
        std::printf("%.4f\n", 20 * std::log10(measure::amplitude(w.x, skip, skip + n, std::atof(argv[3]), w.rate)));
    } else {
        return usage();
    }
    return 0;
}
