// Fits the coefficient rows of besseli0() and prints them as the C++ table
// src/resample/besseltable.inc.  Run it to regenerate or check the table:
//
//   besselfit > src/resample/besseltable.inc     (table on stdout)
//   besselfit                                    (error report on stderr)
//
// I0(u) is evaluated piecewise on u = |x|:
//   u <  8.5:        P(t), t = (u/4)^2, row floor(t), 13 coefficients;
//   8.5 <= u < 12.5: P(d), d = u - floor(u), row floor(u) - 8, 14 coefficients;
//   u >= 12.5:       P(t) sqrt(t) e^u, t = 60/u, row floor(t), 9 coefficients.
// Each row is the polynomial interpolating the target at Chebyshev nodes of
// its sub-interval (close to the minimax fit), computed in long double and
// written in powers of the evaluation variable itself.  Row 0 of the first
// range (the power series written in t) and row 0 of the last (the asymptotic
// series written in t) are kept as the established rows below.
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

using ld = long double;

// I0 by its power series: every term is positive, so there is no cancellation
// and long double carries about 19 digits for any u up to a few hundred.
ld i0series(ld u) {
    const ld q = u * u / 4;
    ld term = 1, sum = 1;
    for (int m = 1; m < 2000; ++m) {
        term *= q / (ld(m) * m);
        sum += term;
        if (term < sum * 1e-22L) break;
    }
    return sum;
}

// e^-u sqrt(2 pi u) I0(u) by its asymptotic series, accurate for large u.
ld i0scaledasym(ld u) {
    ld term = 1, sum = 1;
    for (int k = 1; k < 200; ++k) {
        const ld next = term * (2 * k - 1) * (2 * k - 1) / (8 * k * u);
        if (next > term) break;  // the series has started to diverge
        term = next;
        sum += term;
        if (term < sum * 1e-22L) break;
    }
    return sum;
}

const ld pi = 3.141592653589793238462643383279502884L;

// Target of the last range as a function of t = 60/u: I0(u) e^-u / sqrt(t).
ld largetarget(ld t) {
    const ld u = 60 / t;
    if (u > 55) return i0scaledasym(u) / std::sqrt(2 * pi * u) / std::sqrt(t);
    return i0series(u) * std::exp(-u) / std::sqrt(t);
}

// Coefficients, highest power first, of the polynomial of degree n-1 in v that
// interpolates f at n Chebyshev nodes of [a, b].
template <typename F>
std::vector<ld> chebfit(F f, ld a, ld b, int n) {
    std::vector<ld> fx(n), cheb(n, 0);
    for (int i = 0; i < n; ++i) fx[i] = f((a + b) / 2 + (b - a) / 2 * std::cos(pi * (i + 0.5L) / n));
    for (int j = 0; j < n; ++j) {
        ld s = 0;
        for (int i = 0; i < n; ++i) s += fx[i] * std::cos(pi * j * (i + 0.5L) / n);
        cheb[j] = s * 2 / n;
    }
    cheb[0] /= 2;
    // T_j(alpha v + beta) in powers of v (lowest first), by the recurrence.
    const ld alpha = 2 / (b - a), beta = -(a + b) / (b - a);
    std::vector<ld> tprev(n, 0), tcur(n, 0), mono(n, 0);
    tprev[0] = 1;                       // T_0
    tcur[0] = beta, tcur[1] = alpha;    // T_1
    for (int k = 0; k < n; ++k) mono[k] += cheb[0] * tprev[k];
    if (n > 1)
        for (int k = 0; k < n; ++k) mono[k] += cheb[1] * tcur[k];
    for (int j = 2; j < n; ++j) {
        std::vector<ld> tnext(n, 0);
        for (int k = 0; k < n; ++k) {
            tnext[k] = 2 * beta * tcur[k] - tprev[k];
            if (k > 0) tnext[k] += 2 * alpha * tcur[k - 1];
        }
        for (int k = 0; k < n; ++k) mono[k] += cheb[j] * tnext[k];
        tprev = tcur;
        tcur = tnext;
    }
    return std::vector<ld>(mono.rbegin(), mono.rend());
}

double horner(const std::vector<double>& c, double v) {
    double p = c[0];
    for (size_t j = 1; j < c.size(); ++j) p = p * v + c[j];
    return p;
}

const std::vector<double> smallrow0 = {
    8.524682068201687e-11, 2.5966600546497407e-09, 7.968999456864018e-08, 1.990671040966775e-06,
    4.0312469446528e-05,   0.0006449987160622426,  0.007901234576193059,  0.07111111110920705,
    0.4444444444447249,    1.7777777777777533,     4.000000000000001,     4.0,
    1.0};
const std::vector<double> largerow0 = {
    2.5568678676452704e-15, 3.039395379230592e-14, 6.334375199109483e-13,
    1.504129801183301e-11,  4.4569436918556543e-10, 1.746393051427168e-08,
    1.0059224011079853e-06, 0.00010729838945088577, 0.05150322693642528};

std::vector<double> todouble(const std::vector<ld>& c) { return std::vector<double>(c.begin(), c.end()); }

void printrows(const char* name, const std::vector<std::vector<double>>& rows) {
    std::printf("constexpr double %s[5][%zu] = {\n", name, rows[0].size());
    for (const auto& r : rows) {
        std::printf("    {");
        for (size_t j = 0; j < r.size(); ++j) std::printf("%s%.17g", j ? ", " : "", r[j]);
        std::printf("},\n");
    }
    std::printf("};\n");
}

}  // namespace

int main() {
    std::vector<std::vector<double>> small(5), mid(5), large(5);
    small[0] = smallrow0;
    for (int k = 1; k < 5; ++k) {
        // Row 4 serves t in [4, 4.515625) but is fitted on all of [4, 5]: on the
        // short interval the powers of t cancel badly in double evaluation.
        const ld hi = k + 1;
        small[k] = todouble(chebfit([](ld t) { return i0series(4 * std::sqrt(t)); }, k, hi, 13));
    }
    for (int r = 0; r < 5; ++r) {
        const int k = r + 8;
        const ld lo = k == 8 ? 0.5L : 0, hi = k == 12 ? 0.5L : 1;
        mid[r] = todouble(chebfit([k](ld d) { return i0series(k + d); }, lo, hi, 14));
    }
    large[0] = largerow0;
    for (int k = 1; k < 5; ++k) {
        const ld hi = k == 4 ? 4.8L : k + 1;
        large[k] = todouble(chebfit(largetarget, k, hi, 9));
    }

    std::printf("// Coefficient rows of besseli0(), highest power first.\n");
    std::printf("// Generated by tools/besselfit; regenerate instead of editing.\n");
    printrows("i0small", small);
    printrows("i0mid", mid);
    printrows("i0large", large);

    // Report: the two independent references against each other where both
    // converge, and each row's worst relative error in double evaluation.
    ld cross = 0;
    for (ld u = 30; u <= 200; u += 0.25L) {
        const ld s = i0series(u) * std::exp(-u) * std::sqrt(2 * pi * u);
        cross = std::fmax(cross, std::fabs(s / i0scaledasym(u) - 1));
    }
    std::fprintf(stderr, "series vs asymptotic on 30..200: max relative difference %.3Lg\n", cross);
    double worst = 0;
    double rowworst[3][5] = {};
    for (int i = 0; i <= 1000000; ++i) {
        const double u = 100.0 * i / 1000000;
        double got;
        if (u < 8.5) {
            const double t = u * u * 0.0625;
            got = horner(small[int(t)], t);
        } else if (u < 12.5) {
            const int k = int(u);
            got = horner(mid[k - 8], u - k);
        } else {
            const double t = 60.0 / u;
            got = horner(large[int(t)], t) * std::sqrt(t) * std::exp(u);
        }
        const ld want = i0series(u);
        const double err = double(std::fabs(got / want - 1));
        const int range = u < 8.5 ? 0 : u < 12.5 ? 1 : 2;
        const int row = range == 0 ? int(u * u * 0.0625) : range == 1 ? int(u) - 8 : int(60.0 / u);
        rowworst[range][row] = std::fmax(rowworst[range][row], err);
        worst = std::fmax(worst, err);
    }
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 5; ++k)
            std::fprintf(stderr, "range %d row %d: max relative error %.3g\n", r + 1, k, rowworst[r][k]);
    std::fprintf(stderr, "besseli0 on 0..100 (1e6 points): max relative error %.3g\n", worst);
    return worst < 1e-14 && cross < 1e-15 ? 0 : 1;
}
