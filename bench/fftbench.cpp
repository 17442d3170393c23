// Forward plus inverse real FFT, varlo's transform (on work areas and on a
// setup built once) and (when built with it) FFTW's single-precision real
// transforms planned with FFTW_MEASURE, in one run; and the double-precision
// convolution block of the high profile (forward, product, inverse of n
// complex points, which carry two real blocks) against FFTW's double complex
// transforms with a scaling pass.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/cpu.h"
#include "fft/fft.h"

#ifdef VARLO_HAVE_FFTW
#include <fftw3.h>
#endif

namespace {

// On a shared machine the fastest repetition is the steadiest figure.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// The conventional count for a real transform of n values, 2.5 n log2 n,
// twice per pair: the "Gflops" counter is this divided by the time.
void countflops(benchmark::State& state, int n) {
    const double flops = 5.0 * n * std::log2(double(n));
    state.counters["Gflops"] = benchmark::Counter(flops * 1e-9 * double(state.iterations()), benchmark::Counter::kIsRate);
}

// One core's single-precision peak without fused multiply-add: the clock
// times the vector lanes of the kernels in use times two (one multiply and
// one add issued per cycle).
std::string peakline() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    double mhz = 0.0;
    while (std::getline(in, line))
        if (line.rfind("cpu MHz", 0) == 0) {
            mhz = std::stod(line.substr(line.find(':') + 1));
            break;
        }
    const int lanes = varlo::activeisa() == varlo::Isa::avx2 ? 8 : 4;
    if (mhz <= 0.0) return "unknown (no clock in /proc/cpuinfo)";
    return std::to_string(int(mhz)) + " MHz x " + std::to_string(lanes) + " lanes x 2 = " +
           std::to_string(mhz * lanes * 2 / 1000.0) + " Gflop/s";
}

std::vector<float> noise(int n) {
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(n));
    for (auto& x : v) x = d(gen);
    return v;
}

void varlopair(benchmark::State& state) {
    const int n = int(state.range(0));
    varlo::FftWork w(n);
    auto data = noise(n);
    const float scale = 2.0f / float(n);
    for (auto _ : state) {
        varlo::realfft(n, 1, data.data(), w.work.data(), w.tab.data());
        varlo::realfft(n, -1, data.data(), w.work.data(), w.tab.data());
        for (auto& x : data) x *= scale;  // keep the values bounded
        benchmark::DoNotOptimize(data.data());
    }
    state.SetItemsProcessed(state.iterations());
    countflops(state, n);
}
BENCHMARK(varlopair)->Arg(1024)->Arg(4096)->Arg(8192)->Arg(16384)->Arg(32768)->Arg(65536)->ComputeStatistics("min", fastest);

// The same pair on a setup built once, as the resampler's threads use it.
void varlosetup(benchmark::State& state) {
    const int n = int(state.range(0));
    const varlo::Result<varlo::FftSetup> setup = varlo::makefftsetup(n);
    if (!setup) {
        state.SkipWithError(setup.error().text.c_str());
        return;
    }
    auto data = noise(n);
    const float scale = 2.0f / float(n);
    for (auto _ : state) {
        varlo::realfft(*setup, 1, data.data());
        varlo::realfft(*setup, -1, data.data());
        for (auto& x : data) x *= scale;
        benchmark::DoNotOptimize(data.data());
    }
    state.SetItemsProcessed(state.iterations());
    countflops(state, n);
}
BENCHMARK(varlosetup)->Arg(1024)->Arg(4096)->Arg(8192)->Arg(16384)->Arg(32768)->Arg(65536)->ComputeStatistics("min", fastest);

void varlodouble(benchmark::State& state) {
    const int n = int(state.range(0));
    const size_t un = static_cast<size_t>(n);
    std::vector<double> tw(static_cast<size_t>(varlo::dffttabsize(n))), h(2 * un, 0.0), re(un, 0.0), im(un, 0.0);
    varlo::dffttables(n, tw.data());
    // A filter that keeps the values bounded: an impulse of weight 1 / n.
    h[0] = 1.0 / n;
    varlo::dfftforward(n, h.data(), h.data() + n, tw.data());
    const auto a = noise(n / 2), b = noise(n / 2);
    for (int k = 0; k < n / 2; ++k) re[size_t(k)] = a[size_t(k)], im[size_t(k)] = b[size_t(k)];
    for (auto _ : state) {
        varlo::dfftconvolve(n, re.data(), im.data(), h.data(), tw.data());
        benchmark::DoNotOptimize(re.data());
    }
    state.SetItemsProcessed(state.iterations());
    countflops(state, n);
}
BENCHMARK(varlodouble)->Arg(4096)->Arg(16384)->Arg(32768)->Arg(65536)->ComputeStatistics("min", fastest);

#ifdef VARLO_HAVE_FFTW
void fftwdouble(benchmark::State& state) {
    const int n = int(state.range(0));
    fftw_complex* x = fftw_alloc_complex(size_t(n));
    fftw_plan fwd = fftw_plan_dft_1d(n, x, x, FFTW_FORWARD, FFTW_MEASURE);
    fftw_plan bwd = fftw_plan_dft_1d(n, x, x, FFTW_BACKWARD, FFTW_MEASURE);
    const auto a = noise(n / 2), b = noise(n / 2);
    for (int k = 0; k < n; ++k) {
        x[k][0] = k < n / 2 ? a[size_t(k)] : 0.0;
        x[k][1] = k < n / 2 ? b[size_t(k)] : 0.0;
    }
    const double scale = 1.0 / n;
    for (auto _ : state) {
        fftw_execute(fwd);
        for (int k = 0; k < n; ++k) x[k][0] *= scale, x[k][1] *= scale;
        fftw_execute(bwd);
        benchmark::DoNotOptimize(x);
    }
    state.SetItemsProcessed(state.iterations());
    countflops(state, n);
    fftw_destroy_plan(fwd);
    fftw_destroy_plan(bwd);
    fftw_free(x);
}
BENCHMARK(fftwdouble)->Arg(4096)->Arg(16384)->Arg(32768)->Arg(65536)->ComputeStatistics("min", fastest);

void fftwpair(benchmark::State& state) {
    const int n = int(state.range(0));
    float* in = fftwf_alloc_real(size_t(n));
    fftwf_complex* out = fftwf_alloc_complex(size_t(n / 2 + 1));
    fftwf_plan fwd = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_MEASURE);
    fftwf_plan bwd = fftwf_plan_dft_c2r_1d(n, out, in, FFTW_MEASURE);
    auto data = noise(n);
    std::copy(data.begin(), data.end(), in);
    const float scale = 1.0f / float(n);
    for (auto _ : state) {
        fftwf_execute(fwd);
        fftwf_execute(bwd);
        for (int i = 0; i < n; ++i) in[i] *= scale;
        benchmark::DoNotOptimize(in);
    }
    state.SetItemsProcessed(state.iterations());
    countflops(state, n);
    fftwf_destroy_plan(fwd);
    fftwf_destroy_plan(bwd);
    fftwf_free(in);
    fftwf_free(out);
}
BENCHMARK(fftwpair)->Arg(1024)->Arg(4096)->Arg(8192)->Arg(16384)->Arg(32768)->Arg(65536)->ComputeStatistics("min", fastest);
#endif

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::AddCustomContext("varlo kernels", varlo::isaname(varlo::activeisa()));
    benchmark::AddCustomContext("single-core peak", peakline());
#ifndef VARLO_HAVE_FFTW
    benchmark::AddCustomContext("fftw", "not built: apt-get install libfftw3-dev, then make bench again");
#endif
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
