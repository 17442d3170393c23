#!/usr/bin/env python3
"""The quality of varlo's high profile in floating point, against its peers:
noiseless float64 sources, 64-bit float output, every figure read by an
analysis of its own in double precision (numpy), none from varlo.

  /usr/bin/python3 bench/floatquality.py [BUILD_DIR] [--quick]

Converters: varlo --profile high (--phase linear and minimum), sox
`rate -v -s` (-e floating-point -b 64) and ffmpeg's soxr at precision 28,
with its default cut-off and with cutoff=0.995 (the same pass band as
varlo's); a peer that is not installed is skipped.

Per pair of rates:
  * spurs: tones at -1 dBFS across the band (and, going down, above the
    target's half rate); the strongest component of the output other than
    the tone itself, over all tones: aliases, images and in-band spurs, dBFS;
  * THD+N of a 997 Hz tone at -1 dBFS, 20 Hz to 20 kHz (to 0.45 of the lower
    rate when that is less), dB;
  * the pass band: the level of tones at 0.45 and 0.4975 of the lower rate
    against -1 dBFS, dB;
  * for 44.1 <-> 48 kHz, the ringing of a click: how long before and after
    its peak the output stays above -120 dB of the peak, ms.
Levels are read through a Kaiser window of beta 38 (side lobes far below
-300 dB) over 2^16 output frames from the middle of 2 s (or more); a tone's own main
lobe is +-14 bins.  The measuring floor is near -300 dB."""
import concurrent.futures as cf
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

PAIRS = [(44100, 48000), (48000, 44100), (96000, 44100), (44100, 96000), (44100, 192000), (192000, 44100),
         (8000, 192000), (192000, 8000), (11025, 96000), (22050, 32000), (44100, 47952), (48000, 44056),
         (44100, 44101), (88200, 44100)]
AMP = 10 ** (-1 / 20)
SECONDS = 2.0
NWIN = 1 << 16
BETA = 38.0
LOBE = 14


def writewav(path, rate, x):
    """Mono 64-bit float WAV (format 3 with a fact chunk)."""
    data = np.asarray(x, dtype="<f8").tobytes()
    fmt = (3).to_bytes(2, "little") + (1).to_bytes(2, "little") + rate.to_bytes(4, "little") + \
        (rate * 8).to_bytes(4, "little") + (8).to_bytes(2, "little") + (64).to_bytes(2, "little") + \
        (0).to_bytes(2, "little")
    fact = (len(x)).to_bytes(4, "little")
    body = b"WAVE" + b"fmt " + len(fmt).to_bytes(4, "little") + fmt + b"fact" + (4).to_bytes(4, "little") + fact + \
        b"data" + len(data).to_bytes(4, "little") + data
    with open(path, "wb") as f:
        f.write(b"RIFF" + len(body).to_bytes(4, "little") + body)


def readwav(path):
    """A WAV file of 64-bit floats, the first channel."""
    b = open(path, "rb").read()
    assert b[:4] == b"RIFF" and b[8:12] == b"WAVE", path
    at, nch, bits, fmt = 12, 1, 0, 0
    while at + 8 <= len(b):
        cid, size = b[at:at + 4], int.from_bytes(b[at + 4:at + 8], "little")
        if cid == b"fmt ":
            fmt = int.from_bytes(b[at + 8:at + 10], "little")
            nch = int.from_bytes(b[at + 10:at + 12], "little")
            bits = int.from_bytes(b[at + 22:at + 24], "little")
            if fmt == 0xFFFE:
                fmt = int.from_bytes(b[at + 32:at + 34], "little")
        if cid == b"data":
            assert fmt == 3 and bits == 64, f"{path}: not 64-bit float ({fmt}, {bits})"
            end = min(len(b), at + 8 + size) if size not in (0, 0xFFFFFFFF) else len(b)
            n = (end - at - 8) // 8 * 8
            return np.frombuffer(b[at + 8:at + 8 + n], dtype="<f8").reshape(-1, nch)[:, 0].copy()
        at += 8 + size + (size & 1)
    raise ValueError(f"{path}: no data")


def converters(build):
    varlo = os.path.join(build, "varlo")
    c = {
        "varlo high": [varlo, "--quiet", "--profile", "high", "--bits", "64f", "--rate", "{rate}", "{inp}", "{out}"],
        "varlo high, minimum phase": [varlo, "--quiet", "--profile", "high", "--phase", "minimum", "--bits", "64f",
                                      "--rate", "{rate}", "{inp}", "{out}"],
    }
    skipped = []
    if shutil.which("sox"):
        c["sox -v -s"] = ["sox", "{inp}", "-e", "floating-point", "-b", "64", "{out}", "rate", "-v", "-s", "{rate}"]
    else:
        skipped.append("sox (apt-get install sox)")
    if shutil.which("ffmpeg"):
        for name, extra in (("soxr 28, cutoff 0.995", ":cutoff=0.995"), ("soxr 28", "")):
            c[name] = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", "{inp}", "-af",
                       "aresample={rate}:resampler=soxr:precision=28" + extra, "-c:a", "pcm_f64le", "{out}"]
    else:
        skipped.append("ffmpeg (apt-get install ffmpeg)")
    return c, skipped


def convert(template, inp, out, rate):
    cmd = [a.format(inp=inp, out=out, rate=rate) for a in template]
    subprocess.run(cmd, check=True)
    return readwav(out)


def window():
    return np.kaiser(NWIN, BETA)


WIN = window()


def spectrum(y):
    """Amplitude spectrum (dBFS for a sine) of NWIN frames from the middle."""
    mid = len(y) // 2
    seg = y[mid - NWIN // 2: mid + NWIN // 2]
    assert len(seg) == NWIN
    s = np.abs(np.fft.rfft(seg * WIN)) * 2 / WIN.sum()
    return s


def db(v, floor=1e-20):
    return 20 * np.log10(max(v, floor))


def fold(f, rate):
    f = f % rate
    return rate - f if f > rate / 2 else f


def tone(rate, f, seconds=SECONDS):
    n = int(round(seconds * rate))
    t = np.arange(n, dtype=np.float64)
    # The phase in cycles, reduced exactly enough before the sine.
    ph = np.mod(t * (f / rate), 1.0)
    return AMP * np.sin(2 * np.pi * ph)


def spurtones(s, d):
    lower = min(s, d)
    freqs = [997.0, 0.25 * lower, 0.45 * lower, 0.4975 * lower]
    if d < s:
        freqs += [x * d for x in (0.5025, 0.52, 0.6, 0.75)] + [x * s for x in (0.3, 0.45, 0.49)]
        freqs = [f for f in freqs if f < 0.495 * s]
    return sorted({round(f, 3) for f in freqs})


def spur(y, d, f):
    """The strongest component but the tone at f (when it is in the output's band)."""
    s = spectrum(y)
    binhz = d / NWIN
    keep = np.ones(len(s), bool)
    if f < d / 2:
        k = int(round(f / binhz))
        keep[max(0, k - LOBE): k + LOBE + 1] = False
    keep[:LOBE] = False  # what a window of 2^16 cannot tell from 0 Hz
    return db(s[keep].max())


def thdn(y, d, lower):
    s = spectrum(y) ** 2
    binhz = d / NWIN
    top = min(20000.0, 0.45 * lower)
    band = np.arange(len(s)) * binhz
    sel = (band >= 20) & (band <= top)
    k = int(round(997 / binhz))
    lobe = np.zeros(len(s), bool)
    lobe[k - LOBE: k + LOBE + 1] = True
    return 10 * np.log10(max(s[sel & ~lobe].sum(), 1e-40) / s[lobe].sum())


def level(y, d, f):
    """The tone's level at exactly f, against -1 dBFS: one term of the
    windowed transform, so no bin's offset from f enters."""
    mid = len(y) // 2
    seg = y[mid - NWIN // 2: mid + NWIN // 2] * WIN
    n = np.arange(NWIN, dtype=np.float64)
    e = np.exp(-2j * np.pi * np.mod(n * (f / d), 1.0))
    return db(abs(np.dot(seg, e)) * 2 / WIN.sum()) - db(AMP)


def ringing(y, d):
    """ms before and after the peak during which |y| exceeds -120 dB of it."""
    a = np.abs(y)
    p = int(np.argmax(a))
    above = np.nonzero(a > a[p] * 1e-6)[0]
    return (p - above[0]) / d * 1000, (above[-1] - p) / d * 1000


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    quick = "--quick" in sys.argv
    build = args[0] if args else "build"
    conv, skipped = converters(build)
    pairs = PAIRS[:3] if quick else PAIRS
    work = tempfile.mkdtemp()
    jobs = []
    for s, d in pairs:
        for f in spurtones(s, d):
            jobs.append(("spur", s, d, f))
        jobs.append(("thdn", s, d, 997.0))
        lower = min(s, d)
        for f in (0.45 * lower, 0.4975 * lower):
            jobs.append(("level", s, d, f))
        if (s, d) in ((44100, 48000), (48000, 44100)):
            jobs.append(("click", s, d, 0.0))
    sources = {}

    def source(kind, s, d, f):
        # At least 2 s, and enough for the window in the middle of the output.
        seconds = max(SECONDS, 1.6 * NWIN / d)
        key = (kind, s, f, seconds)
        if key not in sources:
            path = os.path.join(work, f"src-{kind}-{s}-{f}-{seconds}.wav")
            if kind == "click":
                x = np.zeros(int(seconds * s))
                x[len(x) // 2] = 0.5
            else:
                x = tone(s, f, seconds)
            writewav(path, s, x)
            sources[key] = path
        return sources[key]

    tasks = []
    for kind, s, d, f in jobs:
        src = source("click" if kind == "click" else "tone", s, d, f)
        for name in conv:
            tasks.append((kind, s, d, f, name, src))

    def one(i, t):
        kind, s, d, f, name, src = t
        out = os.path.join(work, f"out{i}.wav")
        try:
            y = convert(conv[name], src, out, d)
        except subprocess.CalledProcessError:
            return t, None
        finally:
            pass
        if os.path.exists(out):
            os.remove(out)
        lower = min(s, d)
        if kind == "spur":
            return t, spur(y, d, f)
        if kind == "thdn":
            return t, thdn(y, d, lower)
        if kind == "level":
            return t, level(y, d, f)
        return t, ringing(y, d)

    results = {}
    with cf.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        for t, v in pool.map(lambda a: one(*a), enumerate(tasks)):
            results[t[:5]] = v
    shutil.rmtree(work)

    names = list(conv)

    def cell(vals, fmt):
        if any(v is None for v in vals):
            return "refused"
        return fmt(max(vals))

    print("| pair | measure | " + " | ".join(names) + " |")
    print("|---|---|" + "---|" * len(names))
    summary = {n: {"spur": -999.0, "thdn": -999.0, "flat": 0.0} for n in names}
    for s, d in pairs:
        row = f"| {s / 1000:g} -> {d / 1000:g} |"
        cells = {}
        for n in names:
            v = [results[("spur", s, d, f, n)] for f in spurtones(s, d)]
            cells[n] = cell(v, lambda m: f"{m:.1f} dBFS")
            if None not in v:
                summary[n]["spur"] = max(summary[n]["spur"], max(v))
        print(row + " worst spur | " + " | ".join(cells[n] for n in names) + " |")
        for n in names:
            v = results[("thdn", s, d, 997.0, n)]
            cells[n] = "refused" if v is None else f"{v:.1f} dB"
            if v is not None:
                summary[n]["thdn"] = max(summary[n]["thdn"], v)
        print(row + " THD+N 997 Hz | " + " | ".join(cells[n] for n in names) + " |")
        lower = min(s, d)
        for n in names:
            a, b = (results[("level", s, d, f, n)] for f in (0.45 * lower, 0.4975 * lower))
            cells[n] = "refused" if a is None else f"{a:+.2g}, {b:+.2g} dB"
            if a is not None:
                summary[n]["flat"] = max(summary[n]["flat"], abs(a), abs(b))
        print(row + " level at 0.45, 0.4975 L | " + " | ".join(cells[n] for n in names) + " |")
        if ("click", s, d, 0.0, names[0]) in results:
            for n in names:
                r = results[("click", s, d, 0.0, n)]
                cells[n] = "refused" if r is None else f"{r[0]:.2f} / {r[1]:.1f} ms"
            print(row + " click above -120 dB, before / after | " + " | ".join(cells[n] for n in names) + " |")
    print()
    print("| over every pair | " + " | ".join(names) + " |")
    print("|---|" + "---|" * len(names))
    print("| worst spur | " + " | ".join(f"{summary[n]['spur']:.1f} dBFS" for n in names) + " |")
    print("| worst THD+N | " + " | ".join(f"{summary[n]['thdn']:.1f} dB" for n in names) + " |")
    print("| largest pass-band deviation to 0.4975 L | " + " | ".join(f"{summary[n]['flat']:.2g} dB" for n in names)
          + " |")
    for s in skipped:
        print(f"skipped: {s}")


if __name__ == "__main__":
    main()
