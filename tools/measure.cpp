#include "measure.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>

namespace measure {

namespace {

const double pi = 3.14159265358979323846;
using cd = std::complex<double>;

// In-place radix-2 DFT with e^{-2 pi i jk/n}, the twiddles of each stage
// computed directly from their angle.
void fft(std::vector<cd>& a) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        std::vector<cd> w(len / 2);
        for (size_t k = 0; k < len / 2; ++k) w[k] = std::polar(1.0, -2 * pi * double(k) / double(len));
        for (size_t i = 0; i < n; i += len)
            for (size_t k = 0; k < len / 2; ++k) {
                const cd u = a[i + k], v = a[i + k + len / 2] * w[k];
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
    }
}

double besseli0series(double x) {
    double term = 1.0, sum = 1.0;
    for (int k = 1; k < 500 && term > 1e-20 * sum; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
    }
    return sum;
}

std::vector<double> kaiser(size_t n, double beta) {
    const double i0 = besseli0series(beta);
    std::vector<double> w(n);
    for (size_t i = 0; i < n; ++i) {
        const double r = 2.0 * double(i) / double(n - 1) - 1.0;
        w[i] = besseli0series(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0;
    }
    return w;
}

// Least-squares fit of a sin + b cos + c at freq over x[from .. to).
void fit(const std::vector<double>& x, size_t from, size_t to, double freq, int rate, double& a, double& b,
         double& c) {
    // Normal equations of the three columns, solved by Cramer's rule.
    double m[3][3] = {}, r[3] = {};
    for (size_t i = from; i < to; ++i) {
        const double t = 2 * pi * freq * double(i) / rate;
        const double v[3] = {std::sin(t), std::cos(t), 1.0};
        for (int p = 0; p < 3; ++p) {
            for (int q = 0; q < 3; ++q) m[p][q] += v[p] * v[q];
            r[p] += v[p] * x[i];
        }
    }
    auto det3 = [](const double k[3][3]) {
        return k[0][0] * (k[1][1] * k[2][2] - k[1][2] * k[2][1]) - k[0][1] * (k[1][0] * k[2][2] - k[1][2] * k[2][0]) +
               k[0][2] * (k[1][0] * k[2][1] - k[1][1] * k[2][0]);
    };
    const double d = det3(m);
    double s[3];
    for (int col = 0; col < 3; ++col) {
        double k[3][3];
        for (int p = 0; p < 3; ++p)
            for (int q = 0; q < 3; ++q) k[p][q] = q == col ? r[p] : m[p][q];
        s[col] = det3(k) / d;
    }
    a = s[0], b = s[1], c = s[2];
}

}  // namespace

std::vector<double> spectrum(const std::vector<double>& x, size_t from, size_t n, double beta) {
    const std::vector<double> w = kaiser(n, beta);
    std::vector<cd> v(n);
    double wsum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        v[i] = x[from + i] * w[i];
        wsum += w[i];
    }
    fft(v);
    std::vector<double> amp(n / 2 + 1);
    for (size_t k = 0; k <= n / 2; ++k) amp[k] = 2.0 * std::abs(v[k]) / wsum;
    return amp;
}

double strongestdb(const std::vector<double>& x, size_t from, size_t n, int rate, double lo, double hi,
                   double* where, double beta) {
    const std::vector<double> amp = spectrum(x, from, n, beta);
    double best = 0.0, at = 0.0;
    for (size_t k = 0; k <= n / 2; ++k) {
        const double f = double(k) * rate / double(n);
        if (f >= lo && f <= hi && amp[k] > best) best = amp[k], at = f;
    }
    if (where) *where = at;
    return 20 * std::log10(best);
}

double amplitude(const std::vector<double>& x, size_t from, size_t to, double freq, int rate) {
    double a, b, c;
    fit(x, from, to, freq, rate, a, b, c);
    return std::hypot(a, b);
}

double lag(const std::vector<double>& src, int inrate, const std::vector<double>& out, int outrate, double freq,
           double t0, double t1) {
    // The frames n of x whose times n / rate lie in [t0, t1), and the
    // tone a sin + b cos fitted there as the complex b - i a: the tone is
    // then |z| cos(2 pi freq t + arg z).
    auto phasor = [&](const std::vector<double>& x, int rate, cd& z) {
        const size_t from = size_t(std::max(0.0, std::ceil(t0 * rate)));
        const size_t to = std::min(x.size(), size_t(std::max(0.0, std::ceil(t1 * rate))));
        if (from >= to) return false;
        double a, b, c;
        fit(x, from, to, freq, rate, a, b, c);
        z = cd(b, -a);
        return true;
    };
    cd zin, zout;
    if (!phasor(src, inrate, zin) || !phasor(out, outrate, zout)) return std::nan("");
    // y(t) = x(t - tau) turns the phase by -2 pi freq tau; arg() lies in
    // (-pi, pi].
    const double dphi = std::arg(zout * std::conj(zin));
    return -dphi / (2 * pi * freq) * outrate;
}

double thdn(const std::vector<double>& x, size_t from, size_t n, double freq, int rate, double lo, double hi,
            double beta) {
    double a, b, c;
    fit(x, from, from + n, freq, rate, a, b, c);
    std::vector<double> r(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = 2 * pi * freq * double(from + i) / rate;
        r[i] = x[from + i] - (a * std::sin(t) + b * std::cos(t) + c);
    }
    // Power in the band: by Parseval, the windowed bins' squares summed over
    // both signs of frequency, over n times the window's energy.
    const std::vector<double> w = kaiser(n, beta);
    std::vector<cd> v(n);
    double wsq = 0.0;
    for (size_t i = 0; i < n; ++i) {
        v[i] = r[i] * w[i];
        wsq += w[i] * w[i];
    }
    fft(v);
    double band = 0.0;
    for (size_t k = 1; k < n / 2; ++k) {
        const double f = double(k) * rate / double(n);
        if (f >= lo && f <= hi) band += 2.0 * std::norm(v[k]);
    }
    band /= double(n) * wsq;
    const double tone = (a * a + b * b) / 2.0;
    return 10 * std::log10(band / tone);
}

std::vector<int> tone(double freq, double db, int rate, double seconds, int bits, double fade, bool dither,
                      unsigned seed) {
    const size_t n = size_t(seconds * rate);
    const size_t nf = size_t(fade * rate);
    const double fs = std::ldexp(1.0, bits - 1) - 1, amp = std::pow(10.0, db / 20.0);
    // A small linear congruential generator: the same noise on every system.
    uint64_t state = seed * 6364136223846793005ull + 1442695040888963407ull;
    auto uniform = [&]() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return double(state >> 11) * (1.0 / 9007199254740992.0);
    };
    std::vector<int> w(n);
    for (size_t i = 0; i < n; ++i) {
        double g = 1.0;
        if (i < nf) g = 0.5 - 0.5 * std::cos(pi * double(i) / double(nf));
        if (n - 1 - i < nf) g = 0.5 - 0.5 * std::cos(pi * double(n - 1 - i) / double(nf));
        double v = g * amp * fs * std::sin(2 * pi * freq * double(i) / rate);
        if (dither) v += uniform() - uniform();
        w[i] = int(std::lround(std::clamp(v, -fs - 1, fs)));
    }
    return w;
}

}  // namespace measure
