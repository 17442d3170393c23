// Ratio analysis, filter sizing and design, and the FFT block filter shared by
// the two rate converters.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "fft/fft.h"
#include "resample/detail.h"
#include "resample/polykernels.h"
#include "resample/resample.h"

namespace varlo {

using resampledetail::zalloc;

void* resampledetail::zeroed(size_t count, size_t size) { return std::calloc(count ? count : 1, size); }

Error resampledetail::nomemory(size_t count, size_t size) {
    return makeerror(Errc::memory, "Error: not enough memory: %.0f MiB more could not be allocated.\n",
                     double(count) * double(size) / 1048576.0);
}

Error resampledetail::brokeninvariant(const char* expr, const char* function, int line) {
    return makeerror(Errc::invariant, "Assertion failed: (%s), function %s, file varlo, line %d.\n", expr,
                     function, line);
}

const Profile* findprofile(const char* name) {
    for (const Profile* p : profiles)
        if (std::strcmp(p->name, name) == 0) return p;
    return nullptr;
}

int gcd(int a, int b) {
    while (b != 0) {
        const int r = a % b;
        a = b;
        b = r;
    }
    return a;
}

Result<int> planratio(int sfrq, int dfrq, int m) {
    if (m == 1) return 1;
    if (m % 2 == 0) return 2;
    if (m % 3 == 0) return 3;
    const int lower = sfrq < dfrq ? sfrq : dfrq;
    return makeerror(Errc::ratio,
                     "Resampling from %dHz to %dHz is not supported.\n"
                     "%d/gcd(%d,%d)=%d must be divided by 2 or 3.\n",
                     sfrq, dfrq, lower, sfrq, dfrq, m);
}

double lenfactor(double a) { return a > 21.0 ? (a - 7.95) / 14.36 : 0.9222; }

// ---- FFT stage -----------------------------------------------------------------

void sizefftfilter(FftFilter& f, double rate, const Profile& profile) {
    const double lf = lenfactor(profile.stopbanddb);
    // Lengthened by powers of two until the transition band is narrow enough.
    // Counted in 64 bits: a very high rate takes many doublings, and the plan
    // is checked against the table limit before anything is built.
    int64_t n = 0;
    double df = 0.0;
    for (int64_t k = 1;; k *= 2) {
        n = int64_t(profile.fftsize) * k;
        if (n % 2 == 0) --n;
        df = rate * lf / double(n - 1);
        if (df < profile.transitionhz || n > (int64_t(1) << 40)) break;
    }
    int64_t nfft = 1;
    while (nfft < n) nfft *= 2;
    nfft *= 2;
    // Beyond the int range only in a plan that is refused for its size.
    f.taps = n > INT32_MAX ? INT32_MAX : int(n);
    f.nfft = nfft > (int64_t(1) << 30) ? (1 << 30) : int(nfft);
    f.df = df;
}

Status makefftfilter(FftFilter& f, double rate, double fc, double gnum, double gden, double stopbanddb) {
    const int n = f.taps, nfft = f.nfft;
    const double alpha = kaiseralpha(stopbanddb), i0alpha = besseli0(alpha);
    f.fc = fc;
    if (Status st = zalloc(f.spectrum, size_t(nfft)); !st) return st;
    for (int i = -(n / 2); i <= n / 2; ++i)
        f.spectrum[size_t(n / 2 + i)] = static_cast<float>(
            lowpasstap(i, fc, rate) * kaiserwindow(i, n, alpha, i0alpha) * gnum / gden / nfft * 2);
    Result<FftSetup> setup = makefftsetup(nfft);
    if (!setup) return setup.error();
    f.setup = std::move(setup.value());
    realfft(f.setup, 1, f.spectrum.get());
    return {};
}

void fftconvolve(const FftFilter& f, float* data) { fftconvolveblock(f.setup, data, f.spectrum.get()); }

// ---- Polyphase stage ---------------------------------------------------------------

void sizepolyphase(Polyphase& ph, bool up, int64_t lcm, int64_t inrate, int64_t outrate, int pass,
                   int64_t df, int osf, double stopbanddb) {
    ph.nx = int(lcm / inrate);
    ph.st = lcm / outrate;
    ph.df = df;
    ph.fc = pass + double(df) * 0.5;
    ph.atten = stopbanddb;
    const double n = std::trunc(double(lcm) / double(df) * lenfactor(stopbanddb) + 1);
    // Kept in range for the size check; such a plan is refused anyway.
    int64_t taps = n > 4.0e15 ? int64_t(4e15) : int64_t(n);
    if (taps % 2 == 0) ++taps;
    const int64_t ny = taps / ph.nx + 1;
    ph.taps = taps > INT32_MAX ? INT32_MAX : int(taps);
    ph.ny = ny > INT32_MAX ? INT32_MAX : int(ny);
    const int64_t len = up ? int64_t(ph.nx) * osf : ph.nx;
    ph.len = len > INT32_MAX ? INT32_MAX : int(len);
}

Status makepolyphase(Polyphase& ph, bool up, int64_t lcm, int64_t inrate, int nch) {
    const int n = ph.taps, nx = ph.nx, ny = ph.ny;
    const double alpha = kaiseralpha(ph.atten), i0alpha = besseli0(alpha);
    // The polyphase kernels read a little past the last row.
    const size_t entries = size_t(nx) * size_t(ny) + polyslack;
    if (Status st = zalloc(ph.coef, entries); !st) return st;
    for (int i = -(n / 2); i <= n / 2; ++i) {
        const int k = i + n / 2;
        const double tap = lowpasstap(i, ph.fc, double(lcm)) * kaiserwindow(i, n, alpha, i0alpha) * double(lcm) /
                           double(inrate);
        ph.coef[size_t(k % nx) * size_t(ny) + size_t(k / nx)] = static_cast<float>(tap);
    }
    if (Status st = zalloc(ph.order, size_t(ph.len)); !st) return st;
    if (Status st = zalloc(ph.step, size_t(ph.len)); !st) return st;
    for (int t = 0; t < ph.len; ++t) {
        const int o = nx - int((int64_t(t) * ph.st) % nx);
        ph.order[t] = o == nx ? 0 : o;
    }
    for (int t = 0; t < ph.len; ++t) {
        if (up) {
            ph.step[t] = ph.st > ph.order[t] ? nch : 0;
        } else {
            int s = int((ph.st - ph.order[t]) / nx + 1);
            if (ph.order[(t + 1) % nx] == 0) --s;
            ph.step[t] = s;
        }
    }
    return {};
}

// ---- The whole plan ------------------------------------------------------------------

namespace {

// Bytes of the tables a plan builds (per-channel buffers not counted).
double tablebytes(const RatePlan& p) {
    const double poly = double(p.poly.nx) * double(p.poly.ny) * 4.0 + double(p.poly.len) * 8.0;
    const double fft = double(p.fft.nfft) * 4.0 + double(fftsetupbytes(p.fft.nfft));
    return poly + fft;
}

// The FFT and polyphase sizes are clamped while planning, so a plan at a clamp
// is one that is refused here.
Error refusesize(const RatePlan& p, double bytes) {
    return makeerror(Errc::ratio,
                     "Resampling from %dHz to %dHz is not supported.\n"
                     "Its filter tables would take %.0f MiB, more than the %.0f MiB allowed.\n",
                     p.sfrq, p.dfrq, bytes / 1048576.0, maxtablebytes / 1048576.0);
}

}  // namespace

Result<RatePlan> planconversion(int sfrq, int dfrq, const Profile& profile) {
    RatePlan p;
    p.profile = profile;
    const double sb = profile.stopbanddb;
    p.up = sfrq < dfrq;
    p.sfrq = sfrq;
    p.dfrq = dfrq;
    p.g = gcd(sfrq, dfrq);
    p.m = (p.up ? sfrq : dfrq) / p.g;
    const Result<int> osf = planratio(sfrq, dfrq, p.m);
    if (!osf) return osf.error();
    p.osf = osf.value();
    p.lcm = int64_t(sfrq / p.g) * dfrq;
    if (p.up) {
        p.fs1 = p.lcm;
        p.fs2 = int64_t(dfrq) * p.osf;
        sizepolyphase(p.poly, true, p.lcm, sfrq, p.fs2, sfrq / 2, p.fs2 / 2 - sfrq / 2, p.osf, sb);
        sizefftfilter(p.fft, double(p.fs2), profile);
    } else {
        p.fs1 = int64_t(sfrq) * p.osf;
        p.fs2 = p.lcm;
        sizefftfilter(p.fft, double(p.fs1), profile);
        if (p.osf == 1) {
            // dfrq divides sfrq: the second stage keeps every (sfrq/dfrq)-th sample.
            p.poly.nx = p.poly.ny = p.poly.taps = p.poly.len = 1;
            p.poly.st = sfrq / dfrq;
        } else {
            sizepolyphase(p.poly, false, p.lcm, p.fs1, dfrq, sfrq / 2, p.fs1 / 2 - sfrq / 2, p.osf, sb);
        }
    }
    const double bytes = tablebytes(p);
    if (bytes > maxtablebytes || p.fft.nfft >= (1 << 30) || p.poly.taps == INT32_MAX ||
        p.poly.ny == INT32_MAX || p.poly.len == INT32_MAX)
        return refusesize(p, bytes);

    const int n2 = p.fft.nfft / 2;
    if (p.up) {
        p.dropframes = int64_t(p.fft.taps * 0.5 / double(p.fs2 / dfrq));
        // A block's last output reads from frame ceil((rp1 + (n2 - 1) st) /
        // nx) on, rp1 being at most nx, which is up to floor(n2 st / nx) + 1:
        // the buffer must hold ny frames more than that.  (One frame less
        // leaves the last tap of some outputs reading a stale frame.)
        p.upfill = int64_t(std::floor(n2 * double(sfrq) / double(p.fs2))) + 2 + p.poly.ny;
        p.firstread = p.upfill - (p.poly.taps / 2 / p.poly.nx + 1);
    } else {
        p.dropframes = int64_t(p.fft.taps * 0.5 / (double(p.fs1) / dfrq) +
                               p.poly.taps * 0.5 / (double(p.fs2) / dfrq));
        p.firstread = (n2 - 1) / p.osf + 1;
    }
    return p;
}

Status buildtables(RatePlan& p, int nch) {
    const double sb = p.profile.stopbanddb;
    if (p.up) {
        if (Status st = makepolyphase(p.poly, true, p.lcm, p.sfrq, nch); !st) return st;
        return makefftfilter(p.fft, double(p.fs2), p.sfrq / 2, 1.0, 1.0, sb);
    }
    const double fc = (p.dfrq - p.fft.df) * 0.5;
    if (Status st = makefftfilter(p.fft, double(p.fs1), fc, double(p.fs1), p.sfrq, sb); !st) return st;
    if (p.osf != 1) return makepolyphase(p.poly, false, p.lcm, p.fs1, nch);
    if (Status st = zalloc(p.poly.coef, 1 + polyslack); !st) return st;
    if (Status st = zalloc(p.poly.order, 1); !st) return st;
    if (Status st = zalloc(p.poly.step, 1); !st) return st;
    p.poly.coef[0] = 1.0f;
    p.poly.step[0] = int(p.poly.st);
    return {};
}

}  // namespace varlo
