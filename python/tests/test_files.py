"""varlo.convert and varlo.info: the command line's file job and reader."""
import os
import struct
import subprocess
import sys
import textwrap
import wave

import numpy as np
import pytest

import varlo
from conftest import ROOT, readpcm, signal, words, writefloat, writepcm


def withinfo(path, rate, w, bits):
    """A PCM file with a LIST/INFO chunk before the data."""
    writepcm(path, rate, w, bits)
    raw = open(path, "rb").read()
    info = b"INFO" + b"INAM" + struct.pack("<I", 6) + b"title\0"
    chunk = b"LIST" + struct.pack("<I", len(info)) + info
    at = raw.index(b"data")
    raw = raw[:at] + chunk + raw[at:]
    raw = raw[:4] + struct.pack("<I", len(raw) - 8) + raw[8:]
    open(path, "wb").write(raw)


@pytest.mark.parametrize("options,args", [
    (dict(rate=48000), ["--rate", "48000"]),
    (dict(rate="48k", bits=16, dither=3), ["--rate", "48k", "--bits", "16", "--dither", "3"]),
    (dict(rate=22050, profile="high", attenuation_db=3.5), ["--rate", "22050", "--profile", "high", "--att", "3.5"]),
    (dict(rate=32000, twopass=True, bits=8), ["--rate", "32000", "--twopass", "--bits", "8"]),
    (dict(normalize=True, dither="auto", bits=16), ["--normalize", "--dither", "--bits", "16"]),
    (dict(rate=48000, dither=2, pdf=1, pdf_amplitude=0.5, threads=3),
     ["--rate", "48000", "--dither", "2", "--pdf", "1", "0.5", "--threads", "3"]),
])
def test_convert_writes_the_command_lines_bytes(cli, tmp_path, options, args):
    src = tmp_path / "src.wav"
    withinfo(src, 44100, words(signal(30000, 2), 24), 24)
    a, b = tmp_path / "a.wav", tmp_path / "b.wav"
    cli(*args, src, a)
    r = varlo.convert(src, b, **options)
    assert a.read_bytes() == b.read_bytes()
    rate, w, bits = readpcm(b)
    assert (r.source_rate, r.rate, r.channels, r.source_bits, r.bits) == (44100, rate, 2, 24, bits)
    assert (r.frames_in, r.frames_out) == (30000, len(w))
    assert not r.clipped and r.warnings == ()
    assert sorted(os.listdir(tmp_path)) == ["a.wav", "b.wav", "src.wav"]


def test_convert_reports_clipping_and_warnings(tmp_path):
    src, dst = tmp_path / "src.wav", tmp_path / "dst.wav"
    writefloat(src, 48000, signal(20000, 1, level=1.5))
    r = varlo.convert(src, dst, bits=16)
    assert r.clipped and r.peak > 1.0 and r.source_float and r.bits == 16
    # A data chunk that claims more than the file holds: converted as far as
    # it goes, and said.
    raw = bytearray(src.read_bytes())
    at = raw.index(b"data") + 4
    raw[at:at + 4] = struct.pack("<I", struct.unpack("<I", raw[at:at + 4])[0] + 4000)
    cut = tmp_path / "cut.wav"
    cut.write_bytes(bytes(raw))
    with pytest.warns(UserWarning, match="ends early"):
        r = varlo.convert(cut, dst, rate=44100)
    assert any("ends early" in w for w in r.warnings)


def test_convert_errors(tmp_path):
    src, dst = tmp_path / "src.wav", tmp_path / "dst.wav"
    writepcm(src, 44100, words(signal(1000, 1), 16), 16)
    dst.write_bytes(b"keep me")
    with pytest.raises(varlo.Error, match=r"cannot open input file.*missing\.wav: No such file"):
        varlo.convert(tmp_path / "missing.wav", dst)
    with pytest.raises(ValueError, match="Only 8bit, 16bit, 24bit and 32bit PCM"):
        varlo.convert(src, dst, bits=12)
    with pytest.raises(ValueError, match="is the source file"):
        varlo.convert(src, src)
    (tmp_path / "text.wav").write_bytes(b"not a sound file at all" * 10)
    with pytest.raises(varlo.Error, match="WAV"):
        varlo.convert(tmp_path / "text.wav", dst)
    odd = tmp_path / "odd.wav"
    writepcm(odd, 44101, words(signal(1000, 1), 16), 16)
    with pytest.raises(varlo.Error, match=r"\S"):
        varlo.convert(odd, dst, rate=48000)
    assert dst.read_bytes() == b"keep me"
    assert sorted(os.listdir(tmp_path)) == ["dst.wav", "odd.wav", "src.wav", "text.wav"]
    # A name that begins with a dash is a file.
    dashed = tmp_path / "-rate.wav"
    os.chdir(tmp_path)
    r = varlo.convert("src.wav", "-rate.wav", rate=22050)
    assert r.rate == 22050 and dashed.exists()


def test_a_failed_write_leaves_nothing_behind(tmp_path):
    # The file size limit makes the write fail partway; the destination
    # keeps its old bytes and no temporary file is left in its directory.
    src, dst = tmp_path / "src.wav", tmp_path / "dst.wav"
    writepcm(src, 44100, words(signal(200000, 2), 16), 16)
    dst.write_bytes(b"old")
    code = textwrap.dedent("""
        import resource, signal, sys, varlo
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (100000, 100000))
        try:
            varlo.convert(sys.argv[1], sys.argv[2], rate=48000)
        except varlo.Error as e:
            print(e)
            sys.exit(3)
    """)
    p = subprocess.run([sys.executable, "-c", code, str(src), str(dst)], capture_output=True, text=True,
                       env=dict(os.environ))
    assert p.returncode == 3, p.stderr
    assert "dst.wav" in p.stdout
    assert dst.read_bytes() == b"old"
    assert sorted(os.listdir(tmp_path)) == ["dst.wav", "src.wav"]


def test_info(tmp_path):
    src = tmp_path / "src.wav"
    withinfo(src, 96000, words(signal(9600, 6), 24), 24)
    i = varlo.info(src)
    assert (i.container, i.rate, i.channels, i.bits, i.float, i.frames) == ("WAV", 96000, 6, 24, False, 9600)
    assert i.channel_mask == 0
    assert i.duration == pytest.approx(0.1)
    assert i.chunks == (("fmt", 16), ("LIST", 18), ("data", 9600 * 6 * 3))
    f = tmp_path / "f.wav"
    writefloat(f, 44100, signal(100, 2))
    assert (varlo.info(f).bits, varlo.info(f).float, varlo.info(f).frames) == (32, True, 100)
    with pytest.raises(varlo.Error, match="missing"):
        varlo.info(tmp_path / "missing.wav")
    (tmp_path / "x.wav").write_bytes(b"RIFF")
    with pytest.raises(varlo.Error, match="x.wav"):
        varlo.info(tmp_path / "x.wav")


def test_four_conversions_in_threads_match_one_after_another(tmp_path):
    from concurrent.futures import ThreadPoolExecutor
    srcs = []
    for k in range(4):
        s = tmp_path / ("s%d.wav" % k)
        writepcm(s, 44100, words(signal(50000, 2, seed=k), 16), 16)
        srcs.append(s)
    def job(k, out):
        return varlo.convert(srcs[k], out, rate=48000, dither=3, twopass=True, tmpfile=tmp_path / ("tmp%d" % k))

    with ThreadPoolExecutor(4) as pool:
        reports = list(pool.map(lambda k: job(k, tmp_path / ("t%d.wav" % k)), range(4)))
    for k in range(4):
        assert reports[k].frames_in == 50000
        job(k, tmp_path / "one.wav")
        assert (tmp_path / ("t%d.wav" % k)).read_bytes() == (tmp_path / "one.wav").read_bytes()
    names = sorted(os.listdir(tmp_path))
    assert not [n for n in names if n.startswith(".varlo") or n.startswith("tmp")]


def test_flac_files(cli, tmp_path):
    # FLAC out and in through the file job: the command line's bytes, and
    # the reader's view of the stream.
    src = tmp_path / "src.wav"
    writepcm(src, 48000, words(signal(20000, 6), 24), 24)
    a, b = tmp_path / "a.flac", tmp_path / "b.flac"
    cli("--rate", 44100, "--flac-level", 8, src, a)
    r = varlo.convert(src, b, rate=44100, flac_level=8)
    assert a.read_bytes() == b.read_bytes()
    assert (r.format, r.bits, r.frames_out) == ("flac", 24, 18377)
    i = varlo.info(b)
    assert (i.container, i.rate, i.channels, i.bits, i.frames) == ("FLAC", 44100, 6, 24, 18377)
    assert i.channel_mask == 0x3F and i.chunks[0] == ("STREAMINFO", 34)
    back = tmp_path / "back.wav"
    r = varlo.convert(b, back, bits="32f")
    assert (r.format, r.bits, r.source_bits) == ("wav", "32f", 24)
    assert varlo.info(back).float and varlo.info(back).bits == 32
    with pytest.raises(ValueError, match="no dither"):
        varlo.convert(b, tmp_path / "x.wav", bits="64f", dither=3)
