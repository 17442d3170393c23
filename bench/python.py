#!/usr/bin/python3
"""varlo's Python module against scipy.signal.resample_poly: time on 60 s of
stereo float32 (median of RUNS rounds, wall and process CPU), the pass band
and the worst alias measured with build/quality on 24-bit mono tones, and
how four conversions in four threads compare with one.

    make python && /usr/bin/python3 bench/python.py [BUILD_DIR] [RUNS]

Needs Debian's python3-numpy and python3-scipy.  Prints a Markdown table."""
import os
import statistics
import subprocess
import sys
import tempfile
import time
import wave
from concurrent.futures import ThreadPoolExecutor
from math import gcd
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
sys.path.insert(0, str(BUILD / "python"))
import varlo  # noqa: E402
from scipy.signal import resample_poly  # noqa: E402

QUALITY = str(BUILD / "quality")


def poly(x, sfrq, dfrq):
    g = gcd(sfrq, dfrq)
    return resample_poly(x, dfrq // g, sfrq // g, axis=0)


CONVERTERS = {
    "varlo (defaults: high, one thread)": lambda x, s, d: varlo.resample(x, s, d),
    "varlo high, threads auto": lambda x, s, d: varlo.resample(x, s, d, profile="high", threads="auto"),
    "varlo standard, threads auto": lambda x, s, d: varlo.resample(x, s, d, profile="standard", threads="auto"),
    "scipy resample_poly": poly,
}


def timed(f):
    walls, cpus = [], []
    for _ in range(RUNS):
        w, c = time.perf_counter(), time.process_time()
        f()
        walls.append(time.perf_counter() - w)
        cpus.append(time.process_time() - c)
    return statistics.median(walls), statistics.median(cpus)


def readtone(path):
    with wave.open(path, "rb") as f:
        rate, data = f.getframerate(), f.readframes(f.getnframes())
    b = np.frombuffer(data, np.uint8).reshape(-1, 3).astype(np.int32)
    w = b[:, 0] | b[:, 1] << 8 | b[:, 2] << 16
    return rate, ((w ^ 0x800000) - 0x800000) / 8388607.0


def writetone(path, rate, y):
    w = np.clip(np.round(np.asarray(y, np.float64) * 8388607), -8388608, 8388607).astype("<i4")
    with wave.open(path, "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(3)
        f.setframerate(rate)
        f.writeframes(w.view(np.uint8).reshape(-1, 4)[:, :3].tobytes())


def quality(*args):
    return subprocess.run([QUALITY, *map(str, args)], check=True, capture_output=True, text=True).stdout.split()


def measure(work, name, conv):
    """The worst alias of tones above the band (96 kHz -> 44.1 kHz) and the
    highest tone within 0.1 dB (20 Hz steps), converted as float64 arrays
    (the tones' 24-bit words exactly) and written as 24-bit words."""
    src, out = os.path.join(work, "a.wav"), os.path.join(work, "o.wav")
    worst = -999.0
    for f in (22100, 22500, 23000, 25000, 30000, 40000, 47000):
        quality("tone", src, 96000, f, -1, 3)
        rate, x = readtone(src)
        writetone(out, 44100, conv(x, rate, 44100))
        worst = max(worst, float(quality("spur", out, 0, 22050)[0]))

    def within(f):
        quality("tone", src, 96000, f, -1, 1.6)
        rate, x = readtone(src)
        writetone(out, 44100, conv(x, rate, 44100))
        return float(quality("level", out, f)[0]) >= -1.1

    # In 500 Hz steps from 10 kHz, then in 20 Hz steps from the last tone
    # that passed.
    edge = 10000
    while edge + 500 <= 22000 and within(edge + 500):
        edge += 500
    while edge + 20 <= 22040 and within(edge + 20):
        edge += 20
    return worst, edge


def main():
    rng = np.random.default_rng(1)
    rows = []
    for sfrq, dfrq in ((44100, 48000), (96000, 44100)):
        x = (0.3 * rng.standard_normal((60 * sfrq, 2))).astype(np.float32)
        for name, conv in CONVERTERS.items():
            wall, cpu = timed(lambda: conv(x, sfrq, dfrq))
            rows.append((name, sfrq, dfrq, wall, cpu))
    with tempfile.TemporaryDirectory() as work:
        quality_rows = {name: measure(work, name, conv) for name, conv in CONVERTERS.items()}

    print("60 s of stereo float32, median of %d rounds (wall / process CPU s):\n" % RUNS)
    print("| converter | 44.1 -> 48 kHz | 96 -> 44.1 kHz | worst alias of 22.1-47 kHz, 96 -> 44.1 kHz "
          "| -0.1 dB point, 96 -> 44.1 kHz |")
    print("|---|---|---|---|---|")
    for name in CONVERTERS:
        t = [r for r in rows if r[0] == name]
        worst, edge = quality_rows[name]
        print("| %s | %.2f / %.2f | %.2f / %.2f | %.1f dBFS | %s Hz |" % (name, t[0][3], t[0][4], t[1][3], t[1][4],
                                                                     worst, edge))

    # Four conversions at once in four Python threads against one.
    x = (0.3 * rng.standard_normal((60 * 44100, 2))).astype(np.float32)
    one = timed(lambda: varlo.resample(x, 44100, 48000, threads=1))[0]
    with ThreadPoolExecutor(4) as pool:
        four = timed(lambda: list(pool.map(lambda _: varlo.resample(x, 44100, 48000, threads=1), range(4))))[0]
    print("\nfour conversions in four threads at once: %.2f s wall; one: %.2f s; ratio %.2f (4.0 if the GIL were "
          "held)" % (four, one, four / one))


if __name__ == "__main__":
    main()
