// What a file's audio is, measured independently of how it was made: the
// MD5 of its samples as a FLAC stream's STREAMINFO gives it, its sample
// peak and its true peak (the 4x oversampling meter of ITU-R BS.1770-4,
// Annex 2).  For the manifest of a conversion.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/md5.h"
#include "base/result.h"
#include "base/samples.h"

namespace varlo {

struct AudioMeasure {
    std::string md5;          // 32 hexadecimal digits
    double samplepeak = 0.0;  // the largest magnitude, full scale 1.0 (-2^(bits-1) for integers)
    double truepeak = 0.0;    // the largest magnitude of the samples and the meter's 4x oversampled signal
    uint64_t frames = 0;
    int nch = 0, rate = 0;
    int bits = 0;             // the samples' valid bits (32 or 64 for floating point)
    bool isfloat = false;
    std::string format;       // "wav", "rf64" or "flac"
};

// Measures frames as they come.  Integer words of format's bytes hold
// values of validbits bits (0: the word's own width) in their high bits,
// as a WAV file's extensible format and a FLAC source deliver them.
class AudioMeter {
public:
    AudioMeter(int nch, SampleFormat format, int validbits);
    void add(const unsigned char* words, size_t frames);
    // The measure of everything added (md5, samplepeak, truepeak, frames,
    // nch, bits, isfloat); the meter is spent afterwards.
    AudioMeasure finish();

private:
    void meter(const double* x, size_t frames);
    int nch_;
    SampleFormat f_;
    int bits_, shift_;
    Md5 md5_;
    uint64_t frames_ = 0;
    double samplepeak_ = 0.0, truepeak_ = 0.0;
    std::vector<double> history_;  // the last 11 samples of each channel, oldest first
    std::vector<unsigned char> bytes_;
    std::vector<double> values_;
};

// Reads the audio of a WAV, RF64 or FLAC file and measures it.  The
// reader's errors, naming the file.
Result<AudioMeasure> measurefile(const std::string& path);

}  // namespace varlo
