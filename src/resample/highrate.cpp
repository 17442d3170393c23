// The high profile's converter: design, the streaming engine and the file
// loop (see highrate.h for the structure of the chain).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <numeric>

#include "base/cpu.h"
#include "fft/fft.h"
#include "resample/detail.h"
#include "resample/highkernels.h"
#include "resample/resample.h"

namespace varlo {

using resampledetail::zalloc;

uint64_t highlength(uint64_t n, int sfrq, int dfrq) {
    if (n == 0) return 0;
    using u128 = unsigned __int128;
    const u128 s = u128(unsigned(sfrq));
    const u128 len = (u128(n) * unsigned(dfrq) * 2 + s) / (2 * s);
    return len > UINT64_MAX ? UINT64_MAX : len ? uint64_t(len) : 1;
}

namespace {

constexpr double pi = 3.141592653589793;

#include "resample/minphase.inc"
static_assert(minphasetaps == highlongtaps, "the minimum-phase table is made from the long filter");

// The minimum-phase filter's group delay at 0 Hz, in samples of M.
double minphasedelay() {
    static const double delay = [] {
        double moment = 0.0, sum = 0.0;
        for (int i = 0; i < minphasetaps; ++i) {
            moment += double(i) * minphasefilter[i];
            sum += minphasefilter[i];
        }
        return moment / sum;
    }();
    return delay;
}

// Half-widths beyond this many input samples are refused: their history
// alone would take gigabytes.
constexpr double maxhalfwidth = 1 << 26;

// The kernel's half-width in input samples of a stage whose input is at ain.
double halfwidth(int64_t ain, int64_t lower) { return highpolyhalf * double(ain) / double(2 * lower); }

void sizekernel(HighKernelShape& k, int64_t ain, int64_t aout, int64_t lower, double shift) {
    k.ain = ain;
    k.aout = aout;
    k.g = std::gcd(ain, aout);
    k.den = aout / k.g;
    k.stepint = ain / aout;
    k.steprem = ain % aout / k.g;
    k.s = 2.0 * highpolycut * double(lower) / double(ain);
    k.hw = halfwidth(ain, lower);
    k.shift = shift;
    // Output taps t = 0 .. nt - 1 read the kernel at v = frac + h0 - 1 - t
    // + shift: every v with |v| < hw, for every fraction 0 <= frac < 1.
    k.h0 = int(std::ceil(k.hw - shift));
    k.nt = (int(std::ceil(k.h0 + k.hw + shift)) + 3) / 4 * 4;
    const int64_t rows = k.den;
    int p = 4;
    while (p < highphases * k.s) p *= 2;
    if (rows * k.nt <= highexactcoefs || rows <= p + 3) {
        k.rows = rows;
        k.phases = 0;
    } else {
        k.rows = 0;
        k.phases = p;
    }
}

int64_t tablerows(const HighKernelShape& k) { return k.rows ? k.rows : k.phases + 3; }

double kaiserat(double z, double alpha, double i0alpha) {
    const double r = 1.0 - z * z;
    return besseli0(alpha * std::sqrt(r > 0.0 ? r : 0.0)) / i0alpha;
}

// The polyphase kernel v input samples from its centre.
double kernelat(const HighKernelShape& k, double v, double alpha, double i0alpha) {
    if (!(std::fabs(v) < k.hw)) return 0.0;
    return k.s * sinc(pi * k.s * v) * kaiserat(v / k.hw, alpha, i0alpha);
}

Status buildkernel(HighKernel& k) {
    const int64_t rows = tablerows(k);
    if (Status st = zalloc(k.table, size_t(rows) * size_t(k.nt)); !st) return st;
    const double alpha = highpolybeta, i0alpha = besseli0(alpha);
    for (int64_t r = 0; r < rows; ++r) {
        // Exact rows stand for the fraction r / rows, interpolation rows for
        // (r - 1) / phases.
        const double f = k.rows ? double(r) / double(k.rows) : double(r - 1) / double(k.phases);
        double* row = k.table.get() + size_t(r) * size_t(k.nt);
        for (int t = 0; t < k.nt; ++t) row[t] = kernelat(k, f + double(k.h0 - 1 - t) + k.shift, alpha, i0alpha);
    }
    return {};
}

Status buildfilter(HighFilter& f, const HighPlan& p) {
    f.nf = p.nf;
    f.c = p.c;
    f.block = p.block;
    const int n = f.nfft;
    if (Status st = zalloc(f.gr, size_t(n)); !st) return st;
    if (Status st = zalloc(f.gi, size_t(n)); !st) return st;
    if (Status st = zalloc(f.tw, size_t(dffttabsize(n))); !st) return st;
    if (Status st = zalloc(f.tw2, size_t(dffttabsize(n / 2))); !st) return st;
    dffttables(n, f.tw.get());
    dffttables(n / 2, f.tw2.get());
    double sum = 0.0;
    if (p.phase == Phase::minimum) {
        for (int i = 0; i < f.nf; ++i) {
            f.gr[size_t(i)] = minphasefilter[i];
            sum += f.gr[size_t(i)];
        }
    } else {
        // The cut-off as a fraction of M.
        const double fc = 0.5 * highlongcut;
        const double alpha = highlongbeta, i0alpha = besseli0(alpha);
        for (int i = 0; i < f.nf; ++i) {
            const int d = i - f.c;
            f.gr[size_t(i)] = 2.0 * fc * sinc(2.0 * pi * fc * d) * kaiserwindow(d, f.nf, alpha, i0alpha);
            sum += f.gr[size_t(i)];
        }
    }
    // Unit gain at 0 Hz; twice that when upsampling, for the zeros put
    // between the source's samples; and 1 / n for the unnormalised pair of
    // transforms.
    const double scale = (p.up ? 2.0 : 1.0) / sum / double(n);
    for (int i = 0; i < f.nf; ++i) f.gr[size_t(i)] *= scale;
    dfftforward(n, f.gr.get(), f.gi.get(), f.tw.get());
    return {};
}

// The interpolated coefficients of an output at fraction frac into c.
void interpolate(const HighKernel& k, highkern::Interpolate interp, double frac, double* c) {
    const double fp = frac * k.phases;
    int iu = int(fp);
    if (iu >= k.phases) iu = k.phases - 1;
    const double d = fp - iu;
    // Cubic Lagrange weights of the nodes -1, 0, 1 and 2.
    const double w[4] = {-d * (d - 1.0) * (d - 2.0) / 6.0, (d + 1.0) * (d - 1.0) * (d - 2.0) / 2.0,
                         -(d + 1.0) * d * (d - 2.0) / 2.0, (d + 1.0) * d * (d - 1.0) / 6.0};
    const size_t nt = size_t(k.nt);
    interp(k.table.get() + size_t(iu) * nt, w, c, k.nt, nt);
}

// The position count outputs after (ip, rem).
inline void advance(const HighKernelShape& k, int64_t& ip, int64_t& rem, size_t count) {
    const __int128 at = __int128(count) * (k.ain / k.g) + rem;
    ip += int64_t(at / k.den);
    rem = int64_t(at % k.den);
}

// Outputs from (ip, rem) on whose last tap lies before end, at most limit:
// output k's first tap is ip_k - h0 + 1, its last ip_k - h0 + nt, with
// ip_k = ip + floor((k ain / g + rem) / den).
size_t ready(const HighEngine& e, int64_t end, size_t limit) {
    const HighKernel& k = e.kernel;
    // ip_k <= top for the outputs that are ready.
    const int64_t top = end - 1 - k.nt + k.h0 - e.ip;
    if (top < 0) return 0;
    // k ain / g + rem < (top + 1) den
    const __int128 bound = __int128(top + 1) * k.den - e.rem;
    const __int128 ag = k.ain / k.g;
    const __int128 n = (bound + ag - 1) / ag;
    return n < __int128(limit) ? size_t(n) : limit;
}

// A polyphase run on the team: count outputs from position (ip, rem) on,
// from each channel's buffer src (stride srcstride), into interleaved
// frames (upsampling) or the pair's arrays from sample first on.  Each
// member takes a range of the outputs, for every channel.
struct PolyJob {
    HighEngine* e;
    size_t count;
    int64_t ip, rem;  // the first output's position
    int64_t base;     // the input index of src[0]
    const double* src;
    size_t srcstride;
    double* out;
    int64_t first;
};

// Outputs are summed in runs of up to 64, whose coefficient rows are found
// (or interpolated) once for all channels; interpolated rows take at most
// 2^16 doubles a run.
size_t polyrunof(const HighKernelShape& k) {
    if (k.rows) return 64;
    const size_t n = (size_t(1) << 16) / size_t(k.nt);
    return n < 4 ? 4 : n > 64 ? 64 : n;
}
constexpr size_t polyrun = 64;

// Outputs from .. to - 1 of the run, for the channels ch0, ch0 + chstep, ...
template <bool Up>
void polyrange(const PolyJob& j, size_t from, size_t to, size_t ch0, size_t chstep, double* scratch) {
    HighEngine& e = *j.e;
    const HighKernel& k = e.kernel;
    const size_t nt = size_t(k.nt);
    const size_t uch = size_t(e.nch);
    const size_t nfft = size_t(e.fft.nfft);
    const int64_t half = e.plan.block;
    const double* rows[polyrun];
    int64_t at[polyrun];
    int64_t ip = j.ip, rem = j.rem;
    advance(k, ip, rem, from);
    const int64_t stepint = k.stepint, steprem = k.steprem, den = k.den;
    const double* const table = k.table.get();
    const size_t run = polyrunof(k);
    for (size_t i0 = from; i0 < to; i0 += run) {
        const size_t n = to - i0 < run ? to - i0 : run;
        int64_t first = ip - k.h0 + 1 - j.base;
        if (k.rows) {
            for (size_t i = 0; i < n; ++i) {
                at[i] = first;
                rows[i] = table + size_t(rem) * nt;
                rem += steprem;
                const int64_t carry = rem >= den;
                rem -= carry * den;
                first += stepint + carry;
            }
        } else {
            for (size_t i = 0; i < n; ++i) {
                at[i] = first;
                interpolate(k, e.kernels.interp, double(rem) / double(den), scratch + i * nt);
                rows[i] = scratch + i * nt;
                rem += steprem;
                const int64_t carry = rem >= den;
                rem -= carry * den;
                first += stepint + carry;
            }
        }
        ip = first + k.h0 - 1 + j.base;
        // Two channels at a time, through the rows once.
        size_t from0 = ch0;
        for (; from0 + chstep < uch; from0 += 2 * chstep) {
            const size_t c1 = from0 + chstep;
            const double* x0 = j.src + from0 * j.srcstride;
            const double* x1 = j.src + c1 * j.srcstride;
            if constexpr (Up) {
                double* o = j.out + i0 * uch;
                e.kernels.run2(o + from0, o + c1, uch, x0, x1, at, rows, n, k.nt);
            } else {
                const int64_t first = j.first + int64_t(i0);
                const size_t ina = first < half ? size_t(half - first) < n ? size_t(half - first) : n : 0;
                if (ina)
                    e.kernels.run2(e.re.get() + from0 * nfft + size_t(first), e.re.get() + c1 * nfft + size_t(first),
                                   1, x0, x1, at, rows, ina, k.nt);
                if (ina < n) {
                    const size_t b = size_t(first + int64_t(ina) - half);
                    e.kernels.run2(e.im.get() + from0 * nfft + b, e.im.get() + c1 * nfft + b, 1, x0, x1, at + ina,
                                   rows + ina, n - ina, k.nt);
                }
            }
        }
        for (size_t ch = from0; ch < uch; ch += chstep) {
            const double* x = j.src + ch * j.srcstride;
            if constexpr (Up) {
                e.kernels.run(j.out + i0 * uch + ch, uch, x, at, rows, n, k.nt);
            } else {
                // The pair's first block in re, its second in im.
                const int64_t first = j.first + int64_t(i0);
                const size_t ina = first < half ? size_t(half - first) < n ? size_t(half - first) : n : 0;
                if (ina) e.kernels.run(e.re.get() + ch * nfft + size_t(first), 1, x, at, rows, ina, k.nt);
                if (ina < n)
                    e.kernels.run(e.im.get() + ch * nfft + size_t(first + int64_t(ina) - half), 1, x, at + ina,
                                  rows + ina, n - ina, k.nt);
            }
        }
    }
}

double* memberscratch(HighEngine& e, int member) {
    return e.coefs ? e.coefs.get() + size_t(member) * polyrunof(e.kernel) * size_t(e.kernel.nt) : nullptr;
}

// Upsampling: each member a range of the outputs, for every channel.
void polyupjob(void* ctx, int member) {
    const PolyJob& j = *static_cast<const PolyJob*>(ctx);
    const size_t members = size_t(teamsize(j.e->team.get()));
    const size_t from = j.count * size_t(member) / members, to = j.count * (size_t(member) + 1) / members;
    polyrange<true>(j, from, to, 0, 1, memberscratch(*j.e, member));
}

// One transform pair: the two blocks gathered in each channel's re and im
// arrays through the long filter into its output buffer.
struct PairJob {
    HighEngine* e;
    size_t fillre, fillim;  // samples gathered in re and im; the rest is silence
    int64_t shift;          // of the output buffer: entries dropped from its start
    int64_t keep;           // entries kept after them
    int64_t at;             // where the pair's first block lands in the buffer
};

void pairchannel(const PairJob& j, int ch) {
    HighEngine& e = *j.e;
    const HighFilter& f = e.fft;
    const size_t n = size_t(f.nfft), h = n / 2;
    const double* __restrict gr = f.gr.get();
    const double* __restrict gi = f.gi.get();
    {
        double* __restrict r = e.re.get() + size_t(ch) * n;
        double* __restrict i = e.im.get() + size_t(ch) * n;
        size_t outlen, second, cap;
        double* buf;
        if (e.plan.up) {
            // The source blocks at L, transformed at n / 2 points; their
            // spectra repeated twice are those of the blocks with a zero
            // after every sample, at M.
            std::memset(r + j.fillre, 0, (h - j.fillre) * sizeof(double));
            std::memset(i + j.fillim, 0, (h - j.fillim) * sizeof(double));
            dfftforward(int(h), r, i, f.tw2.get());
            // In the transform's bit-reversed order, entry q of n / 2 points
            // is entries 2q and 2q + 1 of n points.  From the top down, so
            // that nothing is overwritten before it is read.
            for (size_t q = h; q-- > 0;) {
                const double xr = r[q], xi = i[q];
                r[2 * q + 1] = xr * gr[2 * q + 1] - xi * gi[2 * q + 1];
                i[2 * q + 1] = xr * gi[2 * q + 1] + xi * gr[2 * q + 1];
                r[2 * q] = xr * gr[2 * q] - xi * gi[2 * q];
                i[2 * q] = xr * gi[2 * q] + xi * gr[2 * q];
            }
            dfftinverse(int(n), r, i, f.tw.get());
            outlen = size_t(2 * f.block + f.nf - 1);
            second = size_t(2 * f.block);
            buf = e.ubuf.get() + size_t(ch) * e.ucap;
            cap = e.ucap;
        } else {
            std::memset(r + j.fillre, 0, (n - j.fillre) * sizeof(double));
            std::memset(i + j.fillim, 0, (n - j.fillim) * sizeof(double));
            dfftforward(int(n), r, i, f.tw.get());
            // Folding the spectrum keeps every second sample: entries 2q and
            // 2q + 1 of n points add up to entry q of n / 2.
            for (size_t q = 0; q < h; ++q) {
                const double ar = r[2 * q], ai = i[2 * q], br = r[2 * q + 1], bi = i[2 * q + 1];
                const double pr = ar * gr[2 * q] - ai * gi[2 * q], pi0 = ar * gi[2 * q] + ai * gr[2 * q];
                const double qr = br * gr[2 * q + 1] - bi * gi[2 * q + 1],
                             qi = br * gi[2 * q + 1] + bi * gr[2 * q + 1];
                r[q] = pr + qr;
                i[q] = pi0 + qi;
            }
            dfftinverse(int(h), r, i, f.tw2.get());
            outlen = h;
            second = size_t(f.block / 2);
            buf = e.ybuf.get() + size_t(ch) * e.ycap;
            cap = e.ycap;
        }
        // Overlap-add: what the last pair left beyond its end, then the two
        // blocks' filtered output.
        if (j.keep > 0) std::memmove(buf, buf + j.shift, size_t(j.keep) * sizeof(double));
        const size_t kept = j.keep > 0 ? size_t(j.keep) : 0;
        std::memset(buf + kept, 0, (cap - kept) * sizeof(double));
        double* __restrict a = buf + j.at;
        for (size_t q = 0; q < outlen; ++q) a[q] += r[q];
        double* __restrict b = buf + j.at + second;
        for (size_t q = 0; q < outlen; ++q) b[q] += i[q];
    }
}

void pairjob(void* ctx, int member) {
    const PairJob& j = *static_cast<const PairJob*>(ctx);
    const int members = teamsize(j.e->team.get());
    for (int ch = member; ch < j.e->nch; ch += members) pairchannel(j, ch);
}

// Downsampling: each member its channels, through the polyphase stage and,
// when that completes the pair, through the long filter.
struct DownJob {
    PolyJob poly;
    bool complete;
    bool silence;  // the rest of the pair is silence, not computed
    PairJob pair;
};

void downjob(void* ctx, int member) {
    const DownJob& j = *static_cast<const DownJob*>(ctx);
    HighEngine& e = *j.poly.e;
    const int members = teamsize(e.team.get());
    double* scratch = memberscratch(e, member);
    const size_t n = size_t(e.fft.nfft), half = size_t(e.plan.block);
    // The polyphase stage for all of the member's channels at once, then
    // each channel's pair.
    polyrange<false>(j.poly, 0, j.poly.count, size_t(member), size_t(members), scratch);
    for (int ch = member; ch < e.nch; ch += members) {
        if (j.silence)
            for (size_t at = size_t(j.poly.first) + j.poly.count; at < 2 * half; ++at)
                (at < half ? e.re[size_t(ch) * n + at] : e.im[size_t(ch) * n + at - half]) = 0.0;
        if (j.complete) pairchannel(j.pair, ch);
    }
}

void runpairup(HighEngine& e) {
    const int64_t bx = e.plan.block;
    // The filtered signal is kept from the first sample any coming output
    // reads, and never from beyond the new pair's start.
    int64_t newbase = e.ip - e.kernel.h0 + 1;
    if (newbase > e.ucomplete) newbase = e.ucomplete;
    const int64_t extent = e.pairs ? e.ucomplete + e.fft.nf - 1 : e.ucomplete;
    PairJob j{&e,
              size_t(e.filled < size_t(bx) ? e.filled : size_t(bx)),
              size_t(e.filled > size_t(bx) ? e.filled - size_t(bx) : 0),
              newbase - e.ubase,
              extent - newbase,
              e.ucomplete - newbase};
    teamrun(e.team.get(), pairjob, &j);
    e.ubase = newbase;
    e.ucomplete += 4 * bx;
    e.filled = 0;
    ++e.pairs;
}

// Runs count polyphase outputs into the pair and, when they complete it or
// silence is to complete it, the pair through the long filter.
void rundown(HighEngine& e, size_t count, bool silence) {
    const int64_t bm = e.plan.block;
    const int64_t half = int64_t(e.fft.nfft / 2);
    const bool complete = silence || e.um + int64_t(count) == 2 * bm;
    // Everything before the pair's start has been handed on.
    const int64_t extent = e.pairs ? e.ycomplete - bm / 2 + half : e.ycomplete;
    DownJob j{PolyJob{&e, count, e.ip, e.rem, e.xbase, e.xbuf.get(), e.xcap, nullptr, e.um}, complete, silence,
              PairJob{&e, size_t(bm), size_t(bm), e.ycomplete - e.ybase, extent - e.ycomplete, 0}};
    teamrun(e.team.get(), downjob, &j);
    // Silence moves the position past the pair too.
    const size_t moved = silence ? size_t(2 * bm - e.um) : count;
    advance(e.kernel, e.ip, e.rem, moved);
    e.um += int64_t(moved);
    if (!complete) return;
    e.ybase = e.ycomplete;
    e.ycomplete += bm;
    e.um = 0;
    ++e.pairs;
}

// The source history keeps what the next output reads and on.
void compacthistory(HighEngine& e) {
    // (Never beyond what has been taken: the first outputs may start past
    // the source's first frames.)
    const int64_t low = std::min(e.ip - e.kernel.h0 + 1, e.xend);
    if (low <= e.xbase) return;
    const int64_t shift = low - e.xbase, keep = e.xend - low;
    for (int ch = 0; ch < e.nch; ++ch) {
        double* x = e.xbuf.get() + size_t(ch) * e.xcap;
        if (keep > 0) std::memmove(x, x + shift, size_t(keep) * sizeof(double));
    }
    e.xbase = low;
}

// Upsampling output: the polyphase stage reads the filtered signal.
size_t pullup(HighEngine& e, double* out, size_t room) {
    for (;;) {
        size_t limit = room < e.outcap ? room : e.outcap;
        if (e.ended && e.total - e.delivered < limit) limit = size_t(e.total - e.delivered);
        const size_t n = ready(e, e.ucomplete, limit);
        if (n > 0) {
            PolyJob j{&e, n, e.ip, e.rem, e.ubase, e.ubuf.get(), e.ucap, out, 0};
            teamrun(e.team.get(), polyupjob, &j);
            advance(e.kernel, e.ip, e.rem, n);
            e.delivered += n;
            return n;
        }
        if (e.ended && e.delivered >= e.total) return 0;
        if (e.filled < size_t(2 * e.plan.block) && !e.ended) return 0;
        runpairup(e);
    }
}

// Downsampling output: the filtered signal, delayed by ydelay frames.
size_t pulldown(HighEngine& e, double* out, size_t room) {
    const int64_t delay = e.plan.ydelay;
    const int64_t pair = 2 * int64_t(e.plan.block);
    for (;;) {
        int64_t n = e.ycomplete - (int64_t(e.delivered) + delay);
        if (n > int64_t(room)) n = int64_t(room);
        if (n > int64_t(e.outcap)) n = int64_t(e.outcap);
        if (e.ended && int64_t(e.total - e.delivered) < n) n = int64_t(e.total - e.delivered);
        if (n > 0) {
            const size_t from = size_t(int64_t(e.delivered) + delay - e.ybase), uch = size_t(e.nch);
            for (int ch = 0; ch < e.nch; ++ch) {
                const double* y = e.ybuf.get() + size_t(ch) * e.ycap + from;
                for (size_t i = 0; i < size_t(n); ++i) out[i * uch + size_t(ch)] = y[i];
            }
            e.delivered += uint64_t(n);
            return size_t(n);
        }
        if (e.ended && e.delivered >= e.total) return 0;
        // The rest of the pair at once when the history holds what it reads;
        // otherwise what the history allows once it is full.  Once the
        // length is known, what no output reads is silence: the last output
        // reads the filtered signal up to 2 (total - 1 + ydelay).
        const size_t rest = size_t(pair - e.um);
        size_t need = rest;
        if (e.ended) {
            const int64_t at = e.pairs * pair + e.um, last = 2 * (int64_t(e.total) - 1 + delay);
            need = last < at ? 0 : last + 1 - at < int64_t(rest) ? size_t(last + 1 - at) : rest;
        }
        const size_t m = ready(e, e.xend, need);
        if (m == need || (m > 0 && e.xend - e.xbase == int64_t(e.xcap))) {
            rundown(e, m, m == need && need < rest);
            continue;
        }
        if (!e.ended) return 0;
        // Past the end of the source: silence.
        compacthistory(e);
        const int64_t used = e.xend - e.xbase;
        for (int ch = 0; ch < e.nch; ++ch)
            std::memset(e.xbuf.get() + size_t(ch) * e.xcap + used, 0, (e.xcap - size_t(used)) * sizeof(double));
        e.xend = e.xbase + int64_t(e.xcap);
    }
}

}  // namespace

const char* phasename(Phase p) { return p == Phase::minimum ? "minimum" : "linear"; }

bool findphase(const char* name, Phase& p) {
    if (std::strcmp(name, "linear") == 0)
        p = Phase::linear;
    else if (std::strcmp(name, "minimum") == 0)
        p = Phase::minimum;
    else
        return false;
    return true;
}

Result<HighPlan> planhigh(int sfrq, int dfrq, Phase phase) {
    HighPlan p;
    p.sfrq = sfrq;
    p.dfrq = dfrq;
    p.up = sfrq < dfrq;
    p.phase = phase;
    p.lower = p.up ? sfrq : dfrq;
    p.mid = 2 * p.lower;
    p.nf = highlongtaps;
    p.c = (p.nf - 1) / 2;
    const int room = highnfft - p.nf + 1;
    p.block = p.up ? room / 2 : room / 2 * 2;
    const int64_t ain = p.up ? p.mid : sfrq, aout = p.up ? dfrq : p.mid;
    const double hw = halfwidth(ain, p.lower);
    if (!(hw < maxhalfwidth))
        return makeerror(Errc::memory,
                         "Error: not enough memory: converting from %dHz to %dHz would take a filter of %.0f "
                         "taps.\n",
                         sfrq, dfrq, 2.0 * hw);
    p.delay = phase == Phase::minimum ? minphasedelay() : double(p.c);
    // The polyphase stage's first position, in its input's samples.
    const double start = p.up ? p.delay : phase == Phase::minimum ? p.delay * double(ain) / double(aout) : 0.0;
    p.ip0 = int64_t(std::floor(start));
    p.ydelay = p.up || phase == Phase::minimum ? 0 : p.c / 2;
    sizekernel(p.kernel, ain, aout, p.lower, start - double(p.ip0));
    return p;
}

namespace {

// The source history holds what one pair reads, up to 2^20 frames beyond
// the taps.
size_t xcapof(const HighPlan& p) {
    const double span = 2.0 * p.block * double(p.kernel.ain) / double(p.kernel.aout) + 2.0;
    const size_t room = span < double(1 << 20) ? size_t(span) : size_t(1) << 20;
    return size_t(p.kernel.nt) + room + 64;
}
size_t ucapof(const HighPlan& p) { return size_t(2 * p.kernel.h0 + p.kernel.nt + 4 * p.block + p.nf + 8); }
size_t ycapof(const HighPlan& p) { return size_t(p.block / 2 + highnfft / 2 + 8); }

}  // namespace

uint64_t highbytes(const HighPlan& p, int nch) {
    const HighKernelShape& k = p.kernel;
    const uint64_t uch = uint64_t(nch), d = sizeof(double);
    uint64_t b = 2 * uch * highnfft * d;                                   // transform arrays
    b += 2 * uint64_t(highnfft) * d;                                       // the filter's spectrum
    b += uint64_t(dffttabsize(highnfft) + dffttabsize(highnfft / 2)) * d;  // transform tables
    b += uint64_t(tablerows(k)) * uint64_t(k.nt) * d;                      // coefficients
    if (!k.rows) b += uch * uint64_t(polyrunof(k)) * uint64_t(k.nt) * d;  // interpolated rows
    b += p.up ? uch * ucapof(p) * d : uch * (xcapof(p) + ycapof(p)) * d;
    return b;
}

void HighEngineDeleter::operator()(HighEngine* e) const { delete e; }

namespace {

// The positions before the first input: upsampling, the first output at the
// long filter's delay; downsampling, at the source's first frame (plus the
// long filter's delay for minimum phase), with silence before it for the
// first outputs' taps.
void startstate(HighEngine& e) {
    e.nin = 0;
    e.ended = false;
    e.total = e.delivered = 0;
    e.pairs = 0;
    e.ip = e.plan.ip0;
    e.rem = 0;
    e.filled = 0;
    // The filtered signal is silence before its first sample, which the
    // first outputs of minimum phase read.
    e.ubase = e.plan.up ? std::min<int64_t>(0, e.ip - e.kernel.h0 + 1) : 0;
    e.ucomplete = 0;
    e.um = 0;
    e.xbase = e.plan.up ? 0 : std::min<int64_t>(0, e.ip - e.kernel.h0 + 1);
    e.xend = 0;
    e.ybase = e.ycomplete = 0;
}

}  // namespace

Result<HighEnginePtr> makehighengine(int sfrq, int dfrq, int nch, int threads, size_t outcap, Phase phase) {
    Result<HighPlan> plan = planhigh(sfrq, dfrq, phase);
    if (!plan) return plan.error();
    HighEnginePtr ep(new (std::nothrow) HighEngine);
    if (!ep) return resampledetail::nomemory(1, sizeof(HighEngine));
    HighEngine& e = *ep;
    e.plan = plan.value();
    e.nch = nch;
    e.outcap = outcap ? outcap : 1;
    const HighPlan& p = e.plan;
    if (Status st = buildfilter(e.fft, p); !st) return st.error();
    // The kernel's sizes are the plan's; its table is built here.
    static_cast<HighKernelShape&>(e.kernel) = p.kernel;
    if (Status st = buildkernel(e.kernel); !st) return st.error();

    e.team = maketeam(channelteam(threads, nch));
    const size_t uch = size_t(nch), n = size_t(highnfft);
    if (Status st = zalloc(e.re, uch * n); !st) return st.error();
    if (Status st = zalloc(e.im, uch * n); !st) return st.error();
    if (p.up) {
        e.ucap = ucapof(p);
        if (Status st = zalloc(e.ubuf, uch * e.ucap); !st) return st.error();
    } else {
        e.xcap = xcapof(p);
        e.ycap = ycapof(p);
        if (Status st = zalloc(e.xbuf, uch * e.xcap); !st) return st.error();
        if (Status st = zalloc(e.ybuf, uch * e.ycap); !st) return st.error();
    }
    startstate(e);
    if (!e.kernel.rows)
        if (Status st = zalloc(e.coefs, size_t(teamsize(e.team.get())) * polyrunof(e.kernel) * size_t(e.kernel.nt));
            !st)
            return st.error();
#if defined(VARLO_HAVE_AVX2)
    if (activeisa() == Isa::avx2) {
        e.kernels.run = highkern_avx2::pickrun();
        e.kernels.run2 = highkern_avx2::pickrun2();
        e.kernels.interp = highkern_avx2::pickinterp();
    } else
#endif
    {
        e.kernels.run = highkern::pickrun();
        e.kernels.run2 = highkern::pickrun2();
        e.kernels.interp = highkern::pickinterp();
    }
    return ep;
}

size_t highwants(const HighEngine& e) {
    if (e.ended) return 0;
    if (e.plan.up) return size_t(2 * e.plan.block) - e.filled;
    const HighKernel& k = e.kernel;
    const int64_t pair = 2 * int64_t(e.plan.block);
    if (e.um >= pair) return 0;
    // The last input sample the pair's last polyphase output reads.
    const __int128 ahead = __int128(pair - e.um - 1) * (k.ain / k.g) + e.rem;
    const int64_t iplast = e.ip + int64_t(ahead / k.den);
    const int64_t need = iplast - k.h0 + k.nt + 1 - e.xend;
    if (need <= 0) return 0;
    const int64_t low = std::max(std::min(e.ip - k.h0 + 1, e.xend), e.xbase);
    const int64_t room = int64_t(e.xcap) - (e.xend - low);
    return size_t(need < room ? need : room);
}

void highpush(HighEngine& e, const double* in, size_t frames) {
    const size_t uch = size_t(e.nch);
    if (e.plan.up) {
        const size_t bx = size_t(e.plan.block), n = size_t(e.fft.nfft);
        // The frames up to the first block's end into re, the rest into im.
        const size_t tor = e.filled < bx ? std::min(frames, bx - e.filled) : 0;
        for (int ch = 0; ch < e.nch; ++ch) {
            const double* x = in + ch;
            double* r = e.re.get() + size_t(ch) * n + e.filled;
            for (size_t f = 0; f < tor; ++f) r[f] = x[f * uch];
            if (tor == frames) continue;
            double* i = e.im.get() + size_t(ch) * n + (e.filled + tor - bx);
            for (size_t f = tor; f < frames; ++f) i[f - tor] = x[f * uch];
        }
        e.filled += frames;
    } else {
        compacthistory(e);
        const size_t at = size_t(e.xend - e.xbase);
        for (int ch = 0; ch < e.nch; ++ch) {
            double* x = e.xbuf.get() + size_t(ch) * e.xcap + at;
            for (size_t f = 0; f < frames; ++f) x[f] = in[f * uch + size_t(ch)];
        }
        e.xend += int64_t(frames);
    }
    e.nin += frames;
}

void highfinish(HighEngine& e) {
    if (e.ended) return;
    e.ended = true;
    e.total = highlength(e.nin, e.plan.sfrq, e.plan.dfrq);
}

size_t highpull(HighEngine& e, double* out, size_t room) {
    if (room == 0) return 0;
    return e.plan.up ? pullup(e, out, room) : pulldown(e, out, room);
}

uint64_t highlatency(const HighEngine& e) {
    const HighKernel& k = e.kernel;
    const int64_t block = e.plan.block;
    if (e.plan.up) {
        // Pairs of 2 block source frames, each making 4 block samples of the
        // filtered signal final, until the first output's last tap is.
        const int64_t last = e.plan.ip0 - k.h0 + k.nt;
        const int64_t pairs = last / (4 * block) + 1;
        return uint64_t(2 * block * pairs);
    }
    // The first output, ydelay frames into the filtered signal, comes with
    // the first pair that reaches past it; a pair is 2 block polyphase
    // outputs, and the last of them reads source frames up to its position
    // - h0 + nt.
    const int64_t pairs = e.plan.ydelay / block + 1;
    const __int128 at = __int128(2 * block * pairs - 1) * (k.ain / k.g);
    return uint64_t(e.plan.ip0 + int64_t(at / k.den) - k.h0 + k.nt + 1);
}

void highreset(HighEngine& e) {
    const size_t uch = size_t(e.nch), n = size_t(e.fft.nfft);
    auto silence = [](Block<double>& b, size_t count) {
        if (b) std::memset(b.get(), 0, count * sizeof(double));
    };
    silence(e.re, uch * n);
    silence(e.im, uch * n);
    silence(e.ubuf, uch * e.ucap);
    silence(e.xbuf, uch * e.xcap);
    silence(e.ybuf, uch * e.ycap);
    silence(e.coefs, size_t(teamsize(e.team.get())) * polyrunof(e.kernel) * size_t(e.kernel.nt));
    startstate(e);
}

}  // namespace varlo
