// Rounding float samples to output integers and clipping them to a word's
// range: what the quantiser, the converters and the second pass share.
#pragma once

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>

namespace varlo {

// Output word ranges and scales by bytes per sample (1..4).
struct OutRange {
    int lo, hi, fs;
};
inline constexpr OutRange outranges[5] = {{0, 0, 0},
                                          {-128, 127, 127},
                                          {-32768, 32767, 32767},
                                          {-8388608, 8388607, 8388607},
                                          {INT_MIN, INT_MAX, INT_MAX}};

// v rounded to the nearest integer, halves away from zero.  Values beyond the
// int range saturate and NaN gives 0, so an absurd gain cannot reach an
// undefined conversion.
inline int roundsample(double v) {
    const double t = v < 0 ? std::trunc(v - 0.5) : std::trunc(v + 0.5);
    if (!(t == t)) return 0;
    if (t >= 2147483647.0) return INT_MAX;
    if (t <= -2147483648.0) return INT_MIN;
    return static_cast<int>(t);
}

// A positive gain g held in T: where g is beyond what T holds (in single
// precision, a gain of some 680 dB times the full scale of 16-bit words),
// the largest finite T.  Every value but 0 then clips, as under a large
// finite gain, and 0 stays 0: infinity would make 0 times it no number,
// which the noise shaper's error feedback would carry into every later
// sample.
template <class T>
T finitegain(double g) {
    const T v = static_cast<T>(g);
    return v > std::numeric_limits<T>::max() ? std::numeric_limits<T>::max() : v;
}

// A gain whose products with full-scale values single precision does not
// hold: float output and the single-precision store then saturate.
inline bool beyondsingle(double g) { return g > double(std::numeric_limits<float>::max()); }

// v as a float, the largest finite float of its sign where v is beyond the
// range (no number stays no number).
inline float saturatefloat(double v) {
    constexpr double most = std::numeric_limits<float>::max();
    return static_cast<float>(v > most ? most : v < -most ? -most : v);
}

// r limited to the range of dbps (1..3); a clipped value raises peak to the
// ratio r/limit when that is larger, and clipped by one.
inline int clipsample(int r, int dbps, double& peak, uint64_t& clipped) {
    const OutRange& o = outranges[dbps];
    if (r < o.lo) {
        const double ratio = double(r) / o.lo;
        if (ratio > peak) peak = ratio;
        ++clipped;
        return o.lo;
    }
    if (r > o.hi) {
        const double ratio = double(r) / o.hi;
        if (ratio > peak) peak = ratio;
        ++clipped;
        return o.hi;
    }
    return r;
}
inline int clipsample(int r, int dbps, double& peak) {
    uint64_t clipped = 0;
    return clipsample(r, dbps, peak, clipped);
}

}  // namespace varlo
