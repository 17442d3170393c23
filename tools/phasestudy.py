#!/usr/bin/env python3
"""Would a phase between linear and minimum keep the long filter's stop band?

  /usr/bin/python3 tools/phasestudy.py

Takes the high profile's linear-phase long filter (as tools/minphase.py
builds it), its minimum-phase form by the real cepstrum, and a phase halfway
between: half the linear phase's delay plus half the minimum phase, on the
same magnitude.  That filter's impulse response is cut to a few lengths
about its peak, and the stop band (from 0.5 of the lower rate) and pass band
(to 0.4975) of each cut are printed.  The long filter has to fit the
transform of 32768 points with room for its blocks."""
import numpy as np

TAPS, BETA, CUT = 10621, 21.625, 0.4987


def main():
    c = (TAPS - 1) / 2
    n = np.arange(TAPS) - c
    h = CUT * np.sinc(CUT * n) * np.i0(BETA * np.sqrt(np.maximum(0.0, 1.0 - (n / c) ** 2))) / np.i0(BETA)
    h /= h.sum()
    size = 1 << 21
    spectrum = np.fft.fft(h, size)
    mag = np.abs(spectrum)
    cep = np.fft.ifft(np.log(np.maximum(mag, 10 ** (-230 / 20)))).real
    fold = np.zeros(size)
    fold[0], fold[1:size // 2], fold[size // 2] = 1, 2, 1
    minphase = np.unwrap(np.angle(np.exp(np.fft.fft(cep * fold))))
    omega = 2 * np.pi * np.fft.fftfreq(size)
    phase = 0.5 * (-omega * c) + 0.5 * minphase
    mid = np.fft.ifft(mag * np.exp(1j * phase)).real
    peak = int(np.argmax(np.abs(mid)))
    for length in (10621, 16384, 24576):
        start = peak - length // 4
        cut = mid[(np.arange(length) + start) % size]
        cut = cut / cut.sum()
        a = np.abs(np.fft.rfft(cut, 1 << 21))
        f = np.arange(len(a)) * 2 / (1 << 21)
        print(f"halfway phase cut to {length} taps: stop band {20 * np.log10(a[f >= 0.5].max()):.1f} dB, "
              f"pass band {20 * np.log10(a[f <= 0.4975].min()):.2g} dB")


if __name__ == "__main__":
    main()
