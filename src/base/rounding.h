// Rounding float samples to output integers and clipping them to a word's
// range: what the quantiser, the converters and the second pass share.
#pragma once

#include <climits>
#include <cmath>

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

// r limited to the range of dbps (1..3); a clipped value raises peak to the
// ratio r/limit when that is larger.
inline int clipsample(int r, int dbps, double& peak) {
    const OutRange& o = outranges[dbps];
    if (r < o.lo) {
        const double ratio = double(r) / o.lo;
        if (ratio > peak) peak = ratio;
        return o.lo;
    }
    if (r > o.hi) {
        const double ratio = double(r) / o.hi;
        if (ratio > peak) peak = ratio;
        return o.hi;
    }
    return r;
}

}  // namespace varlo
