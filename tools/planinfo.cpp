// The filters a conversion would use, as the converter plans them: one line
// per profile for a pair of rates.  For the README's profile table and the
// quality report.
//
//   planinfo SOURCE_RATE TARGET_RATE
//
// Columns: profile, FFT stage (taps, transform length, rate, transition
// width), polyphase stage (phases x taps per phase, attenuation),
// the output frames of delay the converter drops from the start, and the
// lag that leaves, in output frames (how far the output comes after its
// source; bench/lag.sh measures it).  The
// high profile's converter (highrate.h) is planned by planhigh: its long
// filter at twice the lower rate, its polyphase stage's phases (or
// "interpolated(P)" for a table of P phases per input sample) and taps, and
// its delay, which it removes exactly, to a fraction of a frame: its lag is 0.
//
// The lag of the standard and fast profiles: the FFT filter's delay (half
// its taps at its rate), plus the samples the engine puts before the
// polyphase stage's first input, less that stage's own delay (half its taps
// at the rates' least common multiple), less the frames dropped, which
// count both filters' delays.  Going up, the samples put first are half the
// polyphase taps rounded up to whole source frames (taps / 2 / phases + 1
// frames of target / source output frames each): up to one source frame is
// left.  Going down, they are the polyphase stage's history of taps per
// phase + 1 samples at the FFT stage's rate.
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
    std::printf("profile fft_taps nfft fft_rate transition_hz poly_phases poly_taps poly_db drop_frames lag_frames\n");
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
            std::printf("%s %d %d %lld %.2f %s %d %.1f %.2f 0\n", p->name, h.nf, highnfft,
                        static_cast<long long>(h.mid), double(h.lower) * (highstopedge - highpassedge), phases,
                        h.kernel.nt, highpolydb, h.delay / double(h.mid) * dfrq);
            continue;
        }
        Result<RatePlan> r = planconversion(sfrq, dfrq, *p);
        if (!r) {
            std::fprintf(stderr, "%s: %s", p->name, r.error().text.c_str());
            return 1;
        }
        const RatePlan& plan = r.value();
        const int64_t fftrate = plan.up ? plan.fs2 : plan.fs1;
        // The delays in output frames.
        const double d = dfrq, fftdelay = (plan.fft.taps / 2) * d / double(fftrate),
                     polydelay = (plan.poly.taps / 2) * d / double(plan.lcm);
        const double lead = plan.up ? (plan.poly.taps / 2 / plan.poly.nx + 1) * d / sfrq
                                    : (plan.poly.ny + 1) * d / double(plan.fs1);
        const double lag = fftdelay + lead - polydelay - double(plan.dropframes);
        // Both filters are designed for the profile's stop band.
        std::printf("%s %d %d %lld %.2f %d %d %.1f %lld %.4f\n", p->name, plan.fft.taps, plan.fft.nfft,
                    static_cast<long long>(fftrate), plan.fft.df, plan.poly.nx, plan.poly.ny, p->stopbanddb,
                    static_cast<long long>(plan.dropframes), lag);
    }
    return 0;
}
