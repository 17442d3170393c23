// Coding converted values into output frames: scaled, rounded or quantised
// with dither, clipped, packed; or kept as floating-point values.
#include <cmath>
#include <cstring>
#include <type_traits>

#include "base/rounding.h"
#include "convert/detail.h"
#include "dither/dither.h"

namespace varlo::convertdetail {

namespace {

// x times g rounded to the nearest integer, halves away from zero, for n
// values, when every result lies in lo..hi: the common case, done without a
// branch per value so that the loop vectorises.  Otherwise false, and the
// caller codes the values one by one with clipping and the peak.  A value
// strictly between lo - 0.5 and hi + 0.5 rounds into the range, and
// truncating it to int is the rounding's own truncation.  For floats, x g
// and x g +- 0.5 are exact in double; a double product y is below 2^24 in
// magnitude here, so y +- 0.5 is exact too.
template <class T>
bool roundwithin(const T* __restrict x, T g, int* __restrict q, size_t n, int lo, int hi) {
    const double below = lo - 0.5, above = hi + 0.5;
    bool inside = true;
    for (size_t i = 0; i < n; ++i) {
        const double y = double(x[i] * g);
        const bool in = (y > below) & (y < above);
        inside &= in;
        // Only values in range are converted: another would be undefined.
        const double r = in ? y : 0.0;
        q[i] = int(r < 0 ? r - 0.5 : r + 0.5);
    }
    return inside;
}

// 32-bit words: the value times the gain and the full scale in double, then
// rounded halves away from zero and clipped, the peak and the count kept as
// for the shorter words.
int round32(double y, double& peak, uint64_t& clipped) {
    const double t = y < 0 ? std::trunc(y - 0.5) : std::trunc(y + 0.5);
    if (!(t == t)) return 0;
    if (t < -2147483648.0) {
        const double ratio = t / -2147483648.0;
        if (ratio > peak) peak = ratio;
        ++clipped;
        return INT32_MIN;
    }
    if (t > 2147483647.0) {
        const double ratio = t / 2147483647.0;
        if (ratio > peak) peak = ratio;
        ++clipped;
        return INT32_MAX;
    }
    return int(t);
}

// n values of q stored as the coding says from out on.
void packints(const int* __restrict q, size_t n, const Coding& c, unsigned char* __restrict out) {
    if (c.kind == OutKind::int16) {
        int16_t* o = reinterpret_cast<int16_t*>(out);
        for (size_t i = 0; i < n; ++i) o[i] = int16_t(q[i]);
        return;
    }
    if (c.kind == OutKind::int32) {
        int32_t* o = reinterpret_cast<int32_t*>(out);
        for (size_t i = 0; i < n; ++i) o[i] = int32_t(q[i]);
        return;
    }
    switch (c.bits) {
        case 8:
            for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(q[i] + 128);
            break;
        case 16:
            for (size_t i = 0; i < n; ++i) {
                out[2 * i] = static_cast<unsigned char>(q[i]);
                out[2 * i + 1] = static_cast<unsigned char>(q[i] >> 8);
            }
            break;
        case 32:
            for (size_t i = 0; i < n; ++i) {
                const uint32_t v = uint32_t(q[i]);
                out[4 * i] = static_cast<unsigned char>(v);
                out[4 * i + 1] = static_cast<unsigned char>(v >> 8);
                out[4 * i + 2] = static_cast<unsigned char>(v >> 16);
                out[4 * i + 3] = static_cast<unsigned char>(v >> 24);
            }
            break;
        default:
            for (size_t i = 0; i < n; ++i) {
                out[3 * i] = static_cast<unsigned char>(q[i]);
                out[3 * i + 1] = static_cast<unsigned char>(q[i] >> 8);
                out[3 * i + 2] = static_cast<unsigned char>(q[i] >> 16);
            }
            break;
    }
}

// Values are rounded and packed in runs of this many, through a buffer on
// the stack.
constexpr size_t coderun = 1024;

const OutRange& rangeof(const Coding& c) { return outranges[c.bits / 8]; }

// A floating-point value of the output: x times the gain in double,
// rounded once to the output's type.  Not clipped (but for a gain beyond
// single precision, whose values saturate at the largest float); the peak
// is the largest magnitude.
template <class T>
void codefloat(const Coder& c, const T* x, size_t n, unsigned char* out, double& peak) {
    if (c.out.kind == OutKind::float32) {
        float* o = reinterpret_cast<float*>(out);
        if (beyondsingle(c.gain)) {
            for (size_t i = 0; i < n; ++i) {
                o[i] = saturatefloat(double(x[i]) * c.gain);
                const double a = double(std::fabs(o[i]));
                peak = a > peak ? a : peak;
            }
            return;
        }
        for (size_t i = 0; i < n; ++i) {
            o[i] = static_cast<float>(double(x[i]) * c.gain);
            const double a = double(std::fabs(o[i]));
            peak = a > peak ? a : peak;
        }
    } else {
        double* o = reinterpret_cast<double*>(out);
        for (size_t i = 0; i < n; ++i) {
            o[i] = double(x[i]) * c.gain;
            const double a = std::fabs(o[i]);
            peak = a > peak ? a : peak;
        }
    }
}

// The store of two-pass mode: each value times the gain in the sample type,
// as floats, or doubles for a precise profile.  Floats of a gain beyond
// single precision saturate at the largest float.
template <bool saturate, class T>
void storevalues(const Coder& c, const T* x, size_t n, unsigned char* out, double& peak) {
    for (size_t i = 0; i < n; ++i, out += sizeof(T)) {
        const T v = saturate ? T(saturatefloat(x[i] * c.gain)) : static_cast<T>(x[i] * c.gain);
        const double a = double(std::fabs(v));
        // As fmax: a value that is not a number leaves the peak.
        peak = a > peak ? a : peak;
        if constexpr (std::is_same_v<T, float>)
            puttemp(v, out);
        else
            puttempd(v, out);
    }
}

template <class T>
void codestore(const Coder& c, const T* x, size_t n, unsigned char* out, double& peak) {
    if (std::is_same_v<T, float> && beyondsingle(c.gain)) return storevalues<true>(c, x, n, out, peak);
    storevalues<false>(c, x, n, out, peak);
}

// Codes the interleaved values first .. first + n - 1 without dither,
// raising peak and counting what is clipped.
template <class T>
void codeplain(const Coder& c, const T* x, size_t first, size_t n, unsigned char* out, double& peak,
               uint64_t& clipped) {
    out += first * size_t(c.bytes);
    x += first;
    if (c.out.kind == OutKind::store) return codestore(c, x, n, out, peak);
    if (!isintegral(c.out)) return codefloat(c, x, n, out, peak);
    int q[coderun];
    if (c.out.bits == 32) {
        const double g = c.gain * 2147483647.0;
        for (size_t at = 0; at < n; at += coderun) {
            const size_t run = n - at < coderun ? n - at : coderun;
            for (size_t i = 0; i < run; ++i) q[i] = round32(double(x[at + i]) * g, peak, clipped);
            packints(q, run, c.out, out + at * size_t(c.bytes));
        }
        return;
    }
    const int wb = c.out.bits / 8;
    const OutRange& range = rangeof(c.out);
    // A gain beyond single precision makes gq infinite: roundwithin then
    // finds no value in range, and the values one by one clip, 0 times it
    // (no number) rounding to 0, as under a large finite gain.
    const T gq = static_cast<T>(c.gain * range.fs);
    for (size_t at = 0; at < n; at += coderun) {
        const size_t run = n - at < coderun ? n - at : coderun;
        if (!roundwithin(x + at, gq, q, run, range.lo, range.hi))
            for (size_t i = 0; i < run; ++i) q[i] = clipsample(roundsample(x[at + i] * gq), wb, peak, clipped);
        packints(q, run, c.out, out + at * size_t(c.bytes));
    }
}

// The scaled gain with which values enter the quantiser: rounded to the
// sample type for the shorter words, in double for 32 bits.
template <class T>
double quantgain(const Coder& c) {
    if (c.out.bits == 32) return c.gain * 2147483647.0;
    return double(finitegain<T>(c.gain * rangeof(c.out).fs));
}

// Quantises the frames of channel ch with dither into q (one int per
// frame), taking the noise values the interleaved order gives them.
template <class T>
void quantizechannel(const Coder& c, const T* x, size_t frames, int ch, int* q, double& peak, uint64_t& clipped) {
    const double gq = quantgain<T>(c);
    const size_t uch = size_t(c.nch);
    const uint32_t base = c.quant->noisepos + uint32_t(ch);
    for (size_t f = 0; f < frames; ++f)
        q[f] = quantizeat(*c.quant, double(x[f * uch + size_t(ch)]) * gq, peak, clipped, c.dither, ch,
                          base + uint32_t(f * uch));
}

template <class T>
struct CodeJob {
    const Coder* c;
    const T* x;
    size_t frames;
    unsigned char* out;
    int phase;  // with dither: 0 quantises by channel, 1 packs by frames
    size_t stride;  // of the channels' rows in c.qbuf
};

// Member m's share of frames 0 .. frames - 1.
size_t sharestart(size_t frames, int m, int members) { return frames * size_t(m) / size_t(members); }

bool dithered(const Coder& c) { return c.dither != 0 && isintegral(c.out); }

template <class T>
void codejob(void* ctx, int member) {
    const CodeJob<T>& j = *static_cast<const CodeJob<T>*>(ctx);
    const Coder& c = *j.c;
    const int members = teamsize(c.team);
    const size_t uch = size_t(c.nch);
    double& peak = c.peaks[member];
    // Counted here, and stored once: the members' counts share cache lines.
    uint64_t clipped = 0;
    if (dithered(c) && j.phase == 0) {
        for (int ch = member; ch < c.nch; ch += members)
            quantizechannel(c, j.x, j.frames, ch, c.qbuf + size_t(ch) * j.stride, peak, clipped);
        c.clips[member] = clipped;
        return;
    }
    const size_t f0 = sharestart(j.frames, member, members), f1 = sharestart(j.frames, member + 1, members);
    if (!dithered(c)) {
        codeplain(c, j.x, f0 * uch, (f1 - f0) * uch, j.out, peak, clipped);
        c.clips[member] = clipped;
        return;
    }
    // Interleave the channels' values and pack them.
    int q[coderun];
    const size_t step = coderun / uch > 0 ? coderun / uch : 1;
    for (size_t f = f0; f < f1; f += step) {
        const size_t run = f1 - f < step ? f1 - f : step;
        if (run * uch > coderun) {
            // More channels than a run holds: one frame at a time.
            for (size_t ch = 0; ch < uch; ++ch) {
                const int v = c.qbuf[ch * j.stride + f];
                packints(&v, 1, c.out, j.out + (f * uch + ch) * size_t(c.bytes));
            }
            continue;
        }
        for (size_t i = 0; i < run; ++i)
            for (size_t ch = 0; ch < uch; ++ch) q[i * uch + ch] = c.qbuf[ch * j.stride + f + i];
        packints(q, run * uch, c.out, j.out + f * uch * size_t(c.bytes));
    }
}

}  // namespace

template <class T>
void codeblock(Coder& c, const T* x, size_t frames, unsigned char* out) {
    const size_t n = frames * size_t(c.nch);
    const int members = teamsize(c.team);
    if (members == 1) {
        if (!dithered(c)) {
            codeplain(c, x, 0, n, out, c.peak, c.clipped);
            return;
        }
        const double gq = quantgain<T>(c);
        int ch = 0;
        for (size_t i = 0; i < n; ++i) {
            const int v = quantize(*c.quant, double(x[i]) * gq, c.peak, c.clipped, c.dither, ch);
            packints(&v, 1, c.out, out + i * size_t(c.bytes));
            if (++ch == c.nch) ch = 0;
        }
        return;
    }
    for (int m = 0; m < members; ++m) {
        c.peaks[m] = c.peak;
        c.clips[m] = 0;
    }
    CodeJob<T> j{&c, x, frames, out, 0, frames};
    teamrun(c.team, codejob<T>, &j);
    if (dithered(c)) {
        j.phase = 1;
        teamrun(c.team, codejob<T>, &j);
        c.quant->noisepos += uint32_t(n);
    }
    // The peak is a maximum and the count a sum: the same whichever member
    // saw them.
    for (int m = 0; m < members; ++m) {
        c.peak = c.peaks[m] > c.peak ? c.peaks[m] : c.peak;
        c.clipped += c.clips[m];
    }
}

template void codeblock<float>(Coder&, const float*, size_t, unsigned char*);
template void codeblock<double>(Coder&, const double*, size_t, unsigned char*);

template <class T>
void quantizerow(const Coder& c, const T* row, int ch, size_t f0, size_t f1, int* q, double& peak,
                 uint64_t& clipped) {
    const double gq = quantgain<T>(c);
    const uint32_t uch = uint32_t(c.nch);
    const uint32_t base = c.quant->noisepos + uint32_t(ch);
    for (size_t f = f0; f < f1; ++f)
        q[f] = quantizeat(*c.quant, double(row[f]) * gq, peak, clipped, c.dither, ch, base + uint32_t(f) * uch);
}

template void quantizerow<float>(const Coder&, const float*, int, size_t, size_t, int*, double&, uint64_t&);

template <class T>
void quantizeframes(const Coder& c, const T* x, int first, int every, size_t f0, size_t f1, int* q, size_t stride,
                    double& peak, uint64_t& clipped) {
    const double gq = quantgain<T>(c);
    const uint32_t uch = uint32_t(c.nch);
    const size_t step = size_t(c.nch);
    // Frame by frame, so that the channels' chains of error feedback, which
    // do not depend on each other, overlap in the processor.
    for (size_t f = f0; f < f1; ++f) {
        const uint32_t pos = c.quant->noisepos + uint32_t(f) * uch;
        for (int ch = first; ch < c.nch; ch += every)
            q[size_t(ch) * stride + f] =
                quantizeat(*c.quant, double(x[f * step + size_t(ch)]) * gq, peak, clipped, c.dither, ch,
                           pos + uint32_t(ch));
    }
}

template void quantizeframes<float>(const Coder&, const float*, int, int, size_t, size_t, int*, size_t, double&,
                                    uint64_t&);

void packrows(Coder& c, size_t stride, size_t frames, unsigned char* out) {
    CodeJob<float> j{&c, nullptr, frames, out, 1, stride};
    teamrun(c.team, codejob<float>, &j);
    c.quant->noisepos += uint32_t(frames * size_t(c.nch));
}

template <class T>
void codesame(Coder& c, const T* x, size_t n, uint64_t first, unsigned char* out) {
    if (c.out.kind == OutKind::store) return codestore(c, x, n, out, c.peak);
    if (!isintegral(c.out)) return codefloat(c, x, n, out, c.peak);
    int ch = int(first % uint64_t(c.nch));
    const bool wide = c.out.bits == 32;
    const T fs = wide ? T(0) : T(rangeof(c.out).fs);
    const int wb = c.out.bits / 8;
    for (size_t i = 0; i < n; ++i) {
        const T s = static_cast<T>(x[i] * c.gain);
        int r;
        if (wide) {
            const double v = double(s) * 2147483647.0;
            r = c.dither ? quantize(*c.quant, v, c.peak, c.clipped, c.dither, ch) : round32(v, c.peak, c.clipped);
        } else {
            const T v = s * fs;
            r = c.dither ? quantize(*c.quant, double(v), c.peak, c.clipped, c.dither, ch)
                         : clipsample(roundsample(v), wb, c.peak, c.clipped);
        }
        packints(&r, 1, c.out, out + i * size_t(c.bytes));
        if (++ch == c.nch) ch = 0;
    }
}

template void codesame<float>(Coder&, const float*, size_t, uint64_t, unsigned char*);
template void codesame<double>(Coder&, const double*, size_t, uint64_t, unsigned char*);

}  // namespace varlo::convertdetail
