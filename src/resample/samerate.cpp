// The converter for equal rates: level and word length only.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <vector>

#include "base/rounding.h"
#include "dither/dither.h"
#include "resample/resample.h"
#include "wav/wav.h"

namespace varlo {

Result<double> samerate(std::FILE* fpi, std::FILE* fpo, int nch, int bps, int dbps, double gain,
                        uint32_t frames, int twopass, int dither, const ConvertContext& cx) {
    double peak = 0.0;
    int ch = 0;
    // Counted in 64 bits: frames times channels can leave the 32-bit range when
    // the header claims an unknown (maximal) length.
    const uint64_t total = uint64_t(frames) * uint64_t(nch);
    uint64_t count = 0;
    progressstart(cx.progress);

    const int obytes = twopass ? 4 : dbps;
    const float fs = dbps >= 1 && dbps <= 3 ? float(outranges[dbps].fs) : 0.0f;
    constexpr size_t blocksamples = 8192;
    std::vector<unsigned char> inbuf(blocksamples * size_t(bps));
    std::vector<unsigned char> outbuf(blocksamples * size_t(obytes));
    std::vector<float> samples(blocksamples);

    // Block reads behave as one read per sample would: the input ends at the
    // first word that is not complete, and that word is not used.
    while (count < total) {
        const size_t want = size_t(std::min<uint64_t>(blocksamples, total - count));
        const size_t got = std::fread(inbuf.data(), size_t(bps), want, fpi);
        if (std::ferror(fpi))
            return witherrno(makeerror(Errc::read, "Error: cannot read the input file.\n"), errno);
        if (got == 0) break;
        decodewords(inbuf.data(), bps, got, samples.data());
        unsigned char* out = outbuf.data();
        for (size_t i = 0; i < got; ++i, out += obytes) {
            const float s = static_cast<float>(samples[i] * gain);
            if (twopass) {
                peak = std::max(peak, double(std::fabs(s)));
                puttemp(s, out);
            } else {
                const float v = s * fs;
                const int r = dither ? quantize(*cx.quant, double(v), peak, dither, ch)
                                     : clipsample(roundsample(v), dbps, peak);
                packsample(r, dbps, out);
            }
            if (++ch == nch) ch = 0;
            ++count;
            if ((count & 0x3ffff) == 0) progressshow(cx.progress, double(count) / double(total));
        }
        if (std::fwrite(outbuf.data(), size_t(obytes), got, fpo) != got)
            return witherrno(twopass ? makeerror(Errc::write, "Error: cannot write the temporary file.\n")
                                     : makeerror(Errc::write, "Error: cannot write the output file.\n"),
                             errno);
        if (got < want) break;
    }
    progressshow(cx.progress, 1.0);
    return peak;
}

}  // namespace varlo
