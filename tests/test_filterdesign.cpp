// Filter design against independent references: a long-double power series
// for I0, Kaiser's formula at known points, and the frequency response of a
// designed filter computed directly in double.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "resample/resample.h"
#include "testutil.h"

using namespace varlo;

namespace {

long double i0reference(long double u) {
    const long double q = u * u / 4;
    long double term = 1, sum = 1;
    for (int m = 1; m < 1000; ++m) {
        term *= q / ((long double)m * m);
        sum += term;
        if (term < sum * 1e-21L) break;
    }
    return sum;
}

}  // namespace

TEST(FilterDesign, KaiserAlpha) {
    const struct {
        double a, want;
    } cases[] = {{0.0, 0.0},  {21.0, 0.0}, {21.5, 0.48217080907768733}, {30.0, 2.1166248611409806},
                 {50.0, 4.533514120981248}, {60.0, 5.65326}, {96.0, 9.62046}, {120.0, 12.26526}};
    for (const auto& c : cases) EXPECT_NEAR(kaiseralpha(c.a), c.want, 1e-13 * (1 + c.want)) << c.a;
    EXPECT_NEAR(kaiseralpha(std::nextafter(50.0, 100.0)), 4.55126, 1e-9);  // the formulas do not meet
}

TEST(FilterDesign, BesselI0KnownValues) {
    const struct {
        double x, want;
    } cases[] = {{0.0, 1.0},
                 {1.0, 1.2660658777520084},
                 {4.0, 11.30192195213633},
                 {-4.0, 11.30192195213633},
                 {8.5, 683.1619269901156},
                 {12.5, 30596.33515578515},
                 {12.26526, 24430.40185694905}};
    for (const auto& c : cases) EXPECT_NEAR(besseli0(c.x), c.want, 2e-15 * c.want) << c.x;
    EXPECT_EQ(besseli0(0.0), 1.0);
}

TEST(FilterDesign, BesselI0RelativeErrorUpTo100) {
    double worst = 0, at = 0;
    for (int i = 0; i <= 200000; ++i) {
        const double u = 100.0 * i / 200000;
        const double err = double(std::fabs(besseli0(u) / i0reference(u) - 1));
        if (err > worst) worst = err, at = u;
    }
    EXPECT_LT(worst, 1e-14) << "at u = " << at;
    // The seams between the rows: the two rows meeting there agree.
    for (double seam : {4.0, 4 * std::sqrt(2.0), 4 * std::sqrt(3.0), 8.0, 8.5, 9.0, 10.0, 11.0, 12.0, 12.5,
                        15.0, 20.0, 30.0, 60.0}) {
        const double b = std::nextafter(seam, 0.0);
        const double ratio = besseli0(b) / besseli0(seam);
        const double want = double(i0reference(b) / i0reference(seam));
        EXPECT_NEAR(ratio, want, 2e-15) << seam;
    }
}

// The committed table is what the fitting program makes.
TEST(FilterDesign, BesselTableRegenerates) {
    const auto r = testutil::runshell(VARLO_BESSELFIT);
    EXPECT_EQ(r.status, 0) << r.err;
    std::ifstream in(std::string(VARLO_SOURCE_DIR) + "/src/resample/besseltable.inc");
    const std::string committed((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(r.out, committed);
}

TEST(FilterDesign, WindowSincAndTaps) {
    const double alpha = 12.26526, i0a = besseli0(alpha);
    for (int len : {3, 101, 16383}) {
        EXPECT_EQ(kaiserwindow(0, len, alpha, i0a), 1.0) << len;
        EXPECT_NEAR(kaiserwindow((len - 1) / 2.0, len, alpha, i0a), 1 / i0a, 1e-19) << len;
        EXPECT_EQ(kaiserwindow(1, len, 0.0, 1.0), 1.0);
    }
    EXPECT_NEAR(1 / i0a, 4.09e-5, 0.01e-5);
    EXPECT_EQ(sinc(0.0), 1.0);
    EXPECT_EQ(sinc(-0.0), 1.0);
    EXPECT_NE(sinc(M_PI), 0.0);
    EXPECT_NEAR(sinc(M_PI), 3.9e-17, 0.1e-17);
    EXPECT_EQ(lowpasstap(0, 11025.0, 44100.0), 0.5);
    for (int n = 1; n < 50; ++n) EXPECT_EQ(lowpasstap(n, 1234.5, 48000.0), lowpasstap(-n, 1234.5, 48000.0));
}

// A designed filter meets its stop band: the response, summed directly in
// double, stays below -A dB (with a little margin) beyond the transition band
// that Kaiser's length formula promises, and is flat in the pass band.
TEST(FilterDesign, DesignedFilterMeetsItsStopBand) {
    for (double a : {120.0, 96.0}) {
        const double fs = 48000, fc = 12000;
        const int len = 511;
        const double alpha = kaiseralpha(a), i0a = besseli0(alpha);
        std::vector<double> h(len);
        for (int i = 0; i < len; ++i) {
            const int n = i - len / 2;
            h[size_t(i)] = lowpasstap(n, fc, fs) * kaiserwindow(n, len, alpha, i0a);
        }
        const double df = fs * (a - 7.95) / 14.36 / (len - 1);  // full transition width
        double stop = 0, ripple = 0;
        for (double f = 0; f <= fs / 2; f += 5) {
            double re = 0, im = 0;
            for (int i = 0; i < len; ++i) {
                const double w = 2 * M_PI * f / fs * (i - len / 2);
                re += h[size_t(i)] * std::cos(w);
                im += h[size_t(i)] * std::sin(w);
            }
            const double mag = std::hypot(re, im);
            if (f >= fc + df / 2) stop = std::max(stop, mag);
            if (f <= fc - df / 2) ripple = std::max(ripple, std::fabs(mag - 1));
        }
        EXPECT_LT(20 * std::log10(stop), -(a - 3)) << a;
        // A Kaiser filter's pass-band ripple is about its stop-band ripple.
        EXPECT_LT(ripple, 2 * std::pow(10.0, -a / 20)) << a;
    }
}
