// The progress line: percentage and estimated seconds left, redrawn in place.
#include <cstdio>

#include "cli/cli.h"

namespace varlo {

namespace {
// An unset clock falls back to the system time; progressstart and progressshow both read it here,
// so elapsed seconds come from one source.
std::time_t now(const ProgressState& p) { return p.clock ? p.clock() : std::time(nullptr); }
}  // namespace

void progressstart(ProgressState& progress) {
    progress.starttime = now(progress);
    progress.lastsec = 0;
    // No fraction from 0 up gives -1, so the first progressshow prints even at 0% in second 0.
    progress.lastpercent = -1;
}

void progressshow(ProgressState& progress, double fraction) {
    if (progress.quiet) return;
    int elapsed = static_cast<int>(now(progress) - progress.starttime);
    // Elapsed time scaled by what remains over what is done: 0.25 after 10 s gives 0.75 * 10 /
    // 0.25 = 30 s. Zero is kept out of the division.
    int eta = fraction == 0.0 ? 0 : static_cast<int>((1.0 - fraction) * elapsed / fraction);
    int percent = static_cast<int>(fraction * 100.0);
    int width = 0;
    if (percent != progress.lastpercent || elapsed != progress.lastsec) {
        width += std::fprintf(progress.out, " %3d%% processed", percent);
        progress.lastpercent = percent;
    }
    // A new percentage within the same second overwrites just its own columns, and the earlier ETA
    // stays visible after it.
    if (elapsed != progress.lastsec) {
        width += std::fprintf(progress.out, ", ETA =%4dsec", eta);
        progress.lastsec = elapsed;
    }
    // What is left of a longer line of audio time is blanked.
    if (progress.clearwidth > width) std::fprintf(progress.out, "%*s", progress.clearwidth - width, "");
    progress.clearwidth = 0;
    std::fputc('\r', progress.out);
    std::fflush(progress.out);
}

void progressshowtime(ProgressState& progress, double seconds) {
    if (progress.quiet) return;
    // The printed width tells the next progressshow how many columns to blank.
    progress.clearwidth = std::fprintf(progress.out, " %.1f sec of audio processed", seconds);
    // A percentage after it is written whole.
    progress.lastpercent = -1;
    std::fputc('\r', progress.out);
    std::fflush(progress.out);
}

ProgressSink progresssink(ProgressState& p) {
    ProgressSink s;
    // Just the address is kept, so p must outlive the sink's use.
    s.ctx = &p;
    s.start = [](void* c) { progressstart(*static_cast<ProgressState*>(c)); };
    s.show = [](void* c, double f, uint64_t) { progressshow(*static_cast<ProgressState*>(c), f); };
    s.showtime = [](void* c, double t, uint64_t) { progressshowtime(*static_cast<ProgressState*>(c), t); };
    return s;
}

}  // namespace varlo
