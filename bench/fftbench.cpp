// Forward plus inverse real FFT, varlo's transform and (when built with it)
// FFTW's single-precision real transforms planned with FFTW_MEASURE, in one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "fft/fft.h"

#ifdef VARLO_HAVE_FFTW
#include <fftw3.h>
#endif

namespace {

// On a shared machine the fastest repetition is the steadiest figure.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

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
}
BENCHMARK(varlopair)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(32768)->Arg(65536)->ComputeStatistics("min", fastest);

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
    fftwf_destroy_plan(fwd);
    fftwf_destroy_plan(bwd);
    fftwf_free(in);
    fftwf_free(out);
}
BENCHMARK(fftwpair)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(32768)->Arg(65536)->ComputeStatistics("min", fastest);
#endif

}  // namespace

BENCHMARK_MAIN();
