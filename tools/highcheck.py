#!/usr/bin/env python3
"""Checks a conversion of the high profile against a double-precision model
of an ideal one, on the triangle-and-noise signal of the golden table
(tests/test_golden.cpp writes the same input):

  /usr/bin/python3 tools/highcheck.py BUILD SOURCE_RATE TARGET_RATE [VARLO OPTIONS...]

The source is 0.3 s of 24-bit stereo; varlo converts it with --profile high,
--bits 64f and the options given.  The model evaluates every output frame j
at the source's time j / target rate as a direct sum over every source frame
of a Kaiser-windowed sinc (cut-off 0.475 of the lower rate, 180 dB design,
flat to 0.45 of it), in double precision.  Printed: the output's length
against round(N x target / source); the strongest component of the signal
and of the difference between varlo and the model below 0.44 of the lower
rate (dBFS, Kaiser-windowed spectrum of all of the output); and varlo's
SHA-256.  The two filters differ only between 0.45 and 0.5 of the lower
rate, so the difference below that is varlo's error: the floor of its double
precision, a wrong position or a wrong gain would show there."""
import hashlib
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np


def tdiv(a, b):
    """C++'s integer division: towards zero."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def makesignal(nch, rate, bits, frames):
    """The golden table's triangle signal, in the integers it is made of."""
    fullscale = (1 << (bits - 1)) - 1
    step = [(((440 + 110 * c) << 32) // rate) & 0xFFFFFFFF for c in range(nch)]
    phase = [(c * 0x25000000) & 0xFFFFFFFF for c in range(nch)]
    amp = fullscale * 23170 // 32768
    noiseamp = max(1, fullscale >> 7)
    lcg = 12345
    w = np.empty((frames, nch), dtype=np.int64)
    for i in range(frames):
        for c in range(nch):
            p = phase[c]
            tri = p - (1 << 30) if p < (1 << 31) else 3 * (1 << 30) - p
            lcg = (lcg * 1664525 + 1013904223) & 0xFFFFFFFF
            noise = tdiv(((lcg >> 16) - 32768) * noiseamp, 32768)
            w[i, c] = tdiv(tri * amp, 1 << 30) + noise
            phase[c] = (p + step[c]) & 0xFFFFFFFF
    return w


def readfloat64(path):
    """A WAV file of 64-bit floats (format 3, or extensible): (frames, channels)."""
    b = open(path, "rb").read()
    assert b[:4] == b"RIFF" and b[8:12] == b"WAVE", path
    at, nch = 12, None
    while at + 8 <= len(b):
        cid, n = b[at:at + 4], int.from_bytes(b[at + 4:at + 8], "little")
        if cid == b"fmt ":
            nch = int.from_bytes(b[at + 10:at + 12], "little")
            bits = int.from_bytes(b[at + 22:at + 24], "little")
            assert bits == 64, "not 64-bit samples"
        elif cid == b"data":
            return np.frombuffer(b[at + 8:at + 8 + n], dtype="<f8").reshape(-1, nch)
        at += 8 + n + (n & 1)
    raise ValueError(path + ": no data chunk")


def model(x, sfrq, dfrq, frames):
    lower = min(sfrq, dfrq)
    fc = 0.475 * lower          # cut-off, Hz
    df = 0.05 * lower           # transition band, Hz: flat to 0.45, stopped from 0.5
    a = 180.0
    beta = 0.1102 * (a - 8.7)
    half = (a - 7.95) / (2.285 * 2 * np.pi * df) / 2  # half the window, seconds
    n = np.arange(x.shape[0])
    y = np.zeros((frames, x.shape[1]))
    for j in range(frames):
        tau = j / dfrq - n / sfrq
        inside = np.abs(tau) < half
        t = tau[inside]
        h = 2 * fc / sfrq * np.sinc(2 * fc * t) * np.i0(beta * np.sqrt(1 - (t / half) ** 2)) / np.i0(beta)
        y[j] = h @ x[inside]
    return y


def strongest(v, rate, upto):
    """The strongest component below upto Hz, dBFS, over all channels."""
    n = v.shape[0]
    w = np.kaiser(n, 20.0)
    amp = 2 * np.abs(np.fft.rfft(v * w[:, None], axis=0)) / w.sum()
    f = np.fft.rfftfreq(n, 1 / rate)
    return 20 * np.log10(amp[f <= upto].max())


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    build, sfrq, dfrq = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    nch, bits = 2, 24
    frames = sfrq * 3 // 10
    words = makesignal(nch, sfrq, bits, frames)
    with tempfile.TemporaryDirectory() as td:
        src, out = os.path.join(td, "in.wav"), os.path.join(td, "out.wav")
        with wave.open(src, "wb") as f:
            f.setnchannels(nch)
            f.setsampwidth(3)
            f.setframerate(sfrq)
            raw = (words & 0xFFFFFF).astype("<u4").view(np.uint8).reshape(-1, 4)[:, :3]
            f.writeframes(raw.tobytes())
        subprocess.run([os.path.join(build, "varlo"), "--quiet", "--profile", "high", "--rate", str(dfrq),
                        "--bits", "64f"] + sys.argv[4:] + [src, out], check=True)
        got = readfloat64(out)
        digest = hashlib.sha256(open(out, "rb").read()).hexdigest()
    ideal = (2 * frames * dfrq + sfrq) // (2 * sfrq)
    # varlo's full scale of 24-bit words: 8388607.
    x = words / float((1 << (bits - 1)) - 1)
    want = model(x, sfrq, dfrq, got.shape[0])
    upto = 0.44 * min(sfrq, dfrq)
    print("length %d, round(N x target / source) %d" % (got.shape[0], ideal))
    print("signal below %.0f Hz: %.1f dBFS" % (upto, strongest(got, dfrq, upto)))
    print("varlo - model below %.0f Hz: %.1f dBFS" % (upto, strongest(got - want, dfrq, upto)))
    print("sha256 %s" % digest)


if __name__ == "__main__":
    main()
