// The converter for equal rates: level and word length only.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <type_traits>
#include <vector>

#include "base/rounding.h"
#include "dither/dither.h"
#include "resample/resample.h"
#include "base/samples.h"

namespace varlo {

namespace {

// In the sample type T: floats, or doubles for a precise profile.
template <class T>
Result<double> samerateof(std::FILE* fpi, std::FILE* fpo, int nch, SampleFormat in, int dbps, double gain,
                          uint64_t frames, int twopass, int dither, const ConvertContext& cx) {
    double peak = 0.0;
    int ch = 0;
    // Counted in 64 bits: frames times channels can leave the 32-bit range.
    const uint64_t total = frames == unknownframes ? unknownframes : frames * uint64_t(nch);
    uint64_t count = 0;
    progressstart(cx.progress);

    const int obytes = twopass ? int(sizeof(T)) : dbps;
    // Full scale is looked up only for 1 to 3 bytes, so any other dbps leaves it 0 instead of
    // indexing outranges. The two-pass branch doesn't use it.
    const T fs = dbps >= 1 && dbps <= 3 ? T(outranges[dbps].fs) : T(0);
    const size_t uch = size_t(nch), framebytes = size_t(in.bps) * uch;
    // About 8192 samples per block whatever the channel count: 2 channels give 4096 frames. The
    // floor of 1 keeps the buffers non-empty above 8192 channels.
    const size_t blockframes = std::max<size_t>(1, 8192 / uch);
    std::vector<unsigned char> inbuf(blockframes * framebytes);
    std::vector<unsigned char> outbuf(blockframes * uch * size_t(obytes));
    std::vector<T> samples(blockframes * uch);

    // Whole frames only: the input ends at the first frame that is not
    // complete, and that frame is not used.
    uint64_t framesdone = 0;
    while (framesdone < frames) {
        const size_t want = size_t(std::min<uint64_t>(blockframes, frames - framesdone));
        // Bytes are read and the division rounds down to whole frames: with 6-byte frames, 20
        // bytes give 3 frames and the last 2 bytes are dropped.
        const size_t gotframes = std::fread(inbuf.data(), 1, want * framebytes, fpi) / framebytes;
        // Tested before the count is used, since a failed read also comes up short and would
        // otherwise pass for the end of the input.
        if (std::ferror(fpi))
            return witherrno(makeerror(Errc::read, "Error: cannot read the input file.\n"), errno);
        if (gotframes == 0) break;
        framesdone += gotframes;
        // Kept current per block, so the caller can learn the real length when the input ends
        // before frames.
        if (cx.framesread) *cx.framesread = framesdone;
        const size_t got = gotframes * uch;
        decodewords(inbuf.data(), in, got, samples.data());
        unsigned char* out = outbuf.data();
        for (size_t i = 0; i < got; ++i, out += obytes) {
            // The product is formed in double, as gain is one, and rounded to T once.
            const T s = static_cast<T>(samples[i] * gain);
            if (twopass) {
                // Pass 1 stores samples unclipped and unquantized, so the peak may exceed 1.0
                // here.
                peak = std::max(peak, double(std::fabs(s)));
                if constexpr (std::is_same_v<T, float>)
                    puttemp(s, out);
                else
                    puttempd(s, out);
            } else {
                const T v = s * fs;
                // With dither in a single pass cx.quant must be set. quantize gets the unrounded
                // value and the channel; the plain path rounds first, then clips.
                const int r = dither ? quantize(*cx.quant, double(v), peak, dither, ch)
                                     : clipsample(roundsample(v), dbps, peak);
                packsample(r, dbps, out);
            }
            if (++ch == nch) ch = 0;
            ++count;
            // Progress is shown once per 262144 samples: at 2 channels and 44100 Hz, about every
            // 2.97 seconds of audio.
            if ((count & 0x3ffff) != 0) continue;
            // Of a source of unknown length only the audio time done can be told.
            if (total == unknownframes)
                progressshowtime(cx.progress, cx.sfrq > 0 ? double(count / uch) / cx.sfrq : 0.0);
            else
                progressshow(cx.progress, double(count) / double(total));
        }
        if (std::fwrite(outbuf.data(), size_t(obytes), got, fpo) != got)
            return witherrno(twopass ? makeerror(Errc::write, "Error: cannot write the temporary file.\n")
                                     : makeerror(Errc::write, "Error: cannot write the output file.\n"),
                             errno);
        if (gotframes < want) break;
    }
    progressshow(cx.progress, 1.0);
    return peak;
}

}  // namespace

Result<double> samerate(std::FILE* fpi, std::FILE* fpo, int nch, SampleFormat in, int dbps, double gain,
                        uint64_t frames, int twopass, int dither, const ConvertContext& cx) {
    // The sample type also sets the temporary file's element size, 8 bytes here and 4 below, in
    // agreement with tempbytes().
    if (cx.profile.precise) return samerateof<double>(fpi, fpo, nch, in, dbps, gain, frames, twopass, dither, cx);
    return samerateof<float>(fpi, fpo, nch, in, dbps, gain, frames, twopass, dither, cx);
}

}  // namespace varlo
