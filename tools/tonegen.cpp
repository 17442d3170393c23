// Writes a demonstration WAV file: a 1 kHz tone at -6 dBFS on the left
// channel and a logarithmic sweep from 20 Hz to 20 kHz at -6 dBFS on the
// others.  Independent of the converter's own WAV code.
//
//   tonegen OUT.wav RATE BITS CHANNELS SECONDS
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

void put(std::vector<unsigned char>& b, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: tonegen OUT.wav RATE BITS(8|16|24|32) CHANNELS SECONDS\n");
        return 2;
    }
    const int rate = std::atoi(argv[2]);
    const int bits = std::atoi(argv[3]);
    const int nch = std::atoi(argv[4]);
    const double seconds = std::atof(argv[5]);
    if (rate <= 0 || (bits != 8 && bits != 16 && bits != 24 && bits != 32) || nch < 1 || nch > 8 ||
        !(seconds > 0 && seconds < 3600)) {
        std::fprintf(stderr, "tonegen: bad arguments\n");
        return 2;
    }
    const int bps = bits / 8;
    const uint32_t frames = static_cast<uint32_t>(seconds * rate);
    const uint32_t datalen = frames * uint32_t(nch * bps);

    std::vector<unsigned char> out;
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    put(out, 36 + datalen, 4);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put(out, 16, 4);
    put(out, 1, 2);
    put(out, uint32_t(nch), 2);
    put(out, uint32_t(rate), 4);
    put(out, uint32_t(rate * nch * bps), 4);
    put(out, uint32_t(nch * bps), 2);
    put(out, uint32_t(bits), 2);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put(out, datalen, 4);

    const double pi = 3.14159265358979323846;
    const double amp = 0.5;  // -6 dBFS
    const double maxw = std::ldexp(1.0, bits - 1) - 1;
    const double f0 = 20.0, f1 = std::min(20000.0, 0.45 * rate);
    const double k = std::log(f1 / f0);
    for (uint32_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        for (int c = 0; c < nch; ++c) {
            double x;
            if (c == 0)
                x = amp * std::sin(2 * pi * 1000.0 * t);
            else  // phase of an exponential sweep over the whole length
                x = amp * std::sin(2 * pi * f0 * seconds / k * (std::exp(k * t / seconds) - 1));
            const long w = std::lround(x * maxw);
            if (bits == 8)
                put(out, uint32_t(w + 128), 1);
            else
                put(out, uint32_t(w), bps);
        }
    }
    std::FILE* fp = std::fopen(argv[1], "wb");
    if (!fp || std::fwrite(out.data(), 1, out.size(), fp) != out.size() || std::fclose(fp) != 0) {
        std::fprintf(stderr, "tonegen: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
