#include "wav/wav.h"

namespace varlo {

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
