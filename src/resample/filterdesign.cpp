// Kaiser-windowed sinc low-pass design, in double precision.
#include <cmath>

#include "resample/resample.h"

namespace varlo {

namespace {
#include "resample/besseltable.inc"

// Coefficients run from the highest power down: {2, 3, 4} at v = 10 goes 2, 23, 234.
template <size_t N>
double horner(const double (&c)[N], double v) {
    double p = c[0];
    for (size_t j = 1; j < N; ++j) p = p * v + c[j];
    return p;
}
}  // namespace

double kaiseralpha(double a) {
    if (a <= 21.0) return 0.0;
    if (a > 50.0) return 0.1102 * (a - 8.7);
    return 0.5842 * std::pow(a - 21.0, 0.4) + 0.07886 * (a - 21.0);
}

double besseli0(double x) {
    const double u = std::fabs(x);
    // Negated so that NaN enters here too; with u >= 8.5 it would reach the int cast at the end.
    if (!(u < 8.5)) {
        if (u != u) return u;  // NaN
        if (u < 12.5) {
            const int k = static_cast<int>(u);
            // k is 8 to 12, hence rows 0 to 4: u = 9.25 takes row 1 at 0.25.
            return horner(i0mid[k - 8], u - k);
        }
        if (u > 800.0) return HUGE_VAL;  // beyond the double range
        const double t = 60.0 / u;
        return horner(i0large[static_cast<int>(t)], t) * std::sqrt(t) * std::exp(u);
    }
    const double t = u * u * 0.0625;
    return horner(i0small[static_cast<int>(t)], t);
}

// n counts from the window's centre; beyond (len - 1) / 2 either way the square root gives NaN.
double kaiserwindow(double n, int len, double alpha, double i0alpha) {
    const double l1 = len - 1.0;
    return besseli0(alpha * std::sqrt(1.0 - 4.0 * n * n / (l1 * l1))) / i0alpha;
}

double sinc(double x) { return x == 0.0 ? 1.0 : std::sin(x) / x; }

// n counts from the centre tap, whose value is 2 fc / fs: 0.5 for fc = fs / 4.
double lowpasstap(int n, double fc, double fs) {
    const double r = 1.0 / fs;
    return 2.0 * fc * r * sinc(n * 6.283185307179586 * fc * r);
}

}  // namespace varlo
