"""varlo.convert and varlo.info: the library's file job and reader against
the command line's."""
import os
import re
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import varlo
from conftest import readpcm, signal, words, writefloat, writepcm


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
    (dict(rate=44100.0, bits=16, dither="auto", profile="standard", threads="auto"),
     ["--rate", "44100", "--bits", "16", "--dither", "--profile", "standard"]),
    (dict(rate="96k", profile="fast", bits="32f"), ["--rate", "96000", "--profile", "fast", "--bits", "32f"]),
    (dict(rate=48000, dither="auto"), ["--rate", "48000", "--dither"]),
    (dict(bits=8, dither="auto"), ["--bits", "8", "--dither"]),
    (dict(rate=48000, phase="minimum", bits="32f"), ["--rate", "48000", "--phase", "minimum", "--bits", "32f"]),
])
def test_convert_writes_the_command_lines_bytes(cli, tmp_path, options, args):
    # Without profile= the library's default, the high profile.
    if "profile" not in options:
        args = args + ["--profile", "high"]
    src = tmp_path / "src.wav"
    withinfo(src, 44100, words(signal(30000, 2), 24), 24)
    a, b = tmp_path / "a.wav", tmp_path / "b.wav"
    cli(*args, src, a)
    r = varlo.convert(src, b, **options)
    assert a.read_bytes() == b.read_bytes()
    i = varlo.info(b)
    assert (r.source_rate, r.rate, r.channels, r.source_bits, r.source_float) == (44100, i.rate, 2, 24, False)
    assert r.bits == ("32f" if i.float else i.bits)
    assert (r.frames_in, r.frames_out) == (30000, i.frames)
    # "auto": 1 where the word does not shrink, 4 to 8 bits, 3 otherwise.
    want = {None: 1, 8: 4, 16: 3}[options.get("bits")] if options.get("dither") == "auto" else options.get("dither", 0)
    assert r.dither == want
    assert r.clipped == 0 and r.warnings == () and 0 < r.sample_peak < 1
    assert sorted(os.listdir(tmp_path)) == ["a.wav", "b.wav", "src.wav"]


@pytest.mark.parametrize("name,options,args", [
    ("3", dict(dither="auto", bits=16), ["--dither", "--bits", "16"]),
    ("0.5", dict(dither=1, pdf=1), ["--dither", "1", "--pdf", "1"]),
    ("-rate", dict(rate=22050), ["--rate", "22050"]),
])
def test_any_name_is_a_file(cli, tmp_path, monkeypatch, name, options, args):
    # Names that read as an option's value, or as an option, are files.
    monkeypatch.chdir(tmp_path)
    withinfo(tmp_path / name, 44100, words(signal(5000, 2), 24), 24)
    cli(*args, "--profile", "high", "./" + name, "./cli.wav")
    r = varlo.convert(name, name + ".wav", **options)
    assert (tmp_path / (name + ".wav")).read_bytes() == (tmp_path / "cli.wav").read_bytes()
    assert r.frames_in == 5000


def test_convert_reports_clipping_and_warnings(tmp_path):
    src, dst = tmp_path / "src.wav", tmp_path / "dst.wav"
    writefloat(src, 48000, signal(20000, 1, level=1.5))
    with pytest.warns(UserWarning) as caught:
        r = varlo.convert(src, dst, bits=16)
    assert r.clipped > 0 and r.peak > 1.0 and r.source_float and r.bits == 16
    assert r.sample_peak == 32768 / 32767  # -32768 written
    assert [str(w.message) for w in caught] == [
        "%s: clipping detected: %d samples, values overshot full scale by up to %.4g times (%+.2f dB); "
        "twopass=True or attenuation_db avoids it" % (dst, r.clipped, r.peak, 20 * np.log10(r.peak))]
    # The samples that overshot (equal rates, in double), not all those at
    # the limits: one lands on a limit without overshooting.
    x = np.asarray(signal(20000, 1, level=1.5), dtype="<f4").astype(np.float64) * 32767
    q = np.where(x < 0, np.trunc(x - 0.5), np.trunc(x + 0.5))
    assert r.clipped == np.count_nonzero((q > 32767) | (q < -32768))
    _, w, _ = readpcm(dst)
    assert r.clipped < np.count_nonzero((w == 32767) | (w == -32768))
    # A data chunk that claims more than the file holds: converted as far as
    # it goes, and said.
    raw = bytearray(src.read_bytes())
    at = raw.index(b"data") + 4
    raw[at:at + 4] = struct.pack("<I", struct.unpack("<I", raw[at:at + 4])[0] + 4000)
    cut = tmp_path / "cut.wav"
    cut.write_bytes(bytes(raw))
    with pytest.warns(UserWarning, match="ends early") as caught:
        r = varlo.convert(cut, dst, rate=44100)
    # The report has the command line's line; the UserWarning has no
    # "Warning: " of its own.
    said = [w for w in r.warnings if "ends early" in w]
    assert len(said) == 1 and said[0].startswith("Warning: ")
    assert [str(w.message) for w in caught if "ends early" in str(w.message)] == [said[0][len("Warning: "):]]


@pytest.mark.parametrize("level,options,advice,remedy", [
    (1.5, dict(), "twopass=True or attenuation_db avoids it", dict(twopass=True)),
    (0.5, dict(attenuation_db=-10), "attenuation_db=-10 amplifies it: attenuation_db of 0 or more with "
     "twopass=True avoids it", dict(twopass=True)),
    (1.5, dict(twopass=True, attenuation_db=-10), "twopass=True keeps the level within full scale before "
     "attenuation_db=-10 amplifies it: attenuation_db of 0 or more avoids it", dict(twopass=True)),
    (0.5, dict(normalize=True, attenuation_db=-3.5), "normalize=True takes the peak to full scale before "
     "attenuation_db=-3.5 amplifies it: attenuation_db of 0 or more avoids it", dict(normalize=True)),
])
def test_the_clipping_warning_gives_advice_that_works(tmp_path, level, options, advice, remedy):
    src, dst = tmp_path / "src.wav", tmp_path / "dst.wav"
    writefloat(src, 48000, signal(20000, 1, level=level))
    with pytest.warns(UserWarning, match="clipping detected") as caught:
        assert varlo.convert(src, dst, bits=16, **options).clipped > 0
    assert str(caught[-1].message).endswith("; " + advice)
    assert varlo.convert(src, dst, bits=16, **remedy).clipped == 0


def test_convert_errors(tmp_path):
    src, dst = tmp_path / "src.wav", tmp_path / "dst.wav"
    writepcm(src, 44100, words(signal(1000, 1), 16), 16)
    dst.write_bytes(b"keep me")
    odd = tmp_path / "odd.wav"
    writepcm(odd, 44101, words(signal(1000, 1), 16), 16)
    (tmp_path / "text.wav").write_bytes(b"not a sound file at all" * 10)
    for error, match, call in [
        (varlo.Error, r"cannot open input file.*missing\.wav: No such file",
         lambda: varlo.convert(tmp_path / "missing.wav", dst)),
        (ValueError, r'bits must be 8, 16, 24, 32, "32f" or "64f", not 12', lambda: varlo.convert(src, dst, bits=12)),
        (varlo.Error, "is the source file", lambda: varlo.convert(src, src)),
        (varlo.Error, "WAV", lambda: varlo.convert(tmp_path / "text.wav", dst)),
        (varlo.Error, r'Use profile="high" to convert between these rates',
         lambda: varlo.convert(odd, dst, rate=48000, profile="standard")),
        (ValueError, r'bits="32f" needs a WAV destination \(format="wav"\)',
         lambda: varlo.convert(src, dst, bits="32f", format="flac")),
        (ValueError, "flac_level is for a FLAC destination", lambda: varlo.convert(src, dst, flac_level=3)),
        (ValueError, "no dither", lambda: varlo.convert(src, dst, bits="64f", dither="auto")),
        (ValueError, "destination must not hold a NUL", lambda: varlo.convert(src, "o\0.wav")),
        (ValueError, "source must not hold a NUL", lambda: varlo.convert(str(src) + "\0x", dst)),
        (ValueError, "tmpfile must not hold a NUL", lambda: varlo.convert(src, dst, twopass=True, tmpfile="t\0")),
        (ValueError, "threads", lambda: varlo.convert(src, dst, threads=2**40)),
        (ValueError, "format must be", lambda: varlo.convert(src, dst, format="mp3")),
        (ValueError, "dither must be", lambda: varlo.convert(src, dst, dither="yes")),
    ]:
        with pytest.raises(error, match=match):
            call()
    assert dst.read_bytes() == b"keep me"
    assert sorted(os.listdir(tmp_path)) == ["dst.wav", "odd.wav", "src.wav", "text.wav"]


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
    assert (i.container, i.format, i.rate, i.channels, i.bits, i.word_bits, i.float, i.frames, i.frames_present) == \
        ("WAV", "integer PCM", 96000, 6, 24, 24, False, 9600, 9600)
    assert i.channel_mask == 0 and i.md5 is None and i.pictures == () and i.cues == ()
    assert i.duration == pytest.approx(0.1)
    assert i.chunks == (varlo.Chunk("fmt", 16, 1), varlo.Chunk("LIST", 18, 1), varlo.Chunk("data", 9600 * 6 * 3, 1))
    assert i.tags == (("INAM", "title"),)
    f = tmp_path / "f.wav"
    writefloat(f, 44100, signal(100, 2))
    assert (varlo.info(f).bits, varlo.info(f).float, varlo.info(f).frames) == (32, True, 100)
    with pytest.raises(varlo.Error, match="missing"):
        varlo.info(tmp_path / "missing.wav")
    (tmp_path / "x.wav").write_bytes(b"RIFF")
    with pytest.raises(varlo.Error, match="x.wav"):
        varlo.info(tmp_path / "x.wav")
    with pytest.raises(ValueError, match="NUL"):
        varlo.info(str(src) + "\0")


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
    cli("--rate", 44100, "--flac-level", 8, "--profile", "high", src, a)
    r = varlo.convert(src, b, rate=44100, flac_level=8)
    assert a.read_bytes() == b.read_bytes()
    assert (r.format, r.bits, r.frames_out) == ("flac", 24, 18375)
    i = varlo.info(b)
    assert (i.container, i.rate, i.channels, i.bits, i.frames) == ("FLAC", 44100, 6, 24, 18375)
    assert i.channel_mask == 0x3F and i.chunks[0] == varlo.Chunk("STREAMINFO", 34, 1)
    assert i.md5 == subprocess.run(["metaflac", "--show-md5sum", str(b)], capture_output=True,
                                   text=True).stdout.strip()
    back = tmp_path / "back.wav"
    r = varlo.convert(b, back, bits="32f")
    assert (r.format, r.bits, r.source_bits) == ("wav", "32f", 24)
    assert varlo.info(back).float and varlo.info(back).bits == 32
    with pytest.raises(ValueError, match="no dither"):
        varlo.convert(b, tmp_path / "x.wav", bits="64f", dither=3)


@pytest.mark.parametrize("shape", ["whole", "cut short", "pipe placeholder"])
def test_info_counts_the_length_as_the_command_line_does(cli, tmp_path, shape):
    path = tmp_path / "src.wav"
    writepcm(path, 44100, words(signal(44100, 1), 16), 16)
    raw = bytearray(path.read_bytes())
    at = raw.index(b"data") + 4
    if shape == "cut short":
        raw = raw[:at + 4 + 44100]  # half the frames the header gives
    elif shape == "pipe placeholder":
        raw[4:8] = raw[at:at + 4] = struct.pack("<I", 0x7FFFF000)  # as sox writes to a pipe
    path.write_bytes(bytes(raw))
    shown = cli("--info", path)
    length = int(re.search(r"^length : (\d+) frames", shown.stdout, re.M).group(1))
    i = varlo.info(path)
    assert i.duration == length / 44100
    assert [w for w in i.warnings if "ends early" in w] == \
        [line for line in shown.stdout.splitlines() if "ends early" in line]
    assert (shape == "cut short") == any("ends early" in w for w in i.warnings)
