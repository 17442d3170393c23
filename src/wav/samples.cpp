#include <cmath>
#include <climits>

#include "wav/wav.h"

namespace varlo {

int roundsample(double v) {
    double t = v < 0 ? std::trunc(v - 0.5) : std::trunc(v + 0.5);
    if (!(t == t)) return 0;
    if (t >= 2147483647.0) return INT_MAX;
    if (t <= -2147483648.0) return INT_MIN;
    return static_cast<int>(t);
}

int clipsample(int r, int dbps, double& peak) {
    const OutRange& o = outranges[dbps];
    if (r < o.lo) {
        double ratio = double(r) / o.lo;
        if (ratio > peak) peak = ratio;
        return o.lo;
    }
    if (r > o.hi) {
        double ratio = double(r) / o.hi;
        if (ratio > peak) peak = ratio;
        return o.hi;
    }
    return r;
}

}  // namespace varlo
