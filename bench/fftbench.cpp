// Forward plus inverse real FFT, varlo's transform and (when built with it)
// FFTW's single-precision real transforms planned with FFTW_MEASURE, in one run.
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

#ifdef VARLO_HAVE_FFTW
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
