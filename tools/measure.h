// Measurements of converted test tones, in double precision, independent of
// the converter's code: a windowed spectrum, the strongest component of a
// band, a tone's least-squares amplitude and its lag, and THD+N.
#pragma once

#include <cstddef>
#include <vector>

namespace measure {

// Amplitudes (1.0 = full scale) of the sine components of x[from .. from + n)
// through a Kaiser window of beta 20 (side lobes near -150 dB; beta 38
// reaches below -300 dB, with a main lobe of +-13 bins); n is a power of
// two, bin k lies at k * rate / n Hz.  Bins 0 .. n/2.
std::vector<double> spectrum(const std::vector<double>& x, size_t from, size_t n, double beta = 20.0);

// The largest amplitude of spectrum(x, from, n, beta) between lo and hi Hz,
// in dBFS, and where it lies.
double strongestdb(const std::vector<double>& x, size_t from, size_t n, int rate, double lo, double hi,
                   double* where = nullptr, double beta = 20.0);

// The least-squares amplitude of a sine of frequency freq in x[from .. to).
double amplitude(const std::vector<double>& x, size_t from, size_t to, double freq, int rate);

// How far a converted tone lags its source, in output frames: src holds the
// source at inrate (frame n at time n / inrate), out the conversion at
// outrate (frame j at j / outrate).  The tone's complex amplitude at freq
// (sine, cosine and an offset, by least squares) is fitted in the frames of
// each whose times lie in [t0, t1) seconds, which should be the steady
// interior of the tone, inside both signals; the lag is -dphi / (2 pi freq)
// * outrate for the phase difference dphi of output against source.
//
// A phase is only known up to whole turns, so the lag is ambiguous by whole
// periods of the tone: dphi is taken in (-pi, pi], which gives the lag of
// least magnitude, within half a period (outrate / (2 freq) output frames)
// either way.  A tone of 1 kHz or lower tells lags of a few frames apart
// without doubt.  NaN if the window holds no frame of either signal.
double lag(const std::vector<double>& src, int inrate, const std::vector<double>& out, int outrate, double freq,
           double t0, double t1);

// THD+N of a tone of frequency freq in x[from .. from + n) (n a power of
// two), in dB: the power left between lo and hi Hz once the fitted tone
// (and any offset) is removed, against the tone's power.
double thdn(const std::vector<double>& x, size_t from, size_t n, double freq, int rate, double lo = 20.0,
            double hi = 20000.0, double beta = 20.0);

// A sine of frequency freq at db dBFS, seconds long, as bits-bit words,
// faded in and out over fade seconds with a raised cosine.  With dither,
// triangular dither of one step peak is added before rounding (seed picks
// the noise).
std::vector<int> tone(double freq, double db, int rate, double seconds, int bits, double fade, bool dither,
                      unsigned seed = 1);

}  // namespace measure
