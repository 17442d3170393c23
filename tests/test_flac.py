"""FLAC in and out, channel layouts, and 32-bit and floating-point words,
checked against the flac tool, ffmpeg, sox, SciPy and models of the coding.

Run by ctest with VARLO_BIN set; needs pytest and NumPy, and skips what
needs a tool that is not installed (.ci/run installs them all)."""
import os
import shutil
import struct
import subprocess
import wave
from pathlib import Path

import numpy as np
import pytest

VARLO = os.environ.get("VARLO_BIN") or str(Path(__file__).resolve().parents[1] / "build" / "varlo")
FIXTURES = Path(__file__).resolve().parent / "fixtures"


def need(*tools):
    for t in tools:
        if not shutil.which(t):
            pytest.skip(t + " is not installed")


def sh(*args, ok=True):
    p = subprocess.run([str(a) for a in args], capture_output=True, text=True)
    if ok:
        assert p.returncode == 0, "%s: %s" % (args, p.stderr)
    return p


def varlo(*args, ok=True):
    return sh(VARLO, "--quiet", *args, ok=ok)


# ---- WAV files, read and written here ----------------------------------------------------

def chunks(path):
    """The chunks of a RIFF/WAVE file as (id, body) pairs, in order."""
    b = Path(path).read_bytes()
    assert b[:4] == b"RIFF" and b[8:12] == b"WAVE", path
    out, at = [], 12
    while at + 8 <= len(b):
        cid, n = b[at:at + 4], struct.unpack("<I", b[at + 4:at + 8])[0]
        out.append((cid.decode("latin-1"), b[at + 8:at + 8 + n]))
        at += 8 + n + (n & 1)
    return out


def body(path, cid):
    found = [b for c, b in chunks(path) if c == cid]
    return found[0] if found else None


def fmt(path):
    """(tag, channels, rate, bits, mask) of the fmt chunk (tag and mask of
    the extensible format: its sub-format and mask)."""
    f = body(path, "fmt ")
    tag, nch, rate, _, _, bits = struct.unpack("<HHIIHH", f[:16])
    mask = 0
    if tag == 0xFFFE:
        mask, tag = struct.unpack("<IH", f[20:26])
        tag = 0xFFFE0000 | tag
    return tag, nch, rate, bits, mask


def samples(path):
    """The data chunk's words as integers (int64) or floats, shape
    (frames, channels)."""
    tag, nch, _, bits, _ = fmt(path)
    d = body(path, "data")
    if tag & 0xFFFF == 3:
        return np.frombuffer(d, "<f4" if bits == 32 else "<f8").reshape(-1, nch)
    if bits == 8:
        w = np.frombuffer(d, np.uint8).astype(np.int64) - 128
    elif bits == 24:
        b = np.frombuffer(d, np.uint8).reshape(-1, 3).astype(np.int64)
        w = b[:, 0] | b[:, 1] << 8 | b[:, 2] << 16
        w = (w ^ 0x800000) - 0x800000
    else:
        w = np.frombuffer(d, {16: "<i2", 32: "<i4"}[bits]).astype(np.int64)
    return w.reshape(-1, nch)


def writewav(path, rate, w, bits):
    """Integer PCM with Python's wave module; w: (frames, channels)."""
    w = np.asarray(w, dtype="<i4")
    data = w.astype("<i2").tobytes() if bits == 16 else w.view(np.uint8).reshape(-1, 4)[:, :3].tobytes()
    with wave.open(str(path), "wb") as f:
        f.setnchannels(w.shape[1])
        f.setsampwidth(bits // 8)
        f.setframerate(rate)
        f.writeframes(data)


def tones(frames, nch, bits, seed=1):
    rng = np.random.default_rng(seed)
    t = np.arange(frames)[:, None]
    x = 0.4 * np.sin(2 * np.pi * rng.uniform(0.001, 0.2, nch) * t) + 0.02 * rng.standard_normal((frames, nch))
    fs = 2 ** (bits - 1) - 1
    return np.round(x * fs).astype(np.int64)


def ffdecode(path, nch, bits):
    """ffmpeg's decoding of a file as integer words."""
    p = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-f", "s32le", "-c:a", "pcm_s32le", "-"],
                       capture_output=True)
    assert p.returncode == 0, p.stderr
    return (np.frombuffer(p.stdout, "<i4").astype(np.int64) >> (32 - bits)).reshape(-1, nch)


def info(path):
    return varlo("--info", path).stdout


# ---- Sources written by the flac tool and by ffmpeg -------------------------------------------

SOURCES = [
    # writer, bits, channels
    ("flac", 16, 1),
    ("flac", 24, 2),
    ("flac", 24, 6),
    ("ffmpeg", 16, 2),
    ("ffmpeg", 24, 6),
]


@pytest.fixture
def source(tmp_path, request):
    writer, bits, nch = request.param
    need(writer, "flac")
    wav = tmp_path / "src.wav"
    writewav(wav, 48000, tones(24000, nch, bits, seed=nch), bits)
    out = tmp_path / "src.flac"
    if writer == "flac":
        sh("flac", "-s", "-f", "--channel-map=none", "-T", "TITLE=Take", "-o", out, wav)
    else:
        sh("ffmpeg", "-v", "error", "-y", "-i", wav, "-c:a", "flac", "-metadata", "title=Take", out)
    return out, wav, bits, nch


@pytest.mark.parametrize("source", SOURCES, indirect=True, ids=lambda s: "%s-%d-%dch" % s)
def test_flac_source_gives_the_decoded_samples(source, tmp_path):
    src, wav, bits, nch = source
    need("ffmpeg")
    out = tmp_path / "out.wav"
    varlo(src, out)
    got = samples(out)
    dec = tmp_path / "dec.wav"
    sh("flac", "-s", "-f", "-d", "-o", dec, src)
    np.testing.assert_array_equal(got, samples(dec))
    np.testing.assert_array_equal(got, ffdecode(src, nch, bits))
    tag, n, rate, obits, _ = fmt(out)
    assert (n, rate, obits) == (nch, 48000, bits)
    # A change of rate gives what the same words in a WAV file give.
    for profile in ("standard", "high"):
        a, b = tmp_path / "a.wav", tmp_path / "b.wav"
        varlo("--profile", profile, "--rate", 44100, src, a)
        varlo("--profile", profile, "--rate", 44100, wav, b)
        assert body(a, "data") == body(b, "data")


def test_flac_output_is_the_wav_outputs_samples(tmp_path):
    need("flac", "metaflac")
    wav = tmp_path / "src.wav"
    writewav(wav, 96000, tones(96000, 2, 24), 24)
    for args, bits in ((["--rate", 44100], 24), (["--rate", 48000, "--bits", 16, "--dither", 3], 16),
                       (["--rate", 44100, "--bits", 32, "--profile", "high"], 32), (["--bits", 8], 8),
                       (["--rate", 48000, "--normalize", "--bits", 16, "--dither", 2], 16),
                       (["--profile", "high", "--rate", 700001], 24)):  # beyond the streamable subset
        for level in (None, 0, 8):
            flac, ref = tmp_path / "o.FLAC", tmp_path / "o.wav"
            lv = [] if level is None else ["--flac-level", level]
            varlo(*args, *lv, wav, flac)
            varlo(*args, wav, ref)
            sh("flac", "-s", "-t", flac)
            dec = tmp_path / "d.wav"
            sh("flac", "-s", "-f", "-d", "-o", dec, flac)
            np.testing.assert_array_equal(samples(dec), samples(ref))
            si = sh("metaflac", "--show-total-samples", "--show-md5sum", "--show-bps", flac).stdout.split()
            assert int(si[0]) == len(samples(ref)) and si[1] != "0" * 32 and int(si[2]) == bits
            assert "SEEKTABLE" in sh("metaflac", "--list", "--block-type=SEEKTABLE", flac).stdout
    # --format says it whatever the name; a stream gets the samples too.
    varlo("--format", "flac", wav, tmp_path / "x.wav")
    assert (tmp_path / "x.wav").read_bytes()[:4] == b"fLaC"
    varlo("--format", "wav", wav, tmp_path / "y.flac")
    assert (tmp_path / "y.flac").read_bytes()[:4] == b"RIFF"
    p = subprocess.run([VARLO, "--quiet", "--format", "flac", "--rate", "44100", str(wav), "-"], capture_output=True)
    assert p.returncode == 0
    (tmp_path / "s.flac").write_bytes(p.stdout)
    sh("flac", "-s", "-t", tmp_path / "s.flac")
    varlo("--rate", 44100, wav, tmp_path / "r.wav")
    sh("flac", "-s", "-f", "-d", "-o", tmp_path / "sd.wav", tmp_path / "s.flac")
    np.testing.assert_array_equal(samples(tmp_path / "sd.wav"), samples(tmp_path / "r.wav"))


def test_damaged_truncated_and_altered_streams(tmp_path):
    need("flac")
    wav, src = tmp_path / "src.wav", tmp_path / "src.flac"
    writewav(wav, 44100, tones(88200, 2, 16), 16)
    sh("flac", "-s", "-f", "-o", src, wav)
    raw = bytearray(src.read_bytes())
    # Damaged in the middle: refused with the decoder's reason and the name.
    bad = bytearray(raw)
    for i in range(len(bad) // 2, len(bad) // 2 + 64):
        bad[i] ^= 0x5A
    (tmp_path / "bad.flac").write_bytes(bytes(bad))
    p = varlo("--rate", 48000, tmp_path / "bad.flac", tmp_path / "out.wav", ok=False)
    assert p.returncode == 255
    assert p.stderr.startswith("Error: the FLAC stream is damaged.\nvarlo: " + str(tmp_path / "bad.flac") + ": ")
    assert "FLAC__STREAM_DECODER_ERROR_STATUS" in p.stderr
    assert not (tmp_path / "out.wav").exists()
    # Cut short: converted as far as it goes, and said.
    (tmp_path / "cut.flac").write_bytes(bytes(raw[: len(raw) * 2 // 3]))
    p = varlo(tmp_path / "cut.flac", tmp_path / "cut.wav")
    assert "cut.flac ends early: its header gives 88200 frames" in p.stderr
    n = len(samples(tmp_path / "cut.wav"))
    assert 0 < n < 88200
    np.testing.assert_array_equal(samples(tmp_path / "cut.wav"), samples(wav)[:n])
    # A signature that does not match: a warning, the samples as they are.
    md5 = bytearray(raw)
    md5[8 + 18] ^= 0xFF  # the first byte of STREAMINFO's MD5
    (tmp_path / "md5.flac").write_bytes(bytes(md5))
    assert sh("flac", "-s", "-t", tmp_path / "md5.flac", ok=False).returncode != 0
    p = varlo(tmp_path / "md5.flac", tmp_path / "md5.wav")
    assert "Warning: the MD5 signature of " + str(tmp_path / "md5.flac") + " does not match its samples" in p.stderr
    np.testing.assert_array_equal(samples(tmp_path / "md5.wav"), samples(wav))
    assert "MD5" not in varlo(src, tmp_path / "ok.wav").stderr
    # From standard input, whatever the name.
    p = subprocess.run([VARLO, "--quiet", "-", str(tmp_path / "in.wav")], stdin=open(src, "rb"), capture_output=True)
    assert p.returncode == 0
    np.testing.assert_array_equal(samples(tmp_path / "in.wav"), samples(wav))


# ---- Metadata ---------------------------------------------------------------------------------

def test_wav_metadata_survives_a_round_trip_through_flac(tmp_path):
    need("flac")
    for name in ("ffmpeg-bext.wav", "hand-cue-list-after-data.wav"):
        src = FIXTURES / name
        rate = 44100 if fmt(src)[2] != 44100 else 48000
        flac, back, direct = tmp_path / "a.flac", tmp_path / "back.wav", tmp_path / "direct.wav"
        varlo("--rate", rate, src, flac)
        varlo(flac, back)
        varlo("--rate", rate, src, direct)
        np.testing.assert_array_equal(samples(back), samples(direct))
        got, want = chunks(back), chunks(direct)
        assert [c for c, _ in got] == [c for c, _ in want]
        for (cid, b), (_, w) in zip(got, want):
            if cid == "bext":
                # The same fields, the rescaled time reference, and one more
                # line of coding history: the second conversion's.
                assert b[:602] == w[:602] and b.startswith(w[:602]) and b[602:].startswith(w[602:].rstrip(b"\0"))
            else:
                assert b == w, cid
        # The flac tool restores the same chunks from the foreign metadata.
        fm = tmp_path / "fm.wav"
        sh("flac", "-s", "-f", "-d", "--keep-foreign-metadata", "-o", fm, flac)
        assert [c for c, _ in chunks(fm)] == [c for c, _ in want]
        for (cid, b), (_, w) in zip(chunks(fm), want):
            if cid != "bext":
                assert b == w, cid


def test_flac_metadata(tmp_path):
    need("flac", "metaflac", "ffprobe")
    wav = tmp_path / "c.wav"
    writewav(wav, 44100, tones(132300, 2, 16), 16)
    (tmp_path / "c.cue").write_text('FILE "c.wav" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n'
                                    '  TRACK 02 AUDIO\n    INDEX 00 00:01:00\n    INDEX 01 00:01:30\n')
    png = bytes.fromhex("89504e470d0a1a0a0000000d49484452000000010000000108000000003a7e9b55"
                        "0000000a49444154789c63000100000500010d0a2db40000000049454e44ae426082")
    (tmp_path / "p.png").write_bytes(png)
    src = tmp_path / "c.flac"
    sh("flac", "-s", "-f", "--cuesheet=" + str(tmp_path / "c.cue"), "--picture=" + str(tmp_path / "p.png"),
       "-T", "TITLE=Song", "-T", "ARTIST=Band", "-T", "ALBUMARTIST=Someone", "-o", src, wav)
    # FLAC to FLAC: comments and the picture kept, the cue sheet at the new
    # rate (tracks at 1 s and 3 s, an index at 1.4 s).
    out = tmp_path / "o.flac"
    varlo("--rate", 48000, src, out)
    tags = sh("metaflac", "--export-tags-to=-", out).stdout.splitlines()
    assert {"TITLE=Song", "ARTIST=Band", "ALBUMARTIST=Someone"} <= set(tags)
    pic = tmp_path / "got.png"
    sh("metaflac", "--export-picture-to=" + str(pic), out)
    assert pic.read_bytes() == png
    cue = sh("metaflac", "--list", "--block-type=CUESHEET", out).stdout
    offsets = [int(l.split(":")[1]) for l in cue.splitlines() if l.strip().startswith("offset:")]
    assert offsets == [0, 0, 48000, 0, 19200, 144002]
    assert "is CD: false" in cue
    sh("flac", "-s", "-t", out)
    # FLAC to WAV: the comments a WAV file has names for, and a warning for
    # the rest.
    w = tmp_path / "o.wav"
    p = varlo("--rate", 48000, src, w)
    assert "ALBUMARTIST" in p.stderr and "1 picture" in p.stderr and "cue sheet" in p.stderr
    probe = sh("ffprobe", "-v", "error", "-show_entries", "format_tags", "-of", "default=nw=1", w).stdout
    assert "TAG:title=Song" in probe and "TAG:artist=Band" in probe
    # WAV to FLAC: the INFO fields as Vorbis comments, a Latin-1 text (as
    # INFO texts often are) in UTF-8.
    f = tmp_path / "b.flac"
    varlo(FIXTURES / "ffmpeg-bext.wav", f)
    tags = sh("metaflac", "--export-tags-to=-", f).stdout.splitlines()
    assert {"TITLE=Fixture Title", "ARTIST=Fixture Artist", "DATE=2026"} <= set(tags)
    latin = tmp_path / "latin.wav"
    writewav(latin, 44100, tones(1000, 1, 16), 16)
    raw = latin.read_bytes()
    text = "Caf\u00e9 M\u00fcller".encode("latin-1") + b"\0"
    info = b"INFO" + b"IART" + struct.pack("<I", len(text)) + text + b"\0" * (len(text) & 1)
    at = raw.index(b"data")
    raw = raw[:at] + b"LIST" + struct.pack("<I", len(info)) + info + raw[at:]
    latin.write_bytes(raw[:4] + struct.pack("<I", len(raw) - 8) + raw[8:])
    varlo(latin, tmp_path / "latin.flac")
    tags = subprocess.run(["metaflac", "--export-tags-to=-", str(tmp_path / "latin.flac")], capture_output=True).stdout
    assert "ARTIST=Caf\u00e9 M\u00fcller".encode("utf-8") in tags.splitlines()


# ---- Channel layouts --------------------------------------------------------------------------

LAYOUTS = [("5.1", 0x3F), ("7.1", 0x63F), ("quad", 0x33), ("FL+FR+TFL+TFR", 0x5003), ("FC+LFE", 0xC)]


@pytest.mark.parametrize("layout,mask", LAYOUTS)
def test_channel_masks_are_kept(tmp_path, layout, mask):
    need("ffmpeg", "ffprobe")
    src = tmp_path / "src.wav"
    sh("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=0.2",
       "-af", "pan=%s|c0=c0" % layout, "-c:a", "pcm_s24le", src)
    assert fmt(src)[4] == mask

    def probe(p):
        return sh("ffprobe", "-v", "error", "-show_entries", "stream=channel_layout", "-of", "csv=p=0", p).stdout.strip()

    want = probe(src)
    w, f, back = tmp_path / "o.wav", tmp_path / "o.flac", tmp_path / "back.wav"
    varlo("--rate", 44100, src, w)
    varlo("--rate", 44100, src, f)
    varlo(f, back)
    for p in (w, f, back):
        assert probe(p) == want, p
        assert "mask 0x%X)" % mask in info(p)
    assert fmt(w) == (0xFFFE0001, bin(mask).count("1"), 44100, 24, mask)
    assert fmt(back)[4] == mask


def test_a_source_without_a_mask_keeps_the_plain_header(tmp_path):
    need("ffmpeg")
    plain = tmp_path / "plain.wav"
    writewav(plain, 48000, tones(1000, 3, 16), 16)
    varlo("--rate", 44100, plain, tmp_path / "o.wav")
    assert body(tmp_path / "o.wav", "fmt ")[:2] == b"\1\0" and len(body(tmp_path / "o.wav", "fmt ")) == 16
    # Stereo whose mask says front left and right is a plain header too.
    ext = tmp_path / "ext.wav"
    sh("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=0.1", "-ac", "2", "-c:a", "pcm_s24le", ext)
    assert fmt(ext)[4] == 3
    varlo(ext, tmp_path / "o2.wav")
    assert fmt(tmp_path / "o2.wav") == (1, 2, 44100, 24, 0)


# ---- 32-bit and floating-point words ------------------------------------------------------------

def roundaway(v):
    return np.sign(v) * np.floor(np.abs(v) + 0.5)


@pytest.mark.parametrize("profile", ["standard", "high"])
def test_32_bit_and_float_words_against_a_model(tmp_path, profile):
    src = tmp_path / "src.wav"
    w = tones(20000, 2, 24)
    w[:4] = [[8388607, -8388608], [-8388607, 1], [0, -1], [4194304, -4194304]]
    writewav(src, 48000, w, 24)
    # The decoded samples, full scale 1.0: single precision under the
    # standard profile, double under the high one.
    x = w * (1.0 / 8388607)
    if profile == "standard":
        x = x.astype(np.float32).astype(np.float64)
    outs = {}
    for bits in ("32", "32f", "64f"):
        outs[bits] = tmp_path / ("o%s.wav" % bits)
        varlo("--profile", profile, "--bits", bits, src, outs[bits])
    np.testing.assert_array_equal(samples(outs["32"]), np.clip(roundaway(x * 2147483647.0), -2**31, 2**31 - 1))
    np.testing.assert_array_equal(samples(outs["32f"]), x.astype(np.float32))
    np.testing.assert_array_equal(samples(outs["64f"]), x)
    assert fmt(outs["32f"])[:4] == (3, 2, 48000, 32) and fmt(outs["64f"])[:4] == (3, 2, 48000, 64)
    assert struct.unpack("<I", body(outs["32f"], "fact"))[0] == 20000
    # A change of rate: the float words, coded as the command line codes
    # 24 bits, are its 24-bit words.
    # (the standard profile's single-precision product)
    if profile == "standard":
        varlo("--rate", 44100, "--bits", "32f", src, tmp_path / "f.wav")
        varlo("--rate", 44100, "--bits", 24, src, tmp_path / "i.wav")
        y = samples(tmp_path / "f.wav")
        p = (y * np.float32(8388607)).astype(np.float64)
        np.testing.assert_array_equal(np.clip(roundaway(p), -8388608, 8388607), samples(tmp_path / "i.wav"))
    # Normalised floating point reaches full scale.
    varlo("--profile", profile, "--normalize", "--bits", "64f", src, tmp_path / "n.wav")
    assert abs(samples(tmp_path / "n.wav")).max() == pytest.approx(1.0, abs=1e-12)
    # Other readers agree.
    if shutil.which("sox"):
        # sox holds samples as 32-bit integers: it agrees to 2^-31 of full
        # scale, and clips the one value below -1.0 (the 24-bit word -8388608).
        for bits, scale in (("32", 2.0**-31), ("32f", 1.0), ("64f", 1.0)):
            p = subprocess.run(["sox", str(outs[bits]), "-t", "f64", "-"], capture_output=True)
            assert p.returncode == 0, p.stderr
            ours = samples(outs[bits]).astype(np.float64) * scale
            inside = np.abs(ours) <= 1.0
            theirs = np.frombuffer(p.stdout, "<f8").reshape(-1, 2)
            np.testing.assert_allclose(theirs[inside], ours[inside], rtol=0, atol=2.0**-31)
    with wave.open(str(outs["32"]), "rb") as f:
        assert f.getsampwidth() == 4
        np.testing.assert_array_equal(np.frombuffer(f.readframes(f.getnframes()), "<i4").reshape(-1, 2),
                                      samples(outs["32"]))
    try:
        import scipy.io.wavfile
        for bits in ("32", "32f", "64f"):
            np.testing.assert_array_equal(scipy.io.wavfile.read(outs[bits])[1], samples(outs[bits]))
    except ImportError:
        pass
    if shutil.which("ffprobe"):
        for bits, codec in (("32", "pcm_s32le"), ("32f", "pcm_f32le"), ("64f", "pcm_f64le")):
            got = sh("ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", outs[bits])
            assert got.stdout.strip() == codec


@pytest.mark.parametrize("profile", ["standard", "fast"])
def test_64_bit_floats_at_equal_rates_are_the_source(tmp_path, profile):
    # Doubles that single precision does not hold, written by scipy.
    wavfile = pytest.importorskip("scipy.io.wavfile")
    rng = np.random.default_rng(3)
    x = rng.uniform(-1.0, 1.0, (5000, 2))
    x[:2] = [[1.0 / 3.0, 0.1], [1e-300, -0.7]]
    src = tmp_path / "src.wav"
    wavfile.write(src, 44100, x)
    varlo("--profile", profile, "--bits", "64f", src, tmp_path / "o.wav")
    np.testing.assert_array_equal(samples(tmp_path / "o.wav"), x)
    # 32-bit floats round as before.
    varlo("--profile", profile, "--bits", "32f", src, tmp_path / "f.wav")
    np.testing.assert_array_equal(samples(tmp_path / "f.wav"), x.astype(np.float32))


@pytest.mark.parametrize("args,message", [
    (["--bits", "32f", "--dither", "3"], "Error: floating-point output is not quantised: it takes no dither.\n"),
    (["--bits", "64f", "--dither"], "Error: floating-point output is not quantised: it takes no dither.\n"),
    (["--bits", "32f", "--format", "flac"], "Error: FLAC holds integer samples only: --bits 32f needs a WAV "
                                            "destination (--format wav).\n"),
    (["--flac-level", "3"], "Error: --flac-level is for a FLAC destination; {dst} is written as WAV.\n"),
])
def test_refusals(tmp_path, args, message):
    src, dst = tmp_path / "src.wav", tmp_path / "dst.wav"
    writewav(src, 44100, tones(100, 1, 16), 16)
    p = varlo(*args, src, dst, ok=False)
    assert p.returncode == 255 and p.stderr == message.format(dst=dst)
    assert not dst.exists()


def test_info(tmp_path):
    need("flac")
    src = FIXTURES / "ffmpeg-bext.wav"
    before = sorted(os.listdir(tmp_path))
    t = info(src)
    assert t.startswith("file : %s\ncontainer : WAV\nformat : integer PCM, 16 bits per sample\n"
                        "frequency : 48000 Hz\nchannels : 2\nlength : 2400 frames, 0.05 secs\nchunks :\n" % src)
    assert "  bext : 639 bytes\n" in t and "  data : 9600 bytes\n" in t
    f = tmp_path / "a.flac"
    varlo(src, f)
    p = subprocess.run([VARLO, "--info", "-"], stdin=open(f, "rb"), capture_output=True, text=True)
    assert p.returncode == 0
    assert "container : FLAC\nformat : FLAC, 16 bits per sample\n" in p.stdout
    assert "  STREAMINFO : 34 bytes\n" in p.stdout and "APPLICATION \"riff\"" in p.stdout
    assert sorted(os.listdir(tmp_path)) == before + ["a.flac"]
    p = sh(VARLO, "--info", tmp_path / "missing.wav", ok=False)
    assert p.returncode == 255 and "missing.wav: No such file or directory" in p.stderr


def test_flac_output_on_its_own_thread(tmp_path):
    # The encoder runs beside the conversion without --threads: the same
    # bytes as on one thread; a write that fails partway fails the run and
    # leaves the old destination as it was, and no temporary file.
    need("flac")
    src = tmp_path / "src.wav"
    writewav(src, 44100, tones(441000, 2, 24), 24)
    a, b = tmp_path / "a.flac", tmp_path / "b.flac"
    varlo("--rate", 48000, "--bits", 16, "--dither", 3, src, a)
    varlo("--threads", 1, "--rate", 48000, "--bits", 16, "--dither", 3, src, b)
    assert a.read_bytes() == b.read_bytes()
    sh("flac", "-s", "-t", a)
    import resource
    import signal

    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (200000, 200000))

    for threads in ([], ["--threads", "1"]):
        dst = tmp_path / "dst.flac"
        dst.write_bytes(b"old")
        p = subprocess.run([VARLO, "--quiet", *threads, "--rate", "48000", str(src), str(dst)], capture_output=True,
                           text=True, preexec_fn=limit)
        assert p.returncode == 255, p.stderr
        assert str(dst) in p.stderr and "File too large" in p.stderr, p.stderr
        assert dst.read_bytes() == b"old"
        assert sorted(os.listdir(tmp_path)) == ["a.flac", "b.flac", "dst.flac", "src.wav"]


# ---- Word lengths the flac tool writes beside 16 and 24 ------------------------------------

def extensible(path, rate, w, bits, valid):
    """An extensible-format WAV of integer words of bits with valid bits of
    them; w: (frames, channels) values already shifted up to the word."""
    w = np.asarray(w, dtype="<i4")
    nch, width = w.shape[1], bits // 8
    data = (w.astype("<i2").tobytes() if bits == 16 else
            (w + 128).astype(np.uint8).tobytes() if bits == 8 else
            w.view(np.uint8).reshape(-1, 4)[:, :3].tobytes())
    guid = struct.pack("<H", 1) + bytes.fromhex("000000001000800000aa00389b71")
    fmtbody = struct.pack("<HHIIHHHHI", 0xFFFE, nch, rate, rate * nch * width, nch * width, bits, 22, valid,
                          0x3 if nch == 2 else 0x4) + guid
    riff = b"WAVE" + b"fmt " + struct.pack("<I", 40) + fmtbody + b"data" + struct.pack("<I", len(data)) + data
    Path(path).write_bytes(b"RIFF" + struct.pack("<I", len(riff)) + riff)


@pytest.mark.parametrize("bits,width", [(8, 8), (20, 24)])
def test_flac_sources_of_8_and_20_bits(tmp_path, bits, width):
    # The flac tool writes a stream of the valid bits; varlo reads it as the
    # flac tool decodes it, a 20-bit stream as 24-bit words.
    need("flac")
    w = tones(4000, 2, bits, seed=bits) << (width - bits)
    src, fl = tmp_path / "src.wav", tmp_path / "src.flac"
    extensible(src, 44100, w, width, bits)
    sh("flac", "-s", "-f", "-o", fl, src)
    assert "format : FLAC, %d bits per sample\n" % bits in info(fl)
    dec, out = tmp_path / "dec.wav", tmp_path / "out.wav"
    sh("flac", "-s", "-f", "-d", "-o", dec, fl)
    varlo("--bits", width, fl, out)
    assert fmt(out)[3] == width
    np.testing.assert_array_equal(samples(out), samples(dec))
    np.testing.assert_array_equal(samples(out), w)


# ---- Metadata beyond the caps, and the caps in FLAC output -----------------------------------

import sys  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
import bigmeta  # noqa: E402


def test_foreign_chunks_beyond_the_caps_are_left_out_and_what_is_written_reads_back(tmp_path):
    # 4100 foreign cue chunks: the first 4096 are carried, the rest named in
    # one warning (4 x 12 bytes; the flac tool's own comment block after
    # them is held apart); varlo's own reader takes the output whole.
    need("flac")
    src = tmp_path / "many.flac"
    cue = bigmeta.block(2, b"riff" + bigmeta.chunk(b"cue ", struct.pack("<I", 0)))
    bigmeta.flacwith([cue] * 4100, src)
    out = tmp_path / "out.wav"
    p = varlo(src, out)
    assert "Warning: 4 metadata items (48 bytes) are left out: at most 4096 items" in p.stderr
    assert sum(1 for c, _ in chunks(out) if c == "cue ") == 4096
    p = sh(VARLO, "--info", out)
    assert "left out" not in p.stdout and "  cue : 4 bytes, 4096 times\n" in p.stdout


def test_vorbis_comments_beyond_what_a_flac_stream_holds_are_trimmed(tmp_path):
    # More comments than libFLAC's decoder takes (100000), and one block at
    # the largest size FLAC allows: each output is trimmed, with a warning,
    # and decodes.
    need("flac", "metaflac")
    many = tmp_path / "many.flac"
    bigmeta.flacwith([bigmeta.block(2, b"riff" + bigmeta.chunk(
        b"LIST", b"INFO" + b"".join(bigmeta.chunk(b"INAM", b"%d\0" % i) for i in range(100002))))], many)
    big = tmp_path / "big.flac"
    vendor, value = b"v", b"x" * ((1 << 24) - 1 - 4 - 1 - 4 - 4 - 2 - 8)
    bigmeta.flacwith([bigmeta.block(4, struct.pack("<I", 1) + vendor + struct.pack("<I", 1) +
                                    struct.pack("<I", len(value) + 2) + b"A=" + value)], big)
    for src, kept in ((many, 100000), (big, 0)):
        out = tmp_path / "out.flac"
        p = varlo(src, out)
        assert "Vorbis comment" in p.stderr and "left out: a FLAC stream carries at most 100000 comments" in p.stderr
        sh("flac", "-s", "-t", out)
        listed = sh("metaflac", "--list", "--block-type=VORBIS_COMMENT", out).stdout
        assert "comments: %d\n" % kept in listed


def test_pictures_within_the_caps(tmp_path):
    # Pictures count against the same caps: of 4100, 4096 reach a FLAC
    # output, in their order (the last 4, 4 x 46 bytes, are left out), and
    # --info lists every one it read.
    need("flac", "metaflac")
    src = tmp_path / "pics.flac"
    pics = [bigmeta.block(6, struct.pack(">II", 0, 9) + b"image/png" + struct.pack(">IIIIII", 0, i, 2, 24, 0, 1)
                          + b"p") for i in range(4100)]
    bigmeta.flacwith(pics, src)
    out = tmp_path / "out.flac"
    p = varlo(src, out)
    assert "Warning: 4 metadata items (184 bytes) are left out" in p.stderr
    widths = [int(l.split()[-1]) for l in sh("metaflac", "--list", "--block-type=PICTURE", out).stdout.splitlines()
              if l.strip().startswith("width:")]
    assert widths == list(range(4096))
    t = info(src)
    assert t.count("  other, image/png, ") == 4096 and "  other, image/png, 4095 x 2, 1 bytes\n" in t


# ---- FLAC input ----------------------------------------------------------------------------

ID3FRAME = b"TIT2" + struct.pack(">I", 6) + b"\0\0" + b"\0Title"
ID3SIZE = len(ID3FRAME) + 300  # and padding
SYNCSAFE = bytes([(ID3SIZE >> 21) & 127, (ID3SIZE >> 14) & 127, (ID3SIZE >> 7) & 127, ID3SIZE & 127])


@pytest.mark.parametrize("head,footer", [
    (b"ID3\x04\0\0" + SYNCSAFE, b""),
    # A footer, flag 0x10 of version 2.4: 10 more bytes.
    (b"ID3\x04\0\x10" + SYNCSAFE, b"3DI\x04\0\x10" + SYNCSAFE),
    # The flag in version 2.3 means nothing: no footer.
    (b"ID3\x03\0\x10" + SYNCSAFE, b""),
    # A size byte with its top bit set, as the flac tool takes it: its low
    # 7 bits.
    (b"ID3\x04\0\0" + SYNCSAFE[:3] + bytes([SYNCSAFE[3] | 0x80]), b""),
], ids=["v2.4", "v2.4-footer", "v2.3-flag", "size-top-bit"])
def test_an_id3v2_tag_before_a_flac_stream(tmp_path, head, footer):
    need("flac")
    wav, fl = tmp_path / "src.wav", tmp_path / "src.flac"
    writewav(wav, 44100, tones(3000, 2, 16), 16)
    sh("flac", "-s", "-f", "-o", fl, wav)
    tagged = tmp_path / "tagged.flac"
    tagged.write_bytes(head + ID3FRAME + bytes(300) + footer + fl.read_bytes())
    dec, out = tmp_path / "dec.wav", tmp_path / "out.wav"
    # The flac tool knows no footer: its decoding of the stream alone.
    sh("flac", "-s", "-f", "-d", "-o", dec, tagged if not footer else fl)
    for how in ("file", "pipe"):
        if how == "file":
            varlo(tagged, out)
        else:
            p = subprocess.run([VARLO, "--quiet", "-", out], input=tagged.read_bytes(), capture_output=True)
            assert p.returncode == 0, p.stderr
        np.testing.assert_array_equal(samples(out), samples(dec))
    assert "  ID3v2 : %d bytes\n  STREAMINFO : 34 bytes\n" % (10 + ID3SIZE + len(footer)) in info(tagged)
    # An ID3v2 tag before anything else is an MP3 file, as before.
    mp3 = tmp_path / "a.mp3"
    mp3.write_bytes(head + ID3FRAME + bytes(300) + footer + b"\xff\xfb\x90\x00" + bytes(400))
    p = varlo(mp3, tmp_path / "x.wav", ok=False)
    assert p.returncode == 255 and "an MP3 file, not WAV" in p.stderr


def test_a_frame_at_another_rate_is_damage(tmp_path):
    # The frames of a 48000 Hz stream after those of a 44100 Hz one: the
    # flac tool reports an error, and varlo refuses the stream as damaged.
    need("flac")
    parts = []
    for rate in (44100, 48000):
        wav, fl = tmp_path / ("%d.wav" % rate), tmp_path / ("%d.flac" % rate)
        writewav(wav, rate, tones(9000, 1, 16), 16)
        sh("flac", "-s", "-f", "--no-padding", "--no-seektable", "-o", fl, wav)
        parts.append(fl.read_bytes())
    def frames_at(b):
        at = 4
        while True:
            last, n = b[at] & 0x80, int.from_bytes(b[at + 1:at + 4], "big")
            at += 4 + n
            if last:
                return at
    spliced = tmp_path / "spliced.flac"
    spliced.write_bytes(parts[0] + parts[1][frames_at(parts[1]):])
    assert sh("flac", "-s", "-t", spliced, ok=False).returncode != 0
    p = varlo(spliced, tmp_path / "out.wav", ok=False)
    assert p.returncode == 255 and "Error: the FLAC stream is damaged.\n" in p.stderr
    assert "a frame's rate (48000 Hz) differs from the stream's (44100 Hz), after 9000 frames" in p.stderr
    assert not (tmp_path / "out.wav").exists()


# ---- WAV metadata carried byte for byte ----------------------------------------------------

def test_vorbis_comments_become_a_list_info_chunk_with_its_pad_bytes(tmp_path):
    # Each INFO text ends in a zero byte; an odd length is padded by one
    # more, counted outside the field's length.
    need("flac")
    wav, fl = tmp_path / "src.wav", tmp_path / "src.flac"
    writewav(wav, 44100, tones(100, 1, 16), 16)
    sh("flac", "-s", "-f", "-T", "TITLE=ab", "-T", "ARTIST=abc", "-o", fl, wav)
    out = tmp_path / "out.wav"
    varlo(fl, out)
    want = b"INFO" + b"INAM" + struct.pack("<I", 3) + b"ab\0" + b"\0" + b"IART" + struct.pack("<I", 4) + b"abc\0"
    assert body(out, "LIST") == want


# ---- --info ----------------------------------------------------------------------------------

def test_info_shows_tags_signature_pictures_and_cues(tmp_path):
    need("flac", "metaflac")
    wav, fl = tmp_path / "src.wav", tmp_path / "src.flac"
    writewav(wav, 44100, tones(44100 * 3, 2, 16), 16)
    png = tmp_path / "p.png"
    png.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(20))
    cue = tmp_path / "cue"
    cue.write_text('FILE "x" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n'
                   '    INDEX 01 00:01:30\n')
    sh("flac", "-s", "-f", "-T", "TITLE=" + "long " * 60, "-T", "ARTIST=Someone", "--picture",
       "3|image/png||640x480x24|%s" % png, "--cuesheet", cue, "-o", fl, wav)
    t = info(fl)
    md5 = sh("metaflac", "--show-md5sum", fl).stdout.strip()
    assert "MD5 : %s\n" % md5 in t
    assert "  ARTIST=Someone\n" in t
    title = [l for l in t.splitlines() if l.startswith("  TITLE=")][0]
    assert title.endswith("... (300 bytes)") and len(title) < 200
    assert "pictures :\n  front cover, image/png, 640 x 480, 28 bytes\n" in t
    # Track 2 at 1 second and 30 CD frames (75 a second): 1.4 s.
    assert "cue sheet tracks :\n  1 : 0:00:00.000 (frame 0)\n  2 : 0:00:01.400 (frame 61740)\n" in t


def test_info_of_wav_files(tmp_path):
    t = info(FIXTURES / "hand-bext-cue.wav")
    assert "  bext Originator=Recorder X\n" in t and "  INAM=Take 1\n" in t
    assert "  bext TimeReference=1:00:00.000 (158760000 samples)\n" in t
    assert "cue points :\n  1 : 0:00:00.010 (frame 441)\n" in t
    # RF64: the data size of its ds64 chunk.
    t = info(FIXTURES / "ffmpeg-rf64.wav")
    frames = int(t.split("length : ")[1].split()[0])  # of 2 channels of 3 bytes
    assert "  data : %d bytes\n" % (frames * 6) in t and "4294967295" not in t
    # A file cut short.
    cut = tmp_path / "cut.wav"
    b = (FIXTURES / "sox-s16-stereo.wav").read_bytes()
    cut.write_bytes(b[:len(b) - 400])
    declared = len(body(FIXTURES / "sox-s16-stereo.wav", "data")) // 4
    t = info(cut)
    assert "length : %d frames" % (declared - 100) in t
    assert "ends early: the header gives %d frames, %d are present\n" % (declared, declared - 100) in t
    # Runs of one chunk are folded; beyond 4096 entries the rest is counted.
    many = tmp_path / "many.wav"
    many.write_bytes(bigmeta.wavbytes(b"cue \0\0\0\0" * 100000, frames=10))
    t = info(many)
    assert "  cue : 0 bytes, 100000 times\n" in t and len(t.splitlines()) < 20
    # Beyond 4096 runs the rest is counted, but for fmt and data, which are
    # listed wherever they stand: after fmt and 4095 of 6000 empty chunks,
    # or after 4096 of them.
    alt = (b"cue \0\0\0\0" + b"JUNK\0\0\0\0") * 3000
    fmtchunk = bigmeta.chunk(b"fmt ", struct.pack("<HHIIHH", 1, 2, 44100, 44100 * 4, 4, 16))
    for before, after, left, lines in ((b"", alt, 1905, 4098), (alt, b"", 1904, 4099)):
        riff = b"WAVE" + before + fmtchunk + after + bigmeta.chunk(b"data", bytes(40))
        mixed = tmp_path / "mixed.wav"
        mixed.write_bytes(b"RIFF" + struct.pack("<I", len(riff)) + riff)
        t = info(mixed)
        listed = t.split("chunks :\n")[1].splitlines()
        assert len(listed) == lines and listed.count("  fmt : 16 bytes") == 1 and listed[-2:] == [
            "  data : 40 bytes", "Warning: %d more chunks (0 bytes) are not listed: at most 4096 runs are." % left]


# ---- Streamed WAVs ---------------------------------------------------------------------------

@pytest.mark.parametrize("size,warns", [(0x7FFFF000, False), (0x7FFFFFFF, False), (0xFFFFFFFF, False),
                                        (1000000, True)])
def test_placeholder_data_sizes_of_streamed_wavs(tmp_path, size, warns):
    # What a writer puts for a stream of unknown length means no length,
    # on a pipe and in a file it runs past; any other size beyond the data
    # is a source that ends early.
    src = tmp_path / "src.wav"
    writewav(src, 8000, tones(800, 1, 16), 16)
    b = bytearray(src.read_bytes())
    at = b.index(b"data")
    b[at + 4:at + 8] = struct.pack("<I", size)
    src.write_bytes(bytes(b))
    for how in ("file", "pipe"):
        out = tmp_path / ("out-%s.wav" % how)
        if how == "file":
            p = varlo(src, out)
        else:
            # A pipe, not the file as standard input.
            p = subprocess.run([VARLO, "--quiet", "-", out], input=src.read_bytes(), capture_output=True)
            assert p.returncode == 0, p.stderr
        assert ("ends early" in str(p.stderr)) == warns, (how, p.stderr)
        assert len(body(out, "data")) == 1600
    # The summary gives the length a regular file holds, as --info does.
    if not warns:
        p = sh(VARLO, src, tmp_path / "out.wav")
        assert "length : 1600 bytes, 0.1 secs\n" in p.stdout + p.stderr
        assert "length : 800 frames, 0.1 secs\n" in info(src)
    # A size of 0 is a size: no frames.
    b[at + 4:at + 8] = struct.pack("<I", 0)
    src.write_bytes(bytes(b))
    out = tmp_path / "zero.wav"
    varlo(src, out)
    assert body(out, "data") == b""


# ---- --info of names and values a file chooses -------------------------------------------------

@pytest.mark.parametrize("value", ["noon", "99999999999999999999999", "12"])
def test_a_vorbis_comment_named_as_a_bext_field_is_text(tmp_path, value):
    # A FLAC stream carrying a bext chunk (foreign metadata) and a comment
    # of the same name as one of its fields: the chunk's time reference is
    # a time, the comment is shown as it is, whatever it holds.
    need("flac", "metaflac")
    fl = tmp_path / "bext.flac"
    varlo(FIXTURES / "hand-bext-cue.wav", fl)
    sh("metaflac", "--set-tag=bext TimeReference=" + value, fl)
    t = info(fl)
    assert "  bext TimeReference=%s\n" % value in t
    assert "  bext TimeReference=1:00:00.000 (158760000 samples)\n" in t


def test_names_a_file_chooses_are_shown_without_control_characters(tmp_path):
    # Tag names and chunk ids are cleaned as values are, in --info and in
    # the warnings that name them: no escape sequence reaches the terminal.
    need("flac")
    comments = [b"\x1b[2J\x1b[H=x", b"TITLE=\x1b]0;t\x07"]
    fl = tmp_path / "esc.flac"
    bigmeta.flacwith([bigmeta.block(4, struct.pack("<I", 1) + b"v" + struct.pack("<I", len(comments)) +
                                    b"".join(struct.pack("<I", len(c)) + c for c in comments))], fl)
    wav = tmp_path / "esc.wav"
    wav.write_bytes(bigmeta.wavbytes(bigmeta.chunk(b"\x1b[2J", b"ab") +
                                     bigmeta.chunk(b"LIST", b"INFO" + bigmeta.chunk(b"\x1b[0m", b"t\0")), frames=10))
    flacinfo, wavinfo = info(fl), info(wav)
    warned = varlo(fl, tmp_path / "out.wav").stderr
    for t in (flacinfo, wavinfo, warned):
        assert "\x1b" not in t and "\x07" not in t, t
    assert "   [2J [H=x\n" in flacinfo and "  TITLE= ]0;t \n" in flacinfo
    assert "   [2J : 2 bytes\n" in wavinfo and "   [0m=t\n" in wavinfo
    assert "a WAV file has no place for the Vorbis comment  [2J [H of " in warned


def test_cues_are_headed_by_where_they_came_from(tmp_path):
    # A WAV cue chunk carried in a FLAC stream's foreign metadata is a cue
    # point; only a CUESHEET block gives cue sheet tracks.
    need("flac", "metaflac")
    fl = tmp_path / "cue.flac"
    varlo(FIXTURES / "hand-bext-cue.wav", fl)
    points = "cue points :\n  1 : 0:00:00.010 (frame 441)\n"
    t = info(fl)
    assert points in t and "cue sheet tracks" not in t
    cue = tmp_path / "c.cue"
    cue.write_text('FILE "x" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n')
    sh("metaflac", "--import-cuesheet-from=%s" % cue, fl)
    t = info(fl)
    assert points + "cue sheet tracks :\n  1 : 0:00:00.000 (frame 0)\n  170 : " in t


@pytest.mark.parametrize("nch,size", [(1, 0x7FFFEFFF), (2, 0x7FFFEFFC)])
def test_placeholders_rounded_down_to_whole_frames(tmp_path, nch, size):
    # sox writing 24 bits to a pipe rounds its placeholder down to whole
    # frames: that is no length either, on the pipe or saved to a file.
    need("sox")
    src = tmp_path / "src.wav"
    writewav(src, 8000, tones(8000, 1, 16), 16)
    p = subprocess.run(["sox", str(src), "-b", "24", "-c", str(nch), "-t", "wav", "-", "tempo", "1.1"],
                       capture_output=True)
    streamed = p.stdout
    at = streamed.index(b"data")
    assert struct.unpack("<I", streamed[at + 4:at + 8])[0] == size
    frames = (len(streamed) - at - 8) // (3 * nch)
    out = tmp_path / "out.wav"
    p = subprocess.run([VARLO, "--quiet", "-", out], input=streamed, capture_output=True, text=False)
    assert p.returncode == 0 and b"ends early" not in p.stderr, p.stderr
    assert len(body(out, "data")) == frames * 3 * nch
    saved = tmp_path / "saved.wav"
    saved.write_bytes(streamed)
    t = info(saved)
    assert "ends early" not in t and "length : %d frames" % frames in t


def test_a_stream_cut_inside_its_metadata_is_refused(tmp_path):
    # Wherever the cut is (inside STREAMINFO, a block header, a block
    # that is kept or one that is passed over), from a file or a pipe: the
    # same refusal in words, and the old destination kept.
    need("flac")
    wav, fl = tmp_path / "src.wav", tmp_path / "src.flac"
    writewav(wav, 44100, tones(20000, 2, 16), 16)
    sh("flac", "-s", "-f", "-T", "TITLE=Take", "-o", fl, wav)
    raw = fl.read_bytes()
    blocks, at = [], 4
    while True:
        kind, n = raw[at] & 0x7F, int.from_bytes(raw[at + 1:at + 4], "big")
        blocks.append((kind, at, n))
        at += 4 + n
        if raw[blocks[-1][1]] & 0x80:
            break
    assert [k for k, _, _ in blocks] == [0, 3, 4, 1]  # STREAMINFO, SEEKTABLE, VORBIS_COMMENT, PADDING
    cuts = [(4 + 20, "it ends before its STREAMINFO block does")]
    for kind, start, n in blocks[1:]:
        cuts += [(start + 2, "it ends inside its metadata blocks"),
                 (start + 4 + n // 2, "it ends inside its metadata blocks")]
    dst = tmp_path / "dst.wav"
    for cut, why in cuts:
        m = tmp_path / "m.flac"
        m.write_bytes(raw[:cut])
        for how in ("file", "pipe"):
            dst.write_bytes(b"old")
            if how == "file":
                p, name = varlo(m, dst, ok=False), str(m)
            else:
                p = subprocess.run([VARLO, "--quiet", "-", str(dst)], input=raw[:cut], capture_output=True, text=False)
                p.stderr, name = p.stderr.decode(), "-"
            assert p.returncode == 255, (cut, how, p.stderr)
            assert p.stderr == "Error: not a FLAC stream varlo can read.\nvarlo: %s: %s\n" % (name, why), (cut, how)
            assert dst.read_bytes() == b"old"
    # Cut right after its metadata, the stream is whole but for its frames.
    m.write_bytes(raw[:at])
    p = varlo(m, dst)
    assert "ends early: its header gives 20000 frames, 0 were found" in p.stderr


def flacblocks(path):
    """The metadata blocks of a FLAC file as (type, body) pairs."""
    b, out, at = Path(path).read_bytes(), [], 4
    assert b[:4] == b"fLaC"
    while True:
        kind, n = b[at] & 0x7F, int.from_bytes(b[at + 1:at + 4], "big")
        out.append((kind, b[at + 4:at + 4 + n]))
        if b[at] & 0x80:
            return out
        at += 4 + n


def adtl(n):
    """A LIST/adtl chunk whose body is n bytes."""
    return bigmeta.chunk(b"LIST", b"adtl" + bytes(n - 4))


ROUNDTRIPS = [
    # source, what it holds: 4096 carried items, or (the last) 64 MiB of
    # chunks less 6 bytes, each chunk as large as a FLAC block holds
    ("adtl", lambda p: p.write_bytes(bigmeta.wavbytes(adtl(20) * 4096, frames=10))),
    ("info", lambda p: p.write_bytes(bigmeta.wavbytes(
        bigmeta.chunk(b"LIST", b"INFO" + bigmeta.chunk(b"INAM", b"take\0")) * 4096, frames=10))),
    ("pictures", lambda p: bigmeta.flacwith(
        [bigmeta.block(6, struct.pack(">II", 0, 9) + b"image/png" + struct.pack(">IIIIII", 0, i, 2, 24, 0, 1) + b"p")
         for i in range(4096)], p, comments=False)),
    ("64MiB", lambda p: p.write_bytes(bigmeta.wavbytes(adtl((1 << 24) - 16) * 4 + adtl(18), frames=10))),
]


@pytest.mark.parametrize("kind,make", ROUNDTRIPS, ids=[k for k, _ in ROUNDTRIPS])
def test_what_varlo_writes_reads_back_whole(tmp_path, kind, make):
    # A source at the caps, converted to FLAC and that FLAC converted again:
    # nothing is left out either time, and the second output carries all of
    # it (the comment block every FLAC output has is held apart).
    need("flac")
    src = tmp_path / ("src.flac" if kind == "pictures" else "src.wav")
    make(src)
    a, b = tmp_path / "a.flac", tmp_path / "b.flac"
    for f, t in ((src, a), (a, b)):
        p = varlo(f, t)
        assert "left out" not in p.stderr, (f.name, p.stderr)
    assert "left out" not in info(b)
    blocks = flacblocks(b)
    if kind == "pictures":
        assert sum(1 for t, _ in blocks if t == 6) == 4096
        assert not [x for t, x in flacblocks(src) if t == 4]  # no comment block in the source
    else:
        foreign = [x[4:] for t, x in blocks if t == 2 and x[:4] == b"riff"][2:-1]  # less RIFF, fmt and data
        assert len(foreign) == (5 if kind == "64MiB" else 4096)
        assert sum(len(c) for c in foreign) == ((1 << 26) - 6 if kind == "64MiB" else len(foreign) * len(foreign[0]))


@pytest.mark.parametrize("body,block", [(16777200, None), (16777201, 16777214), (16777206, 16777218)])
def test_a_chunk_too_large_for_a_flac_block_is_said_with_the_sizes_compared(tmp_path, body, block):
    need("flac")
    src, out = tmp_path / "src.wav", tmp_path / "out.flac"
    src.write_bytes(bigmeta.wavbytes(adtl(body), frames=10))
    p = varlo(src, out)
    if block is None:
        assert p.stderr == ""
    else:
        assert p.stderr == ("Warning: the LIST chunk of %d bytes takes %d bytes as a FLAC metadata block (with its "
                            "8-byte header, any pad byte and the block's 4-byte id), more than the 16777212 a block "
                            "holds; it is left out.\n" % (body, block))
    assert sum(1 for t, x in flacblocks(out) if t == 2 and x[4:8] == b"LIST") == (block is None)
