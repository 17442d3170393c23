// The filters a conversion would use, as the converter plans them: one line
// per profile for a pair of rates.  For the README's profile table and the
// quality report.
//
//   planinfo SOURCE_RATE TARGET_RATE
//
// Columns: profile, FFT stage (taps, transform length, rate, transition
// width), polyphase stage (phases x taps per phase, attenuation),
// and the output frames of delay the converter drops from the start.  The
// high profile's converter (highrate.h) is planned by planhigh: its long
// filter at twice the lower rate, its polyphase stage's phases (or
// "interpolated(P)" for a table of P phases per input sample) and taps, and
// its delay, which it removes exactly, to a fraction of a frame.
#include <cstdio>
#include <cstdlib>

#include "resample/resample.h"

using namespace varlo;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: planinfo SOURCE_RATE TARGET_RATE\n");
        return 2;
    }
    const int sfrq = std::atoi(argv[1]), dfrq = std::atoi(argv[2]);
    if (sfrq <= 0 || dfrq <= 0 || sfrq == dfrq) {
        std::fprintf(stderr, "planinfo: two different positive rates\n");
        return 2;
    }
    std::printf("profile fft_taps nfft fft_rate transition_hz poly_phases poly_taps poly_db drop_frames\n");
    for (const Profile* p : profiles) {
        if (p->precise) {
            Result<HighPlan> r = planhigh(sfrq, dfrq);
            if (!r) {
                std::fprintf(stderr, "%s: %s", p->name, r.error().text.c_str());
                return 1;
            }
            const HighPlan& h = r.value();
            char phases[48];
            if (h.kernel.rows)
                std::snprintf(phases, sizeof phases, "%lld", static_cast<long long>(h.kernel.rows));
            else
                std::snprintf(phases, sizeof phases, "interpolated(%d)", h.kernel.phases);
            std::printf("%s %d %d %lld %.2f %s %d %.1f %.2f\n", p->name, h.nf, highnfft,
                        static_cast<long long>(h.mid), double(h.lower) * (highstopedge - highpassedge), phases,
                        h.kernel.nt, highstopdb, double(h.c) / double(h.mid) * dfrq);
            continue;
        }
        Result<RatePlan> r = planconversion(sfrq, dfrq, *p);
        if (!r) {
            std::fprintf(stderr, "%s: %s", p->name, r.error().text.c_str());
            return 1;
        }
        const RatePlan& plan = r.value();
        const int64_t fftrate = plan.up ? plan.fs2 : plan.fs1;
        // Both filters are designed for the profile's stop band.
        std::printf("%s %d %d %lld %.2f %d %d %.1f %lld\n", p->name, plan.fft.taps, plan.fft.nfft,
                    static_cast<long long>(fftrate), plan.fft.df, plan.poly.nx, plan.poly.ny, p->stopbanddb,
                    static_cast<long long>(plan.dropframes));
    }
    return 0;
}
