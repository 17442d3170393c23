"""Collections in one run (--output-dir): mirrored trees equal to single-file
runs, the refusals made before anything is written, existing destinations,
interruption, and the manifest checked against metaflac, hashlib and a
NumPy model of the true-peak meter.

Run by ctest with VARLO_BIN set; needs pytest, NumPy, sox and flac."""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import time
import wave
from pathlib import Path

import numpy as np
import pytest

VARLO = os.environ.get("VARLO_BIN") or str(Path(__file__).resolve().parents[1] / "build" / "varlo")
OPTS = ["--rate", "44100", "--bits", "16", "--dither", "4", "--pdf", "1"]


def need(*tools):
    for t in tools:
        if not shutil.which(t):
            pytest.skip(t + " is not installed")


def run(*args, cwd=None):
    return subprocess.run([VARLO, *map(str, args)], capture_output=True, text=True, cwd=cwd)


def sox(path, seconds, freq, rate=96000, bits=24, vol=0.5):
    path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["sox", "-n", "-r", str(rate), "-b", str(bits), "-c", "2", str(path), "synth", str(seconds),
                    "sine", str(freq), "vol", str(vol)], check=True, capture_output=True)


def hidden(root):
    return sorted(str(p) for p in Path(root).rglob(".varlo-*"))


@pytest.fixture
def tree(tmp_path):
    """Two files of one name in two folders (WAV and FLAC), a damaged WAV,
    a text file, a hidden file."""
    need("sox", "flac", "metaflac")
    lib = tmp_path / "lib"
    sox(lib / "A" / "Album1" / "01.flac", 0.5, 997)
    sox(lib / "B" / "Album2" / "01.flac", 0.4, 440, vol=0.9)
    sox(lib / "B" / "Album2" / "02.wav", 0.3, 3000)
    good = (lib / "B" / "Album2" / "02.wav").read_bytes()
    (lib / "A" / "broken.wav").write_bytes(good[:12] + b"fmt \xff\xff\xff\x7f" + good[20:200])
    (lib / "A" / "notes.txt").write_text("not audio\n")
    (lib / "A" / ".hidden.wav").write_bytes(good)
    return tmp_path


def test_tree_mirrors_single_file_runs_and_the_manifest_holds(tree):
    lib, out, manifest = tree / "lib", tree / "out", tree / "m.jsonl"
    p = run(*OPTS, "--jobs", "8", "--manifest", manifest, "--output-dir", out, lib)
    assert p.returncode == 1, p.stderr
    assert "broken.wav" in p.stderr and "1 failed" in p.stdout + p.stderr
    assert "3 converted" in p.stdout and "1 not audio" in p.stdout
    made = sorted(str(f.relative_to(out)) for f in out.rglob("*") if f.is_file())
    assert made == ["A/Album1/01.flac", "B/Album2/01.flac", "B/Album2/02.wav"]
    for rel in made:
        single = tree / ("single" + Path(rel).suffix)
        q = run("--quiet", *OPTS, lib / rel, single)
        assert q.returncode == 0, q.stderr
        assert (out / rel).read_bytes() == single.read_bytes(), rel
        single.unlink()
    # The same bytes whatever the number of jobs.
    again = tree / "again"
    assert run("--quiet", *OPTS, "--jobs", "1", "--output-dir", again, lib).returncode == 1
    for rel in made:
        assert (again / rel).read_bytes() == (out / rel).read_bytes()

    lines = [json.loads(l) for l in manifest.read_text().splitlines()]
    assert sorted(l["source"] for l in lines) == sorted(str(lib / r) for r in made + ["A/broken.wav"])
    byname = {l["source"]: l for l in lines}
    broken = byname[str(lib / "A" / "broken.wav")]
    assert broken["status"] == "failed" and broken["message"]
    for rel in made:
        l = byname[str(lib / rel)]
        assert l["status"] == "converted" and l["destination"] == str(out / rel)
        assert (l["source_rate"], l["rate"], l["source_bits"], l["bits"]) == (96000, 44100, 24, 16)
        assert l["options"]["dither"] == 4 and l["options"]["pdf"] == 1 and l["version"]
        if rel.endswith(".flac"):
            for key, path in (("source_md5", lib / rel), ("destination_md5", out / rel)):
                md5 = subprocess.run(["metaflac", "--show-md5sum", str(path)], capture_output=True,
                                     text=True, check=True).stdout.strip()
                assert l[key] == md5
        else:
            # 16- and 24-bit words: the data chunk's bytes as they are.
            assert l["destination_md5"] == hashlib.md5(wavdata(out / rel)[2]).hexdigest()
            assert l["source_md5"] == hashlib.md5(wavdata(lib / rel)[2]).hexdigest()
        words = decoded(out / rel, tree)
        assert l["destination_sample_peak"] == pytest.approx(db(np.abs(words).max()), abs=0.002)
        assert l["true_peak"] == pytest.approx(db(truepeak(words)), abs=0.1)
        assert l["true_peak"] >= l["destination_sample_peak"]
        assert l["source_true_peak"] == pytest.approx(db(truepeak(decoded(lib / rel, tree))), abs=0.1)


# ---- An independent model of the true-peak meter: the 48-tap interpolator
# of ITU-R BS.1770-4 Annex 2 applied to the signal with three zeros after
# each sample (4x), its largest magnitude, and the samples' own.

PHASES = np.array([
    [0.0017089843750, 0.0109863281250, -0.0196533203125, 0.0332031250000, -0.0594482421875, 0.1373291015625,
     0.9721679687500, -0.1022949218750, 0.0476074218750, -0.0266113281250, 0.0148925781250, -0.0083007812500],
    [-0.0291748046875, 0.0292968750000, -0.0517578125000, 0.0891113281250, -0.1665039062500, 0.4650878906250,
     0.7797851562500, -0.2003173828125, 0.1015625000000, -0.0582275390625, 0.0330810546875, -0.0189208984375],
    [-0.0189208984375, 0.0330810546875, -0.0582275390625, 0.1015625000000, -0.2003173828125, 0.7797851562500,
     0.4650878906250, -0.1665039062500, 0.0891113281250, -0.0517578125000, 0.0292968750000, -0.0291748046875],
    [-0.0083007812500, 0.0148925781250, -0.0266113281250, 0.0476074218750, -0.1022949218750, 0.9721679687500,
     0.1373291015625, -0.0594482421875, 0.0332031250000, -0.0196533203125, 0.0109863281250, 0.0017089843750]])


def truepeak(x):
    h = PHASES.T.reshape(-1)  # h[4k + p] is phase p's tap k
    peak = np.abs(x).max()
    for c in range(x.shape[1]):
        up = np.zeros(4 * len(x))
        up[::4] = x[:, c]
        peak = max(peak, np.abs(np.convolve(up, h)).max())
    return peak


def db(v):
    return 20 * np.log10(v)


def wavdata(path):
    """(channels, bytes per sample, the data chunk) of a PCM WAV file."""
    b = Path(path).read_bytes()
    at, fmt, data = 12, None, None
    while at + 8 <= len(b):
        cid, size = b[at:at + 4], int.from_bytes(b[at + 4:at + 8], "little")
        body = b[at + 8:at + 8 + size]
        if cid == b"fmt ":
            fmt = (int.from_bytes(body[2:4], "little"), int.from_bytes(body[14:16], "little") // 8)
        elif cid == b"data":
            data = body
        at += 8 + size + (size & 1)
    return fmt[0], fmt[1], data


def decoded(path, tmp):
    """The samples of a file as floats of full scale 1.0 (-2^(bits-1)),
    through the flac tool and Python's wave module."""
    if str(path).endswith(".flac"):
        wav = tmp / "decoded.wav"
        subprocess.run(["flac", "-d", "-s", "-f", "-o", str(wav), str(path)], check=True)
        path = wav
    ch, width, data = wavdata(path)
    raw = np.frombuffer(data, np.uint8).reshape(-1, width)
    v = np.zeros(len(raw), np.int64)
    for k in range(width):
        v |= raw[:, k].astype(np.int64) << (8 * k)
    v = np.where(v >= 1 << (8 * width - 1), v - (1 << (8 * width)), v)
    return (v / float(1 << (8 * width - 1))).reshape(-1, ch)


def test_true_peak_of_an_intersample_peak(tmp_path):
    """A sine at a quarter of the rate with its samples at 45 degrees: every
    sample is at 0.707 of the peak, which the meter finds between them."""
    rate, n = 48000, 4800
    t = np.arange(n)
    x = 0.5 * np.sin(2 * np.pi * t / 4 + np.pi / 4)
    data = np.round(np.stack([x, x], 1) * 32767).astype("<i2")
    src = tmp_path / "in.wav"
    with wave.open(str(src), "wb") as w:
        w.setnchannels(2), w.setsampwidth(2), w.setframerate(rate)
        w.writeframes(data.tobytes())
    manifest = tmp_path / "m.jsonl"
    p = run("--quiet", "--manifest", manifest, src, tmp_path / "out.wav")
    assert p.returncode == 0, p.stderr
    l = json.loads(manifest.read_text())
    assert l["source_sample_peak"] == pytest.approx(db(np.abs(data).max() / 32768), abs=0.002)
    assert l["source_true_peak"] == pytest.approx(db(truepeak(data / 32768.0)), abs=0.1)
    assert l["source_true_peak"] - l["source_sample_peak"] > 2.5  # about 3 dB above the samples


def test_manifest_names_a_phase_other_than_linear(tmp_path):
    src = tmp_path / "in.wav"
    with wave.open(str(src), "wb") as w:
        w.setnchannels(1), w.setsampwidth(2), w.setframerate(44100)
        w.writeframes(np.zeros(1000, "<i2").tobytes())
    manifest = tmp_path / "m.jsonl"
    for phase in ("linear", "minimum"):
        p = run("--quiet", "--profile", "high", "--phase", phase, "--rate", "48000", "--manifest", manifest, src,
                tmp_path / (phase + ".wav"))
        assert p.returncode == 0, p.stderr
    lines = [json.loads(l)["options"] for l in manifest.read_text().splitlines()]
    assert "phase" not in lines[0] and lines[1]["phase"] == "minimum"


# ---- Refused before anything starts ------------------------------------------------------

@pytest.mark.parametrize("case, args, said", [
    ("two sources, one destination", ["--output-dir", "out", "a/x.wav", "b/x.wav"], "would both be written to"),
    ("output inside a source folder", ["--output-dir", "a/out", "a"], "is inside the source folder"),
    ("destination is the source", ["--output-dir", "a", "a/x.wav"], "is a source file"),
    ("standard input", ["--output-dir", "out", "-"], "standard input"),
    ("a named temporary file", ["--twopass", "--tmpfile", "t.raw", "--output-dir", "out", "a"], "--tmpfile"),
    ("float words for FLAC", ["--bits", "32f", "--output-dir", "out", "c"], "FLAC holds integer samples only"),
    ("both existing rules", ["--overwrite", "--skip-existing", "--output-dir", "out", "a"], "exclude each other"),
    ("jobs without a folder", ["--jobs", "2", "a/x.wav", "y.wav"], "--jobs is for runs with --output-dir"),
    ("no source", ["--output-dir", "out"], "usage"),
    ("output folder is a file", ["--output-dir", "a/x.wav", "b"], "is a file, not a folder"),
    ("minimum phase, standard profile", ["--phase", "minimum", "--output-dir", "out", "a"],
     "--phase minimum is for --profile high"),
])
def test_refused_before_anything_is_written(tmp_path, case, args, said):
    need("sox")
    sox(tmp_path / "a" / "x.wav", 0.1, 440)
    sox(tmp_path / "b" / "x.wav", 0.1, 550)
    sox(tmp_path / "c" / "y.flac", 0.1, 660)
    before = sorted(p for p in tmp_path.rglob("*"))
    p = run(*args, cwd=tmp_path)
    assert p.returncode == 255, (case, p.stdout, p.stderr)
    assert said in p.stdout + p.stderr, (case, p.stdout, p.stderr)
    assert sorted(p for p in tmp_path.rglob("*")) == before, case


def test_existing_destinations(tmp_path):
    need("sox")
    sox(tmp_path / "in" / "a.wav", 0.2, 440)
    sox(tmp_path / "in" / "b.wav", 0.2, 880)
    out = tmp_path / "out"
    out.mkdir()
    (out / "a.wav").write_bytes(b"old")
    p = run("--quiet", *OPTS, "--output-dir", out, tmp_path / "in")
    assert p.returncode == 1 and "exists" in p.stderr
    assert (out / "a.wav").read_bytes() == b"old" and (out / "b.wav").stat().st_size > 100
    b = (out / "b.wav").read_bytes()

    p = run(*OPTS, "--skip-existing", "--output-dir", out, tmp_path / "in")
    assert p.returncode == 0, p.stderr
    assert "2 skipped" in p.stdout and (out / "a.wav").read_bytes() == b"old"

    p = run("--quiet", *OPTS, "--overwrite", "--output-dir", out, tmp_path / "in")
    assert p.returncode == 0, p.stderr
    single = tmp_path / "single.wav"
    assert run("--quiet", *OPTS, tmp_path / "in" / "a.wav", single).returncode == 0
    assert (out / "a.wav").read_bytes() == single.read_bytes() and (out / "b.wav").read_bytes() == b
    assert hidden(tmp_path) == []


def test_a_fifo_named_as_a_source_is_read_when_its_turn_comes(tmp_path):
    """Planning does not open it (it would wait for its writer); its job
    reads it as a single run reads a pipe."""
    need("sox")
    sox(tmp_path / "a.wav", 0.2, 440)
    fifo = tmp_path / "pipe.wav"
    os.mkfifo(fifo)
    p = subprocess.Popen([VARLO, "--quiet", "--rate", "48000", "--jobs", "1", "--output-dir", str(tmp_path / "out"),
                          str(fifo)], stderr=subprocess.PIPE)
    with open(fifo, "wb") as w:
        w.write((tmp_path / "a.wav").read_bytes())
    assert p.wait(timeout=30) == 0, p.stderr.read()
    assert (tmp_path / "out" / "pipe.wav").stat().st_size > 1000


def test_format_and_names(tmp_path):
    """--format sets the destinations' format and extension; -- lets a
    source begin with a dash."""
    need("sox", "flac")
    sox(tmp_path / "-dash.wav", 0.2, 440)
    sox(tmp_path / "in" / "b.flac", 0.2, 880)
    p = run("--quiet", "--format", "flac", "--output-dir", tmp_path / "out", "--", "-dash.wav", "in", cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    assert sorted(f.name for f in (tmp_path / "out").iterdir()) == ["-dash.flac", "b.flac"]
    subprocess.run(["flac", "-t", "-s", str(tmp_path / "out" / "-dash.flac")], check=True)


def test_interrupted_run_leaves_whole_files_and_no_temporary_file(tmp_path):
    need("sox", "flac")
    for i in range(6):
        sox(tmp_path / "in" / ("t%d.flac" % i), 60, 300 + 10 * i)
    out = tmp_path / "out"
    p = subprocess.Popen([VARLO, "--quiet", *OPTS, "--profile", "high", "--jobs", "2", "--output-dir", str(out),
                          str(tmp_path / "in")], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # Interrupted while files are in flight: some of the hidden files exist.
    deadline = time.time() + 20
    while not hidden(out) and time.time() < deadline:
        time.sleep(0.01)
    assert hidden(out), "no conversion started"
    p.send_signal(signal.SIGINT)
    stdout, stderr = p.communicate(timeout=60)
    assert p.returncode == -signal.SIGINT, stderr
    assert "interrupted" in stderr and "not started" in stderr
    assert hidden(tmp_path) == []
    done = sorted(out.glob("*.flac"))
    assert len(done) < 6
    for f in done:
        subprocess.run(["flac", "-t", "-s", str(f)], check=True)
        single = tmp_path / "single.flac"
        assert run("--quiet", *OPTS, "--profile", "high", tmp_path / "in" / f.name, single).returncode == 0
        assert f.read_bytes() == single.read_bytes()
        single.unlink()


def test_second_interrupt_ends_at_once(tmp_path):
    need("sox")
    for i in range(3):
        sox(tmp_path / "in" / ("t%d.wav" % i), 60, 300 + 10 * i)
    out = tmp_path / "out"
    p = subprocess.Popen([VARLO, "--quiet", "--profile", "high", "--rate", "44100", "--jobs", "3",
                          "--output-dir", str(out), str(tmp_path / "in")], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    deadline = time.time() + 20
    while len(hidden(out)) < 3 and time.time() < deadline:
        time.sleep(0.01)
    p.send_signal(signal.SIGINT)
    p.send_signal(signal.SIGINT)
    p.communicate(timeout=60)
    assert p.returncode == -signal.SIGINT
    assert hidden(tmp_path) == []


@pytest.mark.parametrize("bits,width", [(8, 8), (20, 24)])
def test_manifest_md5_of_narrow_flac_words_is_the_streams_own(tmp_path, bits, width):
    """A FLAC stream of 8 or 20 bits hashes 1 or 3 bytes a sample, as its
    STREAMINFO MD5 does."""
    need("flac", "metaflac")
    from test_flac import extensible, tones
    src, fl = tmp_path / "src.wav", tmp_path / "src.flac"
    extensible(src, 44100, tones(4000, 2, bits, seed=bits) << (width - bits), width, bits)
    subprocess.run(["flac", "-s", "-f", "-o", str(fl), str(src)], check=True)
    manifest = tmp_path / "m.jsonl"
    assert run("--quiet", "--manifest", manifest, fl, tmp_path / "out.wav").returncode == 0
    md5 = subprocess.run(["metaflac", "--show-md5sum", str(fl)], capture_output=True, text=True,
                         check=True).stdout.strip()
    assert json.loads(manifest.read_text())["source_md5"] == md5


def test_manifest_keeps_names_that_are_not_utf8(tmp_path):
    """A name's bytes come back from its line through os.fsencode; quotes,
    backslashes and control characters are escaped."""
    need("sox")
    sox(tmp_path / "good.wav", 0.1, 440)
    lib = os.path.join(os.fsencode(tmp_path), b"lib")
    os.mkdir(lib)
    names = [b"caf\xe9 \xff.wav", b'quote" back\\slash\ttab.wav', "ü-utf8.wav".encode()]
    for n in names:
        shutil.copy(tmp_path / "good.wav", os.path.join(lib, n))
    manifest = tmp_path / "m.jsonl"
    out = os.path.join(os.fsencode(tmp_path), b"out")
    p = subprocess.run([os.fsencode(VARLO), b"--quiet", b"--manifest", os.fsencode(manifest), b"--output-dir", out, lib],
                       capture_output=True)
    assert p.returncode == 0, p.stderr
    lines = [json.loads(l) for l in manifest.read_bytes().decode("utf-8").splitlines()]
    assert sorted(os.fsencode(l["source"]) for l in lines) == sorted(os.path.join(lib, n) for n in names)
    assert sorted(os.fsencode(l["destination"]) for l in lines) == sorted(os.path.join(out, n) for n in names)
