/*
 * Computes an MD5, a sample peak and a true peak over a stream of audio frames. measurefile()
 * opens the source and reads it block by block into AudioMeter::add(), which hashes the words,
 * scales them to full scale 1.0 and hands the values to meter(). The hash, the peaks and each
 * channel's last 11 samples carry over between calls, so a stream may be added in pieces. finish()
 * must come last, because it runs silence through the filter and closes the hash.
 */
#include "job/measure.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "io/open.h"

namespace varlo {

namespace {

// The meter's interpolating filter: four phases of 12 taps each (ITU-R
// BS.1770-4, Annex 2, Table 1), applied to the samples as they are; a
// phase's output at n is the sum of taps[k] * x[n - k].
constexpr int taps = 12;
// The last two rows are the first two reversed.
constexpr double phases[4][taps] = {
    {0.0017089843750, 0.0109863281250, -0.0196533203125, 0.0332031250000, -0.0594482421875, 0.1373291015625,
     0.9721679687500, -0.1022949218750, 0.0476074218750, -0.0266113281250, 0.0148925781250, -0.0083007812500},
    {-0.0291748046875, 0.0292968750000, -0.0517578125000, 0.0891113281250, -0.1665039062500, 0.4650878906250,
     0.7797851562500, -0.2003173828125, 0.1015625000000, -0.0582275390625, 0.0330810546875, -0.0189208984375},
    {-0.0189208984375, 0.0330810546875, -0.0582275390625, 0.1015625000000, -0.2003173828125, 0.7797851562500,
     0.4650878906250, -0.1665039062500, 0.0891113281250, -0.0517578125000, 0.0292968750000, -0.0291748046875},
    {-0.0083007812500, 0.0148925781250, -0.0266113281250, 0.0476074218750, -0.1022949218750, 0.9721679687500,
     0.1373291015625, -0.0594482421875, 0.0332031250000, -0.0196533203125, 0.0109863281250, 0.0017089843750}};

constexpr size_t chunkframes = 4096;

}  // namespace

AudioMeter::AudioMeter(int nch, SampleFormat format, int validbits) : nch_(nch), f_(format) {
    const int wordbits = 8 * f_.bps;
    // The format's own bit count wins over validbits, which counts only when narrower than the
    // word: 3-byte words with validbits 20 give bits_ 20 and shift_ 4.
    bits_ = f_.isfloat ? wordbits : f_.bits ? f_.bits : validbits > 0 && validbits < wordbits ? validbits : wordbits;
    // Values narrower than their word and not held in its low bits stand
    // in its high bits.
    shift_ = f_.isfloat || f_.bits ? 0 : wordbits - bits_;
    // Zeros stand for silence before the first sample.
    history_.assign(size_t(nch_) * (taps - 1), 0.0);
}

void AudioMeter::add(const unsigned char* words, size_t frames) {
    const size_t bps = size_t(f_.bps);
    while (frames > 0) {
        const size_t n = frames < chunkframes ? frames : chunkframes;
        const size_t count = n * size_t(nch_);
        values_.resize(count);
        if (f_.isfloat) {
            // The stored bytes as they are.
            md5_.update(words, count * bps);
            for (size_t i = 0; i < count; ++i)
                values_[i] = bps == 4 ? double(std::bit_cast<float>(getle32(words + 4 * i)))
                                      : std::bit_cast<double>(getle64(words + 8 * i));
        } else {
            // Little-endian signed words of as many bytes as the value needs.
            const size_t out = size_t(bits_ + 7) / 8;
            bytes_.resize(count * out);
            // Full scale is 2^(bits_ - 1): at 16 bits, -32768 becomes -1.0.
            const double scale = std::ldexp(1.0, 1 - bits_);
            for (size_t i = 0; i < count; ++i) {
                const unsigned char* w = words + i * bps;
                int64_t v;
                if (bps == 1) {
                    // One-byte words are unsigned around 128, so 0 becomes -128.
                    v = int64_t(w[0]) - 128;
                } else {
                    uint64_t u = 0;
                    for (size_t k = 0; k < bps; ++k) u |= uint64_t(w[k]) << (8 * k);
                    const int top = int(8 * bps);
                    // Moves the word's sign bit to bit 63 and back down to extend it: the 24-bit
                    // word 0xFFFFFF becomes -1.
                    v = int64_t(u << (64 - top)) >> (64 - top);
                }
                // Drops the padding bits before hashing, so a 20-bit 1 stored as 0x10 is hashed as
                // 1.
                v >>= shift_;
                for (size_t k = 0; k < out; ++k) bytes_[i * out + k] = static_cast<unsigned char>(uint64_t(v) >> (8 * k));
                values_[i] = double(v) * scale;
            }
            md5_.update(bytes_.data(), bytes_.size());
        }
        meter(values_.data(), n);
        frames_ += n;
        words += count * bps;
        frames -= n;
    }
}

void AudioMeter::meter(const double* x, size_t frames) {
    const size_t nch = size_t(nch_);
    for (size_t i = 0; i < frames * nch; ++i) {
        const double a = std::fabs(x[i]);
        // A NaN sticks, since no later comparison with it is true.
        if (a > samplepeak_ || std::isnan(a)) samplepeak_ = a;
    }
    if (samplepeak_ > truepeak_) truepeak_ = samplepeak_;
    double window[2 * taps];
    for (size_t c = 0; c < nch; ++c) {
        double* h = &history_[c * (taps - 1)];
        // window holds the last taps - 1 samples, then the new ones, a piece
        // at a time.
        size_t done = 0;
        while (done < frames) {
            // At most 13 new samples join the 11 kept ones, which just fills the window's 24.
            const size_t n = frames - done < taps + 1 ? frames - done : taps + 1;
            std::memcpy(window, h, sizeof(double) * (taps - 1));
            for (size_t j = 0; j < n; ++j) window[taps - 1 + j] = x[(done + j) * nch + c];
            for (size_t j = 0; j < n; ++j) {
                const double* w = window + j;  // w[taps - 1] is the newest sample
                for (const auto& p : phases) {
                    double y = 0.0;
                    for (int k = 0; k < taps; ++k) y += p[k] * w[taps - 1 - k];
                    const double a = std::fabs(y);
                    if (a > truepeak_) truepeak_ = a;
                }
            }
            // The 11 samples from window + n are the newest; when n is below 11 they still include
            // some of the old history.
            std::memcpy(h, window + n, sizeof(double) * (taps - 1));
            done += n;
        }
    }
}

AudioMeasure AudioMeter::finish() {
    // The samples' last neighbours: the filter runs on into silence.
    std::vector<double> zeros(size_t(nch_) * (taps - 1), 0.0);
    // Calls meter() directly, so the silence enters neither the hash nor the frame count.
    meter(zeros.data(), taps - 1);
    AudioMeasure m;
    m.md5 = md5_.hex();
    m.samplepeak = samplepeak_;
    m.truepeak = truepeak_;
    m.frames = frames_;
    m.nch = nch_;
    m.bits = bits_;
    m.isfloat = f_.isfloat;
    return m;
}

Result<AudioMeasure> measurefile(const std::string& path) {
    Result<std::FILE*> in = opensourcefile(path);
    if (!in) return in.error();
    std::FILE* fp = in.value();
    // Declared before the opened source, so it is destroyed after it and the file outlives its
    // reader; standard input stays open.
    struct Closer {
        std::FILE* fp;
        ~Closer() {
            if (fp != stdin) std::fclose(fp);
        }
    } closer{fp};
    Result<OpenedSource> opened = opensource(fp, path);
    if (!opened) return withfile(opened.error(), path);
    const WavInfo& wi = opened->info;
    FrameSource& src = *opened->source;
    AudioMeter meter(src.nch, src.format, wi.validbits);
    std::vector<unsigned char> words(chunkframes * size_t(src.nch) * size_t(src.format.bps));
    bool ended = false;
    while (!ended) {
        Result<size_t> got = src.read(words.data(), chunkframes, ended);
        if (!got) return withfile(got.error(), path);
        // The block that arrives with ended set is still measured.
        meter.add(words.data(), got.value());
    }
    AudioMeasure m = meter.finish();
    // The meter knows neither rate nor container, so they are filled in here.
    m.rate = src.rate;
    m.format = wi.flac ? "flac" : wi.rf64 ? "rf64" : "wav";
    return m;
}

}  // namespace varlo
