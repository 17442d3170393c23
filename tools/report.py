#!/usr/bin/python3
"""The quality report: standard test signals converted by varlo's profiles and
by the peers that are installed (sox `rate -v -s`, ffmpeg's soxr resampler at
precision 28), measured, and drawn.

    tools/report.py BUILD_DIR OUT_DIR        (make report)

Writes OUT_DIR/README.md (the tables) and its figures:
  sweep-96k-44k.png, sweep-44k-96k.png   log sweeps, time against frequency
  response-96k-44k.png                   pass band, transition, stop band
  impulse-96k-44k.png                    impulse response
  multitone-96k-44k.png                  31 tones at once: what lies between them
README.md's tables include the timing and length of a tone's conversion on
14 pairs of rates (by build/quality lag).
The signals are 32-bit float mono (24-bit TPDF-dithered tones from
build/quality for THD+N), every output 24-bit integer without dither.
REPORT_ROUNDS (default 3) sets the rounds of the timed conversions.
Needs python3-numpy, python3-scipy (not directly) and python3-matplotlib.
"""

import concurrent.futures
import datetime
import os
import platform
import shutil
import struct
import subprocess
import sys
import tempfile

import numpy as np

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

# ---- WAV files ----------------------------------------------------------------


def writefloat(path, rate, x):
    """Mono 32-bit IEEE float WAV."""
    data = np.asarray(x, dtype="<f4").tobytes()
    fmt = struct.pack("<HHIIHHH", 3, 1, rate, rate * 4, 4, 32, 0)
    fact = struct.pack("<I", len(x))
    body = b"WAVE" + b"fmt " + struct.pack("<I", 18) + fmt + b"fact" + struct.pack("<I", 4) + fact
    body += b"data" + struct.pack("<I", len(data)) + data
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def readpcm(path):
    """Rate and channel 0 of an integer PCM WAV (16, 24 or 32 bits), full
    scale 1.0 at 2^(bits-1)."""
    with open(path, "rb") as f:
        b = f.read()
    if b[:4] != b"RIFF" or b[8:12] != b"WAVE":
        raise ValueError(path + ": not RIFF/WAVE")
    at, rate, nch, bits = 12, 0, 0, 0
    while at + 8 <= len(b):
        cid, n = b[at:at + 4], struct.unpack("<I", b[at + 4:at + 8])[0]
        body = b[at + 8:at + 8 + n]
        if cid == b"fmt ":
            tag, nch, rate = struct.unpack("<HHI", body[:8])
            bits = struct.unpack("<H", body[14:16])[0]
            if tag not in (1, 0xFFFE):
                raise ValueError(path + ": not integer PCM")
        elif cid == b"data":
            width = bits // 8
            raw = np.frombuffer(body[:len(body) // (width * nch) * width * nch], dtype=np.uint8)
            raw = raw.reshape(-1, nch * width)[:, :width]
            v = np.zeros(len(raw), dtype=np.int64)
            for k in range(width):
                v |= raw[:, k].astype(np.int64) << (8 * k)
            v = np.where(v >= 1 << (bits - 1), v - (1 << bits), v)
            return rate, v.astype(np.float64) / float(1 << (bits - 1))
        at += 8 + n + (n & 1)
    raise ValueError(path + ": no data chunk")


# ---- Converters ---------------------------------------------------------------


def converters(build):
    varlo = os.path.join(build, "varlo")
    conv = [
        ("varlo standard", [varlo, "--quiet", "--bits", "24", "--rate", "{rate}", "{inp}", "{out}"]),
        ("varlo high", [varlo, "--quiet", "--profile", "high", "--bits", "24", "--rate", "{rate}", "{inp}", "{out}"]),
        ("varlo fast", [varlo, "--quiet", "--profile", "fast", "--bits", "24", "--rate", "{rate}", "{inp}", "{out}"]),
    ]
    skipped = []
    if shutil.which("sox"):
        conv.append(("sox -v -s", ["sox", "-D", "{inp}", "-b", "24", "{out}", "rate", "-v", "-s", "{rate}"]))
    else:
        skipped.append("sox (apt-get install sox)")
    if shutil.which("ffmpeg"):
        conv.append(("ffmpeg soxr 28", ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", "{inp}",
                                        "-af", "aresample={rate}:resampler=soxr:precision=28", "-c:a", "pcm_s24le",
                                        "{out}"]))
    else:
        skipped.append("ffmpeg (apt-get install ffmpeg)")
    return conv, skipped


def command(template, inp, out, rate):
    return [w.format(inp=inp, out=out, rate=rate) for w in template]


def convert(template, inp, out, rate):
    cmd = command(template, inp, out, rate)
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        raise RuntimeError("failed: " + " ".join(cmd) + "\n" + r.stderr)
    return readpcm(out)


# ---- Measurement --------------------------------------------------------------

BETA = 24.0  # Kaiser window: side lobes below -180 dB


def amplitude(x, rate, f):
    """Amplitude of the component at exactly f Hz in x (the window's gain
    taken out): a full-scale sine reads 1.0.  Evaluated at f itself, so
    there is no scalloping loss."""
    w = np.kaiser(len(x), BETA)
    n = np.arange(len(x))
    return 2.0 * abs(np.sum(w * x * np.exp(-2j * np.pi * f / rate * n))) / np.sum(w)


def spectrum(x, rate):
    """Amplitude spectrum, a full-scale sine at 1.0, and its frequencies."""
    w = np.kaiser(len(x), BETA)
    return np.fft.rfftfreq(len(x), 1.0 / rate), 2.0 * np.abs(np.fft.rfft(w * x)) / np.sum(w), w


def binpower(s, w, sel):
    """The signal power (variance) of the bins sel of an amplitude spectrum
    s made through window w."""
    return np.sum(2 * (s[sel] * np.sum(w) / 2) ** 2) / (len(w) * np.sum(w ** 2))


def db(v, floor=1e-12):
    return 20.0 * np.log10(np.maximum(v, floor))


def fold(f, rate):
    """Where a component at f lands after sampling at rate."""
    f = f % rate
    return rate - f if f > rate / 2 else f


# ---- Signals ------------------------------------------------------------------

LEVEL = 10 ** (-1 / 20)  # -1 dBFS
SEGMENT = 0.4            # seconds per tone of a tone sequence
FADE = 0.03


def tpdf(n, seed):
    """Triangular noise of one 24-bit step either way: it dithers the output's
    24-bit rounding, so that a component below half a step still shows
    instead of rounding to silence."""
    rng = np.random.default_rng(seed)
    return (rng.random(n) - rng.random(n)) * 2.0 ** -23


def tonesequence(rate, freqs):
    """One tone after another, SEGMENT seconds each with raised-cosine fades,
    at -1 dBFS, with tpdf noise."""
    n = int(SEGMENT * rate)
    t = np.arange(n) / rate
    nf = int(FADE * rate)
    env = np.ones(n)
    ramp = 0.5 - 0.5 * np.cos(np.pi * np.arange(nf) / nf)
    env[:nf], env[n - nf:] = ramp, ramp[::-1]
    x = np.concatenate([LEVEL * env * np.sin(2 * np.pi * f * t) for f in freqs])
    return x + tpdf(len(x), rate)


def segmentlevels(y, rate, freqs, at):
    """For tone k of a sequence converted to rate: the amplitude of the
    component at at(f) Hz, read from the middle of its segment."""
    n = int(SEGMENT * rate)
    m = 8192 if rate < 60000 else 16384
    out = []
    for k, f in enumerate(freqs):
        mid = k * n + n // 2
        out.append(amplitude(y[mid - m // 2: mid + m // 2], rate, at(f)))
    return np.array(out)


def delay(y, rate, at):
    """The delay of the impulse response y against frame at, in frames, from
    the slope of its phase from 100 Hz to 15 kHz, and how far the phase
    strays from that line up to 20 kHz, in degrees."""
    half = int(0.1 * rate)  # the longest filter rings for 57 ms each way
    h = y[at - half: at + half + 1]
    n = np.arange(-half, half + 1)
    f = np.arange(100, 20001, 100.0)
    phase = np.unwrap(np.angle(np.exp(-2j * np.pi * np.outer(f, n) / rate) @ h))
    fit = f <= 15000
    slope, c = np.polyfit(f[fit], phase[fit], 1)
    dev = np.degrees(np.max(np.abs(phase - (slope * f + c))))
    return -slope * rate / (2 * np.pi), dev


def logsweep(rate, f0, f1, seconds):
    t = np.arange(int(seconds * rate)) / rate
    k = np.log(f1 / f0)
    x = LEVEL * np.sin(2 * np.pi * f0 * seconds / k * (np.exp(t / seconds * k) - 1))
    nf = int(0.01 * rate)
    x[:nf] *= np.linspace(0, 1, nf)
    x[-nf:] *= np.linspace(1, 0, nf)
    return x


# ---- The report ---------------------------------------------------------------


def drawsweeps(results, rate, path, title):
    names = list(results)
    cols = 2
    rows = (len(names) + 1) // 2
    fig, axes = plt.subplots(rows, cols, figsize=(11, 3.3 * rows), squeeze=False, constrained_layout=True)
    image = None
    for ax, name in zip(axes.flat, names):
        y = results[name]
        m, hop = 4096, 1024
        w = np.kaiser(m, BETA)
        frames = np.lib.stride_tricks.sliding_window_view(y, m)[::hop]
        s = db(2.0 * np.abs(np.fft.rfft(frames * w, axis=1)) / np.sum(w), 1e-10).T
        image = ax.imshow(s, origin="lower", aspect="auto", cmap="inferno", vmin=-180, vmax=0,
                          extent=[0, len(y) / rate, 0, rate / 2000], interpolation="nearest")
        ax.set_title(name)
        ax.set_xlabel("time, s")
        ax.set_ylabel("kHz")
    for ax in axes.flat[len(names):]:
        ax.axis("off")
    fig.suptitle(title)
    fig.colorbar(image, ax=axes, label="dBFS", shrink=0.6)
    fig.savefig(path, dpi=80)
    plt.close(fig)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: tools/report.py BUILD_DIR OUT_DIR")
    build, outdir = sys.argv[1], sys.argv[2]
    for tool in ("varlo", "quality", "planinfo", "tonegen"):
        if not os.access(os.path.join(build, tool), os.X_OK):
            sys.exit("build first: make build (no %s in %s)" % (tool, build))
    os.makedirs(outdir, exist_ok=True)
    conv, skipped = converters(build)
    names = [c[0] for c in conv]
    work = tempfile.mkdtemp(prefix="varlo-report-")
    pool = concurrent.futures.ThreadPoolExecutor(max(1, min(8, os.cpu_count() or 1)))
    try:
        run(build, outdir, conv, names, skipped, work, pool)
    finally:
        pool.shutdown()
        shutil.rmtree(work, ignore_errors=True)


def convertall(conv, pool, work, tag, inp, rate):
    """Every converter on one input: {name: samples}."""
    jobs = {name: pool.submit(convert, t, inp, os.path.join(work, "%s-%d.wav" % (tag, i)), rate)
            for i, (name, t) in enumerate(conv)}
    return {name: j.result()[1] for name, j in jobs.items()}


def run(build, outdir, conv, names, skipped, work, pool):
    table = {}  # (row, converter) -> text
    rows = []

    def put(row, name, text):
        if row not in rows:
            rows.append(row)
        table[row, name] = text

    # -- Log sweeps: 96 kHz to 44.1 kHz (aliases) and 44.1 kHz to 96 kHz (images).
    print("sweeps", flush=True)
    inp = os.path.join(work, "sweep96.wav")
    x96 = logsweep(96000, 20, 48000, 10)
    writefloat(inp, 96000, x96)
    down = convertall(conv, pool, work, "sw96", inp, 44100)
    drawsweeps(down, 44100, os.path.join(outdir, "sweep-96k-44k.png"),
               "log sweep 20 Hz - 48 kHz at -1 dBFS, 96000 -> 44100 Hz")
    n_in = len(x96)
    ideal = n_in * 44100 / 96000
    for name in names:
        put("frames out for %d in (exactly %.2f)" % (n_in, ideal), name, "%d" % len(down[name]))
    inp = os.path.join(work, "sweep44.wav")
    writefloat(inp, 44100, logsweep(44100, 20, 22050, 10))
    up = convertall(conv, pool, work, "sw44", inp, 96000)
    drawsweeps(up, 96000, os.path.join(outdir, "sweep-44k-96k.png"),
               "log sweep 20 Hz - 22.05 kHz at -1 dBFS, 44100 -> 96000 Hz")
    del down, up

    # -- Tones one after another: pass band, transition band, aliases.
    print("tones", flush=True)
    response = {}
    for target in (44100, 48000):
        edge = target / 2
        freqs = [20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 15000, 18000]
        freqs += list(range(int(edge) - 2000 - int(edge) % 20, int(edge) + 400, 20))
        freqs += list(range(int(edge) + 500, 47600, 500))
        inp = os.path.join(work, "tones%d.wav" % target)
        writefloat(inp, 96000, tonesequence(96000, freqs))
        ys = convertall(conv, pool, work, "tn%d" % target, inp, target)
        f = np.array(freqs, dtype=float)
        for name in names:
            lv = segmentlevels(ys[name], target, freqs, lambda fr: fold(fr, target))
            rel = db(lv / LEVEL, 1e-15)
            response[target, name] = (f, rel)
            ref = rel[freqs.index(1000)]
            band = rel - ref

            def lastabove(limit):
                at = None
                for fr, v in zip(f, band):
                    if fr > edge:
                        break
                    if v < limit:
                        return at
                    at = fr
                return at
            p01, p3 = lastabove(-0.1), lastabove(-3.0)
            below = [fr for fr, v in zip(f, band) if v > -100]
            stop = min([fr for fr in f if fr > max(below)], default=None) if below else None
            khz = target / 1000
            put("-0.1 dB point, %g kHz target (20 Hz steps)" % khz, name, "%d Hz" % p01 if p01 else "below %d Hz" % f[0])
            put("-3 dB point, %g kHz target" % khz, name, "%d Hz" % p3 if p3 else "-")
            put("attenuation reaches 100 dB, %g kHz target" % khz, name, "%d Hz" % stop if stop else "not reached")
            ripple = band[f <= min(20000, edge - 2000)]
            put("pass-band ripple to 20 kHz, %g kHz target" % khz, name,
                "%.5f dB" % (ripple.max() - ripple.min()))
            aliases = rel[f >= edge + 50]
            put("worst alias of tones %g-47.5 kHz, %g kHz target" % ((edge + 50) / 1000, khz), name,
                "%.1f dBFS" % (aliases.max() - 1.0))
        del ys

    # -- Images: tones of a 44.1 kHz source at 96 kHz; the images at 44100 -/+ f.
    freqs = [1000, 5000, 10000, 15000, 20000, 21000, 21500, 21900]
    inp = os.path.join(work, "tones44.wav")
    writefloat(inp, 44100, tonesequence(44100, freqs))
    ys = convertall(conv, pool, work, "im", inp, 96000)
    for name in names:
        worst = max(segmentlevels(ys[name], 96000, freqs, lambda fr, sg=sg: fold(44100 + sg * fr, 96000)).max()
                    for sg in (-1, 1))
        put("worst image of tones 1-21.9 kHz, 44.1 -> 96 kHz", name, "%.1f dBFS" % db(worst))
    del ys

    # -- THD+N of a 1 kHz tone at -1 dBFS (24-bit TPDF-dithered source), by build/quality.
    print("thd+n", flush=True)
    quality = os.path.join(build, "quality")
    for src, dst in ((44100, 48000), (96000, 44100), (44100, 96000)):
        inp = os.path.join(work, "thd%d.wav" % src)
        if not os.path.exists(inp):
            subprocess.run([quality, "tone", inp, str(src), "1000", "-1", "6"], check=True, stdout=subprocess.DEVNULL)
        jobs = {}
        for i, (name, t) in enumerate(conv):
            out = os.path.join(work, "thd-%d-%d-%d.wav" % (src, dst, i))
            jobs[name] = (pool.submit(convert, t, inp, out, dst), out)
        for name, (j, out) in jobs.items():
            j.result()
            v = subprocess.run([quality, "thdn", out, "1000"], check=True, capture_output=True, text=True).stdout
            put("THD+N 20 Hz-20 kHz, 1 kHz at -1 dBFS, %g -> %g kHz" % (src / 1000, dst / 1000), name,
                "%.1f dB" % float(v))

    # -- Impulse: 0.5 at exactly 1 s of the source, which is output frame
    # `target` (1 s) in every conversion.
    print("impulse", flush=True)
    for src, dst in ((96000, 44100), (44100, 48000), (44100, 96000), (48000, 96000)):
        x = np.zeros(2 * src)
        x[src] = 0.5
        inp = os.path.join(work, "impulse%d.wav" % src)
        writefloat(inp, src, x)
        ys = convertall(conv, pool, work, "imp%d-%d" % (src, dst), inp, dst)
        if (src, dst) == (96000, 44100):
            imp = ys
        for name in names:
            tau, dev = delay(ys[name], dst, dst)
            put("delay against the source, %g -> %g kHz, output frames (in time: 0)" % (src / 1000, dst / 1000),
                name, "%+.3f" % tau)
            if (src, dst) == (96000, 44100):
                put("phase deviation from linear to 20 kHz, 96 -> 44.1 kHz", name, "%.2g degrees" % dev)

    # -- Timing and length of a tone on many pairs of rates.
    print("timing", flush=True)
    timing = timingrows(build, conv, work, pool)

    # -- Multitone: 31 tones at -30 dBFS, 96 kHz to 44.1 kHz.
    print("multitone", flush=True)
    rng = np.random.default_rng(1)
    # 20 Hz .. 20 kHz in third octaves, moved by 1.37 % off the round figures
    centres = np.round(1000 * 2.0 ** (np.arange(-17, 14) / 3) * 1.0137, 1)
    t = np.arange(4 * 96000) / 96000
    amp = 10 ** (-30 / 20)
    x = sum(amp * np.sin(2 * np.pi * fc * t + rng.uniform(0, 2 * np.pi)) for fc in centres)
    inp = os.path.join(work, "multi.wav")
    writefloat(inp, 96000, x)
    multi = convertall(conv, pool, work, "mt", inp, 44100)
    multispec = {}
    for name in names:
        y = multi[name]
        m = 65536
        seg = y[len(y) // 2 - m // 2: len(y) // 2 + m // 2]
        fr, s, w = spectrum(seg, 44100)
        multispec[name] = (fr, s)
        keep = (fr >= 20) & (fr <= 20000)
        for fc in centres:
            keep &= np.abs(fr - fc) > 20
        # The bins near the tones are left out; the rest stand for the whole band.
        power = binpower(s, w, keep) * np.sum((fr >= 20) & (fr <= 20000)) / np.sum(keep)
        put("noise and distortion between 31 tones at -30 dBFS, 20 Hz-20 kHz", name,
            "%.1f dBFS" % (10 * np.log10(power / 0.5)))

    # -- Figures of the tones, the impulse and the multitone.
    print("figures", flush=True)
    fig, axes = plt.subplots(3, 1, figsize=(10, 12))
    for name in names:
        f, rel = response[44100, name]
        ref = rel[list(f).index(1000)]
        axes[0].plot(f[f <= 22040] / 1000, rel[f <= 22040] - ref, label=name)
        axes[1].plot(f / 1000, rel, label=name, marker=".", markersize=3)
        axes[2].plot(f / 1000, rel, label=name)
    axes[0].set_ylim(-0.12, 0.02)
    axes[0].set_xlim(15, 22.1)
    axes[0].set_title("pass band, 96000 -> 44100 Hz: level of a tone relative to 1 kHz")
    axes[1].set_xlim(20, 22.5)
    axes[1].set_ylim(-200, 5)
    axes[1].set_title("transition band: a tone's level, or above 22.05 kHz its alias's, dB")
    axes[2].set_xlim(0, 48)
    axes[2].set_ylim(-200, 5)
    axes[2].set_title("whole range of the 96 kHz source")
    for ax in axes:
        ax.set_xlabel("source tone, kHz")
        ax.set_ylabel("dB")
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(os.path.join(outdir, "response-96k-44k.png"), dpi=80)
    plt.close(fig)

    fig, axes = plt.subplots(2, 1, figsize=(10, 8))
    for name in names:
        y = imp[name]
        n = np.arange(len(y)) - 44100
        near = np.abs(n) <= 20
        axes[0].plot(n[near] / 44.1, y[near], label=name, marker=".", markersize=3)
        wide = np.abs(n) <= 1800
        axes[1].plot(n[wide] / 44.1, db(np.abs(y[wide]) / 0.5, 1e-10), label=name, linewidth=0.6)
    axes[0].set_title("impulse response, 96000 -> 44100 Hz (0.5 at 1 s of the source)")
    axes[0].set_xlabel("ms from the impulse")
    axes[1].set_ylim(-200, 0)
    axes[1].set_title("its magnitude relative to the impulse, dB")
    axes[1].set_xlabel("ms from the impulse")
    for ax in axes:
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(os.path.join(outdir, "impulse-96k-44k.png"), dpi=80)
    plt.close(fig)

    fig, axes = plt.subplots(len(names), 1, figsize=(10, 2.4 * len(names)), sharex=True)
    for ax, name in zip(np.atleast_1d(axes), names):
        fr, s = multispec[name]
        ax.semilogx(fr[1:], db(s[1:], 1e-12), linewidth=0.5)
        ax.set_ylim(-200, 0)
        ax.set_xlim(15, 22050)
        ax.set_title(name, fontsize=9)
        ax.set_ylabel("dBFS")
        ax.grid(True, alpha=0.3)
    np.atleast_1d(axes)[-1].set_xlabel("Hz")
    fig.suptitle("31 tones at -30 dBFS, 96000 -> 44100 Hz")
    fig.tight_layout()
    fig.savefig(os.path.join(outdir, "multitone-96k-44k.png"), dpi=80)
    plt.close(fig)
    del imp, multi

    # -- Dither: a 1 kHz tone at -90 dBFS from 24 to 16 bits at 44.1 kHz.
    print("dither", flush=True)
    dither = ditherrows(build, work, pool)

    # -- Floating point: noiseless sources, 64-bit float output, against the
    # same peers (bench/floatquality.py, an analysis of its own).
    print("floating point", flush=True)
    here = os.path.dirname(os.path.abspath(__file__))
    floats = subprocess.run([sys.executable, os.path.join(here, "..", "bench", "floatquality.py"), build],
                            check=True, capture_output=True, text=True).stdout
    floats = "".join(ln + "\n" for ln in floats.split("\n") if ln.startswith("|") or ln.startswith("skipped"))

    # -- Speed and memory of long conversions.
    print("speed", flush=True)
    speed = speedrows(build, conv, work)

    # -- The filters varlo plans.
    plans = {}
    for pair in ((44100, 48000), (96000, 44100), (44100, 96000)):
        out = subprocess.run([os.path.join(build, "planinfo"), str(pair[0]), str(pair[1])], check=True,
                             capture_output=True, text=True).stdout.split("\n")
        head = out[0].split()
        plans[pair] = [dict(zip(head, line.split())) for line in out[1:] if line]

    writereadme(outdir, names, skipped, rows, table, timing, dither, speed, plans, floats)


# Common pairs, small and large ratios, and ratios of large coprime terms.
TIMINGPAIRS = [(96000, 44100), (44100, 48000), (44100, 96000), (48000, 44100), (44100, 192000), (192000, 44100),
               (8000, 44100), (22050, 16000), (44100, 88200), (44100, 47999), (44100, 47952), (47952, 44100),
               (48000, 44056), (44100, 44101)]
TIMINGTONE, TIMINGSECONDS = 997, 3.0007


def timingrows(build, conv, work, pool):
    """For each pair of TIMINGPAIRS: {name: "lag, length"}, the lag of the
    output behind a tone at the source (build/quality lag, output frames)
    and the output's length against round(N x target / source), or
    "refused" where the converter reports an error."""
    quality = os.path.join(build, "quality")

    def one(i, template, src, dst):
        inp = os.path.join(work, "timing%d.wav" % src)
        out = os.path.join(work, "timing-%d-%d-%d.wav" % (src, dst, i))
        cmd = command(template, inp, out, dst)
        r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if r.returncode in (1, 255):  # an error reported: varlo refuses the pair
            return "refused"
        if r.returncode != 0:
            raise RuntimeError("failed: " + " ".join(cmd) + "\n" + r.stderr)
        v = subprocess.run([quality, "lag", inp, out, str(TIMINGTONE)], check=True, capture_output=True,
                           text=True).stdout.split()
        lag, frames, ideal = float(v[0]), int(v[1]), int(v[2])
        text = "%+.4f" % lag
        length = "%+d" % (frames - ideal) if frames != ideal else "0"
        return "%s, %s" % ("+0.0000" if text == "-0.0000" else text, length)

    for src in sorted({a for a, _ in TIMINGPAIRS}):
        subprocess.run([quality, "tone", os.path.join(work, "timing%d.wav" % src), str(src), str(TIMINGTONE), "-1",
                        str(TIMINGSECONDS)], check=True, stdout=subprocess.DEVNULL)
    jobs = [((a, b), [(name, pool.submit(one, i, t, a, b)) for i, (name, t) in enumerate(conv)])
            for a, b in TIMINGPAIRS]
    return [(pair, {name: j.result() for name, j in row}) for pair, row in jobs]


def ditherrows(build, work, pool):
    quality, varlo = os.path.join(build, "quality"), os.path.join(build, "varlo")
    inp = os.path.join(work, "quiet.wav")
    subprocess.run([quality, "tone", inp, "44100", "1000", "-90", "6"], check=True, stdout=subprocess.DEVNULL)
    settings = [("no --dither (rounded)", []), ("--dither 1", ["--dither", "1"]),
                ("--dither 1 --pdf 1", ["--dither", "1", "--pdf", "1"]), ("--dither 2 --pdf 1", ["--dither", "2", "--pdf", "1"]),
                ("--dither 3", ["--dither", "3"]), ("--dither 3 --pdf 1", ["--dither", "3", "--pdf", "1"]),
                ("--dither 4", ["--dither", "4"]), ("--dither 4 --pdf 1", ["--dither", "4", "--pdf", "1"])]

    def one(i, args):
        out = os.path.join(work, "dither%d.wav" % i)
        subprocess.run([varlo, "--quiet", "--bits", "16"] + args + [inp, out], check=True)
        rate, y = readpcm(out)
        m = 131072
        seg = y[len(y) // 2 - m // 2: len(y) // 2 + m // 2]
        fr, s, w = spectrum(seg, rate)

        def floor(lo, hi):  # mean noise power per bin there, dBFS per bin
            sel = (fr > lo) & (fr < hi)
            return 10 * np.log10(np.mean(s[sel] ** 2))

        def harmonic(k):
            return db(amplitude(seg, rate, 1000.0 * k))

        bins = (fr >= 20) & (fr <= 20000) & (np.abs(fr - 1000) > 30)
        total = binpower(s, w, bins)
        return [harmonic(3), floor(3100, 3400), harmonic(5), floor(5100, 5400), floor(2000, 5000),
                floor(15000, 20000), 10 * np.log10(total / 0.5)]

    jobs = [(label, pool.submit(one, i, a)) for i, (label, a) in enumerate(settings)]
    return [(label, j.result()) for label, j in jobs]


def speedrows(build, conv, work):
    if not os.access("/usr/bin/time", os.X_OK):
        print("skipping speed and memory: /usr/bin/time is missing (apt-get install time)")
        return [], 0
    tonegen = os.path.join(build, "tonegen")
    rounds = int(os.environ.get("REPORT_ROUNDS", "3"))
    cases = [("10 min 16-bit stereo 44.1 -> 48 kHz", "in44.wav", 44100, 16, 600, 48000),
             ("5 min 24-bit stereo 96 -> 44.1 kHz", "in96.wav", 96000, 24, 300, 44100)]
    rows = []
    for label, fname, rate, bits, seconds, target in cases:
        inp = os.path.join(work, fname)
        subprocess.run([tonegen, inp, str(rate), str(bits), "2", str(seconds)], check=True, stdout=subprocess.DEVNULL)
        times = {name: [] for name, _ in conv}
        for _ in range(rounds):
            for name, t in conv:
                # /usr/bin/time, not this process's child accounting: a child
                # forked from this large process would carry its peak memory.
                cmd = command(t, inp, os.path.join(work, "speed.wav"), target)
                log = os.path.join(work, "time.txt")
                r = subprocess.run(["/usr/bin/time", "-o", log, "-f", "%e %U %S %M"] + cmd,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                if r.returncode != 0:
                    raise RuntimeError("failed: " + " ".join(cmd) + "\n" + r.stderr)
                with open(log) as f:
                    wall, user, system, kib = (float(v) for v in f.read().split()[-4:])
                times[name].append((wall, user + system, kib / 1024))
        row = {}
        for name, v in times.items():
            v.sort(key=lambda r: r[0])
            cpu = sorted(r[1] for r in v)
            row[name] = (v[len(v) // 2][0], cpu[len(cpu) // 2], max(r[2] for r in v))
        rows.append((label, row))
        os.remove(inp)
    return rows, rounds


def writereadme(outdir, names, skipped, rows, table, timing, dither, speed, plans, floats):
    def line(cells):
        return "| " + " | ".join(cells) + " |\n"

    sox = " ".join(subprocess.run(["sox", "--version"], capture_output=True, text=True).stdout.split()) \
        if shutil.which("sox") else ""
    ffm = subprocess.run(["ffmpeg", "-hide_banner", "-version"], capture_output=True, text=True).stdout.split("\n")[0] \
        if shutil.which("ffmpeg") else ""
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next((ln.split(":", 1)[1].strip() for ln in f if ln.startswith("model name")), "")
    except OSError:
        pass
    varlo = subprocess.run([os.path.join(sys.argv[1], "varlo"), "--version"], capture_output=True, text=True).stdout.strip()
    o = []
    o.append("# Quality report\n\n")
    o.append("Made by `make report` (`tools/report.py`) on %s: %s against %s.\n\n" % (
        datetime.date.today().isoformat(), varlo,
        ", ".join(n for n in names if not n.startswith("varlo")) or "no peer (none installed)"))
    if sox or ffm:
        o.append("Peers: %s.\n" % "; ".join(v for v in (sox, ffm) if v))
    if skipped:
        o.append("Not installed, so not drawn: %s.\n" % ", ".join(skipped))
    o.append("Machine: %s, %d usable cores, %s.\n\n" % (cpu or platform.machine(), len(os.sched_getaffinity(0)),
                                                      platform.system()))
    o.append("The signals are 32-bit float mono files (the THD+N and dither tones: 24-bit with triangular "
             "dither, by `build/quality`; the tone sequences carry triangular noise of one 24-bit step, so that "
             "what lies below half a step is not rounded away); every converter writes 24-bit integer output without dither: varlo with "
             "`--bits 24`, sox with `-D ... -b 24 ... rate -v -s`, ffmpeg with "
             "`aresample=R:resampler=soxr:precision=28 -c:a pcm_s24le`. Levels of tones are read at their exact "
             "frequency through a Kaiser window (beta 24, side lobes below -180 dB); a tone above the target's "
             "half rate is read where its alias lands.\n\n")
    o.append("## Measurements\n\n")
    o.append(line([""] + names))
    o.append(line(["---"] * (len(names) + 1)))
    for r in rows:
        o.append(line([r] + [table.get((r, n), "-") for n in names]))
    o.append("\nvarlo's standard and fast profiles write floor(N x target / source) + 2 frames for N source "
             "frames; the lengths and timing of every converter on more pairs of rates are in the next section. "
             "The delay is that of "
             "an impulse at exactly 1 s of the source against the output frame at 1 s, "
             "read from the slope of its spectrum's phase from 100 Hz to 15 kHz: a converter that keeps its output in time with its "
             "source reads 0.\n\n")

    o.append("## In floating point\n\n")
    o.append("The same peers beside varlo's high profile (linear and minimum phase) where 24-bit output "
             "no longer hides them: noiseless float64 mono sources, 64-bit float output (varlo `--bits 64f`, "
             "sox `-e floating-point -b 64`, ffmpeg `-c:a pcm_f64le`, soxr also with `cutoff=0.995`, the pass "
             "band of varlo's), measured by `bench/floatquality.py` in double precision through a Kaiser "
             "window of beta 38 (side lobes below -300 dB). Per pair: the strongest component of the output "
             "other than the tone, over tones at -1 dBFS across the band and, going down, above the target's "
             "half rate (aliases, images and in-band spurs); the THD+N of 997 Hz at -1 dBFS, 20 Hz-20 kHz (to "
             "0.45 of the lower rate when that is less); the level of tones at 0.45 and 0.4975 of the lower "
             "rate; at 44.1 <-> 48 kHz how long the output of a click stays above -120 dB of its peak before "
             "and after it.\n\n")
    o.append(floats)
    o.append("\n")

    o.append("## Timing and length\n\n")
    o.append("A %d Hz tone of %g s at -1 dBFS (24-bit, triangular dither, by `build/quality tone`) converted "
             "between each pair of rates. First how far the output lags the source, in output frames "
             "(`build/quality lag`: the tone's phase fitted by least squares in both over the same times, all but "
             "the first and last half second; 0 is in time; a lag is only known up to whole periods of the tone, "
             "and is given within half a period either way), then the output's length against round(N x target / "
             "source) frames for the source's N frames (0: that length). \"refused\": the converter reports an "
             "error for the pair.\n\n" % (TIMINGTONE, TIMINGSECONDS))
    o.append(line(["conversion"] + names))
    o.append(line(["---"] * (len(names) + 1)))
    for (a, b), row in timing:
        o.append(line(["%d -> %d" % (a, b)] + [row[n] for n in names]))
    o.append("\n")

    o.append("## Figures\n\n")
    for f, what in (("sweep-96k-44k.png", "Log sweep to 48 kHz converted from 96 kHz to 44.1 kHz: whatever "
                     "is drawn above the rising line, or as lines falling from the top after it passes 22.05 kHz, "
                     "is aliasing; the dark floor is what each converter leaves at -180..-140 dB."),
                    ("sweep-44k-96k.png", "Log sweep converted from 44.1 kHz to 96 kHz: images show as "
                     "lines above 22.05 kHz."),
                    ("response-96k-44k.png", "Pass band, transition band and stop band of the 96 kHz to "
                     "44.1 kHz conversion, from tones in 20 Hz steps near the edge."),
                    ("impulse-96k-44k.png", "Impulse response: ringing before and after, linear phase."),
                    ("multitone-96k-44k.png", "31 tones at -30 dBFS: the floor between them is the "
                     "converter's noise and distortion.")):
        o.append("### %s\n\n%s\n\n![%s](%s)\n\n" % (f[:-4], what, f[:-4], f))

    o.append("## Dither: a 1 kHz tone at -90 dBFS from 24 to 16 bits at 44.1 kHz\n\n")
    o.append("Harmonics as read at their exact frequency; noise floors as the mean power per FFT bin "
             "(131072 points, Kaiser window), so a harmonic is only there when it stands above its floor; the "
             "total is the noise and distortion from 20 Hz to 20 kHz relative to a full-scale sine.\n\n")
    o.append(line(["varlo options", "3rd harmonic", "its floor", "5th harmonic", "its floor",
                   "floor 2-5 kHz", "floor 15-20 kHz", "total 20 Hz-20 kHz"]))
    o.append(line(["---"] * 8))
    for label, v in dither:
        o.append(line(["`%s`" % label] + ["%.1f" % a for a in v]))
    o.append("\n(dBFS; the floors are per bin.)\n\n")

    rowsp, rounds = speed
    if rowsp:
        o.append("## Speed and memory\n\n")
        o.append("Median wall and CPU seconds of %d rounds (each converter once per round, in turn), and "
                 "the largest peak resident memory, by /usr/bin/time; each program with its default thread "
                 "count.\n\n" % rounds)
        o.append(line(["conversion"] + names))
        o.append(line(["---"] * (len(names) + 1)))
        for label, row in rowsp:
            o.append(line([label + ", wall s"] + ["%.2f" % row[n][0] for n in names]))
            o.append(line([label + ", CPU s"] + ["%.2f" % row[n][1] for n in names]))
            o.append(line([label + ", peak MiB"] + ["%.1f" % row[n][2] for n in names]))

    o.append("\n## varlo's filters (`build/planinfo`)\n\n")
    o.append(line(["conversion", "profile", "FFT filter", "transition", "polyphase", "its attenuation",
                   "delay removed"]))
    o.append(line(["---"] * 7))
    for (a, b), ps in plans.items():
        for p in ps:
            o.append(line(["%g -> %g kHz" % (a / 1000, b / 1000), p["profile"],
                           "%s taps at %s Hz" % (p["fft_taps"], p["fft_rate"]), "%s Hz" % p["transition_hz"],
                           "%s x %s" % (p["poly_phases"], p["poly_taps"]), "%s dB" % p["poly_db"],
                           "%s output frames" % p["drop_frames"]]))
    with open(os.path.join(outdir, "README.md"), "w") as f:
        f.write("".join(o))
    print("wrote %s" % os.path.join(outdir, "README.md"))


if __name__ == "__main__":
    main()
