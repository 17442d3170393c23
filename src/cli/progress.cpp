// The progress line: percentage and estimated seconds left, redrawn in place.
#include <cstdio>

#include "cli/cli.h"

namespace varlo {

ProgressState progress;

namespace {
std::time_t now() { return progress.clock ? progress.clock() : std::time(nullptr); }
}  // namespace

void progressstart() {
    progress.starttime = now();
    progress.lastsec = 0;
    progress.lastpercent = -1;
}

void progressshow(double fraction) {
    if (quiet) return;
    int elapsed = static_cast<int>(now() - progress.starttime);
    int eta = fraction == 0.0 ? 0 : static_cast<int>((1.0 - fraction) * elapsed / fraction);
    int percent = static_cast<int>(fraction * 100.0);
    if (percent != progress.lastpercent || elapsed != progress.lastsec) {
        std::printf(" %3d%% processed", percent);
        progress.lastpercent = percent;
    }
    if (elapsed != progress.lastsec) {
        std::printf(", ETA =%4dsec", eta);
        progress.lastsec = elapsed;
    }
    std::printf("\r");
    std::fflush(stdout);
}

}  // namespace varlo
