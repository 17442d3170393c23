"""varlo.resample and varlo.Stream against the command line's output words,
and against each other."""
import subprocess
import sys
import threading
import warnings

import numpy as np
import pytest

import varlo
from conftest import VARLO, datachunk, pcmbytes, readpcm, signal, words, writefloat, writepcm


def cliwords(cli, tmp_path, x, kind, sfrq, dfrq, profile, dither):
    """The command line's output words for the same frames: x is the
    integer array given to resample (or the float one), kind says how it is
    written."""
    src, dst = tmp_path / "src.wav", tmp_path / "dst.wav"
    if kind == "float32":
        writefloat(src, sfrq, x)
    else:
        writepcm(src, sfrq, x, 16 if kind == "int16" else 24)
    args = ["--rate", dfrq, "--profile", profile]
    if dither:
        args += ["--dither", dither]
    cli(*args, src, dst)
    return readpcm(dst)


def word24(y):
    """The command line's 24-bit word of a float32 sample at gain 1: the
    single-precision product rounded half away from zero, clipped."""
    p = (y.astype(np.float32) * np.float32(8388607)).astype(np.float64)
    r = np.sign(p) * np.floor(np.abs(p) + 0.5)
    return np.clip(r, -8388608, 8388607).astype(np.int32)


CASES = [
    # kind, sfrq, dfrq, channels, profile, dither
    ("int16", 44100, 48000, 2, "standard", 0),
    ("int16", 48000, 44100, 1, "high", 0),
    ("int16", 96000, 44100, 6, "standard", 3),
    ("int16", 44100, 44100, 2, "standard", 3),
    ("int16", 48000, 22050, 2, "fast", 0),
    ("int32/24", 44100, 96000, 2, "standard", 0),
    ("int32/24", 96000, 48000, 6, "high", 3),
    ("int32/24", 48000, 48000, 1, "high", 0),
    ("float32", 48000, 44100, 2, "standard", 0),
    ("float32", 44100, 48000, 1, "standard", 0),
]


@pytest.mark.parametrize("kind,sfrq,dfrq,nch,profile,dither", CASES)
def test_resample_gives_the_command_lines_words(cli, tmp_path, kind, sfrq, dfrq, nch, profile, dither):
    x = signal(sfrq // 3, nch, seed=nch)
    opts = dict(profile=profile, dither=dither)
    if kind == "int16":
        a = words(x, 16).astype(np.int16)
        rate, want, bits = cliwords(cli, tmp_path, a, kind, sfrq, dfrq, profile, dither)
        got = varlo.resample(a if nch > 1 else a[:, 0], sfrq, dfrq, **opts)
        assert got.dtype == np.int16
    elif kind == "int32/24":
        a = words(x, 24)
        rate, want, bits = cliwords(cli, tmp_path, a, kind, sfrq, dfrq, profile, dither)
        got = varlo.resample(a if nch > 1 else a[:, 0], sfrq, dfrq, bits=24, **opts)
        assert got.dtype == np.int32
    else:
        a = x.astype(np.float32)
        rate, want, bits = cliwords(cli, tmp_path, a, kind, sfrq, dfrq, profile, dither)
        y = varlo.resample(a if nch > 1 else a[:, 0], sfrq, dfrq, **opts)
        assert y.dtype == np.float32
        got = word24(y)
    assert rate == dfrq
    assert got.shape == ((len(want), nch) if nch > 1 else (len(want),))
    np.testing.assert_array_equal(got.reshape(len(want), nch), want)


@pytest.mark.parametrize("source,options,args", [
    # 96 kHz 24-bit words in int32 to 44.1 kHz 16-bit, dithered, in one call.
    ("int32/24", dict(input_bits=24, dtype=np.int16, dither=4, pdf=1, profile="standard"),
     ["--bits", 16, "--dither", 4, "--pdf", 1]),
    ("int32/24", dict(input_bits=24, dtype=np.int16, dither="auto"), ["--bits", 16, "--dither"]),
    ("float32", dict(dtype="int16", dither="auto", pdf=2, pdf_amplitude=0.3),
     ["--bits", 16, "--dither", "--pdf", 2, 0.3]),
    ("int16", dict(dtype=np.int32, bits=24, dither="auto", attenuation_db=1.5),
     ["--bits", 24, "--dither", "--att", 1.5]),
    ("int32/24", dict(bits=24, dither="auto", attenuation_db=-0.5), ["--dither", "--att", -0.5]),
    # int16 words stay 16-bit words when only the output's length shrinks.
    ("int16", dict(bits=8, dither="auto", profile="standard"), ["--bits", 8, "--dither"]),
])
def test_a_change_of_word_length_gives_the_command_lines_data(cli, tmp_path, source, options, args):
    x = signal(24000, 2, seed=7)
    src, dst = tmp_path / "src.wav", tmp_path / "dst.wav"
    if source == "int32/24":
        a = words(x, 24)
        writepcm(src, 96000, a, 24)
    elif source == "int16":
        a = words(x, 16).astype(np.int16)
        writepcm(src, 96000, a, 16)
    else:
        a = x.astype(np.float32)
        writefloat(src, 96000, a)
    if "profile" not in options:
        args = args + ["--profile", "high"]
    cli("--rate", 44100, *args, src, dst)
    y = varlo.resample(a, 96000, 44100, **options)
    assert y.dtype == np.dtype(options.get("dtype", a.dtype))
    assert pcmbytes(y, options.get("bits", 16)) == datachunk(dst)


@pytest.mark.parametrize("rate,options,args", [
    (8000, dict(dither=3), ["--dither", 3]),
    (8000, dict(dither=4), ["--dither", 4]),
    (11025, dict(bits=8, dither="auto"), ["--bits", 8, "--dither"]),  # "auto" is 4 here
    (8000, dict(dither=2), ["--dither", 2]),
    (8000, dict(dither="auto"), ["--dither"]),                       # 1: the word does not shrink
    (22050, dict(dither=3), ["--dither", 3]),
])
def test_noise_shaping_without_a_filter_warns_as_the_command_line_does(cli, tmp_path, rate, options, args):
    x = words(signal(4410, 1), 16).astype(np.int16)
    src = tmp_path / "src.wav"
    writepcm(src, 44100, x, 16)
    said = cli("--rate", rate, *args, "--profile", "standard", src, tmp_path / "dst.wav").stderr.splitlines()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        varlo.resample(x[:, 0], 44100, rate, profile="standard", **options)
        varlo.Stream(44100, rate, 1, np.int16, **options)
        varlo.convert(src, tmp_path / "py.wav", rate=rate, profile="standard", **options)
    assert [str(w.message) for w in caught] == [line.removeprefix("Warning: ") for line in said] * 3
    assert all(w.category is UserWarning and w.filename == __file__ for w in caught)


def test_float64_high_is_the_float32_conversion_in_double():
    # The high profile computes in double; float64 output keeps it, and
    # float32 output is the same values rounded once.
    x = signal(20000, 2)
    y64 = varlo.resample(x, 44100, 48000, profile="high")
    y32 = varlo.resample(x.astype(np.float32), 44100, 48000, profile="high")
    assert y64.dtype == np.float64 and len(y64) == round(20000 * 48000 / 44100)
    d = np.abs(y64 - y32.astype(np.float64))
    assert d.max() < 1e-6  # the input's own single-precision rounding
    assert d.max() > 0


def test_the_time_axis_and_the_layout_of_the_result():
    x = signal(5000, 3).astype(np.float32)  # (frames, channels), interleaved
    want = varlo.resample(x, 48000, 44100)
    planar = np.ascontiguousarray(x.T)      # (channels, frames), channel after channel
    got = varlo.resample(planar, 48000, 44100, axis=-1)
    assert got.shape == (3, len(want)) and got.flags.c_contiguous
    np.testing.assert_array_equal(got, want.T)
    # A transposed view of interleaved frames: the result is one too.
    got = varlo.resample(x.T, 48000, 44100, axis=-1)
    assert got.shape == (3, len(want)) and got.flags.f_contiguous
    np.testing.assert_array_equal(got, want.T)
    # Frames first but channel after channel in memory: read by its strides.
    got = varlo.resample(planar.T, 48000, 44100)
    assert got.flags.f_contiguous and not got.flags.c_contiguous
    np.testing.assert_array_equal(got, want)
    # A strided view and the other byte order are read through a copy.
    np.testing.assert_array_equal(varlo.resample(x[::2], 48000, 44100), varlo.resample(x[::2].copy(), 48000, 44100))
    big = x.astype(">f8")
    np.testing.assert_array_equal(varlo.resample(big, 48000, 44100), varlo.resample(x.astype("f8"), 48000, 44100))
    # A Stream made for (channels, frames) pieces.
    s = varlo.Stream(48000, 44100, 3, np.float32, axis=-1)
    parts = [s.process(planar[:, :1234]), s.process(planar[:, 1234:], last=True)]
    np.testing.assert_array_equal(np.concatenate(parts, axis=1), want.T)
    with pytest.raises(ValueError, match="axis=-1"):
        varlo.Stream(48000, 44100, 3, np.float32).process(planar)


@pytest.mark.parametrize("shape,axis,want", [
    ((2, 4410), None, "axis=-1"),  # stereo channels-first without axis: refused
    ((2, 100), None, "axis=-1"),
    ((2, 100), 0, (2, 100)),       # axis=0 said: read as 100 channels
    ((2, 50), None, (2, 50)),      # ambiguous: frames first, as axis=0 says
    ((1, 2), None, (1, 2)),        # one stereo frame
    ((0, 200), None, (0, 200)),    # no frames: 0 channels would be no array
    ((100, 200), None, "axis=-1"),
    ((300, 200), None, (300, 200)),
])
def test_plainly_channels_first_arrays_without_axis(shape, axis, want):
    x = np.zeros(shape, np.float32)
    opts = {} if axis is None else dict(axis=axis)
    if isinstance(want, str):
        with pytest.raises(ValueError, match=want):
            varlo.resample(x, 48000, 48000, **opts)
    else:
        assert varlo.resample(x, 48000, 48000, **opts).shape == want


def test_attenuation_and_the_clipping_warning():
    x = words(signal(8000, 1, level=0.9), 16)[:, 0].astype(np.int16)
    with pytest.warns(UserWarning) as caught:
        y = varlo.resample(x, 44100, 44100, attenuation_db=-6)
    assert len(caught) == 1
    assert y.max() == 32767 and y.min() == -32768
    # The Stream warns once, with the peak it keeps.
    loud = varlo.Stream(44100, 44100, 1, np.int16, attenuation_db=-6)
    with pytest.warns(UserWarning) as caught:
        for piece in np.array_split(x, 4):
            loud.process(piece)
        loud.process(x[:0], last=True)
    assert loud.peak > 1.0
    assert [str(w.message) for w in caught] == [
        "varlo.Stream: the output clipped: values overshot full scale by up to %.4g times (%+.2f dB); "
        "lower the level with attenuation_db" % (loud.peak, 20 * np.log10(loud.peak))]
    assert caught[0].filename == __file__
    # Float output and integer output that fits give none.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        varlo.resample(x.astype(np.float32) / 32768, 44100, 44100, attenuation_db=-6)
        quiet = varlo.resample(x, 44100, 44100, attenuation_db=6.0206)
    np.testing.assert_allclose(quiet, x / 2, atol=1)


@pytest.mark.parametrize("kind,sfrq,dfrq,nch,opts", [
    ("int16", 44100, 48000, 2, dict(dither=3)),
    ("int16", 96000, 44100, 1, dict(dither=1, pdf=1)),
    ("float32", 44100, 48000, 1, dict(profile="high")),
    ("float64", 8000, 44100, 2, dict(profile="high")),
    ("int32", 96000, 48000, 6, dict(bits=24)),
    ("int32", 44100, 48000, 2, dict(out_dtype=np.int16, input_bits=24, dither=3)),
    ("float64", 48000, 44100, 2, dict(out_dtype=np.float32, profile="standard")),
    ("float32", 48000, 48000, 2, dict(attenuation_db=3)),
    ("float32", 22050, 48000, 2, dict(profile="fast", threads=3)),
    ("float64", 96000, 44100, 2, dict(phase="minimum", threads=2)),
])
def test_a_stream_in_random_pieces_equals_resample(kind, sfrq, dfrq, nch, opts):
    rng = np.random.default_rng(sfrq + nch)
    x = signal(60000, nch)
    a = words(x, opts.get("input_bits", opts.get("bits", 16))).astype(kind) if kind.startswith("int") else x.astype(kind)
    if nch == 1:
        a = a[:, 0]
    want = varlo.resample(a, sfrq, dfrq, **{("dtype" if k == "out_dtype" else k): v for k, v in opts.items()})
    s = varlo.Stream(sfrq, dfrq, nch, kind, **opts)
    parts, at = [], 0
    while at < len(a):
        n = int(rng.choice([0, 1, 7, 300, 4096, 20000]))
        parts.append(s.process(a[at:at + n]))
        at += n
    parts.append(s.process(a[at:], last=True))
    got = np.concatenate(parts)
    assert got.dtype == want.dtype and got.shape == want.shape
    np.testing.assert_array_equal(got, want)
    assert len(got) == s.output_length(len(a))
    # The end said with the last frames or late gives the same frames.
    s2 = varlo.Stream(sfrq, dfrq, nch, kind, **opts)
    late = np.concatenate([s2.process(a), s2.process(a[:0], last=True)])
    np.testing.assert_array_equal(late, want)


@pytest.mark.parametrize("profile,threads,phase", [("fast", 1, "linear"), ("standard", 1, "linear"),
                                                   ("standard", 3, "linear"), ("high", 1, "minimum")])
def test_stream_latency_is_what_feeding_one_frame_at_a_time_measures(profile, threads, phase):
    s = varlo.Stream(44100, 48000, 2, np.float32, profile=profile, threads=threads, phase=phase)
    frame = np.zeros((1, 2), np.float32)
    fed = 0
    while fed <= 100000:
        fed += 1
        if len(s.process(frame)):
            break
    assert s.latency == fed


def test_a_stream_ends_once():
    s = varlo.Stream(44100, 48000, 1, np.float32)
    s.process(np.zeros(1000, np.float32), last=True)
    with pytest.raises(varlo.Error, match="ended"):
        s.process(np.zeros(10, np.float32), last=True)
    with pytest.raises(varlo.Error, match="ended"):
        s.process(np.zeros(10, np.float32))


def test_stream_attributes():
    s = varlo.Stream(44100, "48k", 2, "int32", out_dtype=np.int16, input_bits=24, dither="auto", pdf=2)
    assert (s.in_rate, s.out_rate, s.channels, s.dtype, s.out_dtype) == (44100, 48000, 2, np.dtype(np.int32),
                                                                         np.dtype(np.int16))
    assert (s.profile, s.dither, s.bits, s.input_bits, s.pdf, s.threads, s.pdf_amplitude, s.axis) == \
        ("high", 3, 16, 24, 2, 1, None, 0)
    assert s.output_length(44100) == 48000
    assert varlo.Stream(8000, 8000, 1, np.float32, threads="auto").threads == "auto"
    with pytest.raises(AttributeError):
        s.dither = 0


@pytest.mark.parametrize("rate", [48000, 48000.0, np.int64(48000), np.float32(48000), "48000", "48k", " 48K",
                                  "48.000k"])
def test_rates_are_read_one_way_everywhere(tmp_path, rate):
    x = signal(4410, 1)[:, 0]
    want = varlo.resample(x, 44100, 48000)
    np.testing.assert_array_equal(varlo.resample(x, "44.1k", rate), want)
    assert varlo.Stream(rate, 44100.0, 1, np.float64).in_rate == 48000
    src, dst = tmp_path / "src.wav", tmp_path / "dst.wav"
    writefloat(src, 44100, x[:, None])
    assert varlo.convert(src, dst, rate=rate).rate == 48000


@pytest.mark.parametrize("rate", [48000.5, "48000.5", "44.1001k", "1e3", "k", "", "nan", float("inf"), True,
                                  0, -48000, 2**31, "48 k", None, [48000], "48000.0", "48_000",
                                  "\u0664\u0668\u0660\u0660\u0660"])
def test_rates_that_are_refused(tmp_path, rate):
    x = np.zeros(10, np.float32)
    with pytest.raises(ValueError, match="out_rate must be a whole number of Hz"):
        varlo.resample(x, 44100, rate)
    with pytest.raises(ValueError, match="in_rate must be a whole number of Hz"):
        varlo.Stream(rate, 44100, 1, np.float32)
    if rate is not None:
        with pytest.raises(ValueError, match="rate must be a whole number of Hz"):
            varlo.convert(tmp_path / "a.wav", tmp_path / "b.wav", rate=rate)


# Rates as text against the command line's --rate: (text, Hz or None when
# refused).
RATE_TEXTS = [
    ("48000", 48000), ("+48000", 48000), (" \t48000", 48000), ("0048000", 48000), ("48000 ", None),
    ("48_000", None), ("48000.0", None), ("4.8e4", None), ("0x2000", None), ("-48000", None), ("0", None),
    ("\u0664\u0668\u0660\u0660\u0660", None), ("\uff14\uff18\uff10\uff10\uff10", None), ("\u00a048000", None),
    ("48k", 48000), ("48K", 48000), ("+48k", 48000), (" 44.1k", 44100), ("44.10k", 44100), ("44.1000k", 44100),
    ("44.1001k", None), ("22.05k", 22050), (".5k", 500), ("48.k", 48000), ("0.0441k", None), ("k", None),
    (".k", None), ("-48k", None), ("48 k", None), ("48k ", None), ("44,1k", None), ("2147483.647k", 2147483647),
    ("2147483.648k", None), ("2147483647", 2147483647), ("2147483648", None),
]


def test_rate_texts_are_read_as_the_command_line_reads_them(cli, tmp_path):
    src = tmp_path / "src.wav"
    writepcm(src, 48000, np.zeros((48, 1), np.int32), 16)
    for text, hz in RATE_TEXTS:
        p = subprocess.run([VARLO, "--quiet", "--rate", text, src, tmp_path / "dst.wav"],
                           capture_output=True, text=True)
        assert ("--rate takes" not in p.stderr) == (hz is not None), (text, p.stderr)
        if hz is None:
            with pytest.raises(ValueError, match="out_rate must be a whole number of Hz"):
                varlo.resample(np.zeros(10, np.float32), 48000, text)
        else:
            assert varlo.Stream(text, 48000, 1, np.float32).in_rate == hz, text
            if p.returncode == 0:
                assert readpcm(tmp_path / "dst.wav")[0] == hz, text


@pytest.mark.parametrize("call,match", [
    (lambda: varlo.resample(np.zeros(10, np.float32), 0, 48000), "in_rate"),
    (lambda: varlo.resample(np.zeros(10, np.float32), 44100, -5), "out_rate"),
    (lambda: varlo.resample(np.zeros((2, 2, 2), np.float32), 44100, 48000), "3 dimensions"),
    (lambda: varlo.resample(np.zeros((10, 0), np.float32), 44100, 48000), "no channels"),
    (lambda: varlo.resample(np.zeros(10, np.uint8), 44100, 48000), "unsupported dtype uint8"),
    (lambda: varlo.resample(np.zeros(10, np.complex64), 44100, 48000), "unsupported dtype"),
    (lambda: varlo.resample(np.zeros(10, np.float32), 44100, 48000, profile="best"), 'profile must be "high"'),
    (lambda: varlo.resample(np.zeros(10, np.float32), 44100, 48000, phase="mixed"), 'phase must be "linear"'),
    (lambda: varlo.Stream(44100, 48000, 1, np.float32, profile="standard", phase="minimum"),
     "is for profile=\"high\": the standard profile's filters are linear phase"),
    (lambda: varlo.convert("a.wav", "b.wav", profile="fast", phase="minimum"), "the fast profile's filters"),
    (lambda: varlo.resample(np.zeros(10, np.float32), 44100, 48000, dither=3), "no dither"),
    (lambda: varlo.resample(np.zeros(10, np.float32), 44100, 48000, dither="auto"), "no dither"),
    (lambda: varlo.resample(np.zeros(10, np.int16), 44100, 48000, dtype=np.float32, dither=1), "no dither"),
    (lambda: varlo.resample(np.zeros(10, np.float32), 44100, 48000, bits=16), "bits is for integer output"),
    (lambda: varlo.resample(np.zeros(10, np.float32), 44100, 48000, input_bits=16), "input_bits is for integer"),
    (lambda: varlo.resample(np.zeros(10, np.int16), 44100, 48000, bits=24), "bits must be 8 or 16 for int16"),
    (lambda: varlo.resample(np.zeros(10, np.int32), 44100, 48000, dtype=np.int16, input_bits=12), "input_bits"),
    (lambda: varlo.resample(np.zeros(10, np.int16), 44100, 48000, dtype=np.uint8), "unsupported dtype uint8"),
    (lambda: varlo.resample(np.zeros(10, np.int16), 44100, 48000, dither=7), "dither must be"),
    (lambda: varlo.resample(np.zeros(10, np.int16), 44100, 48000, threads=-1),
     r'threads must be "auto" or a count from 0 to 1024 \(0: one thread\), not -1'),
    (lambda: varlo.resample(np.zeros(10, np.int16), 44100, 48000, threads=2**40), "threads"),
    (lambda: varlo.resample(np.zeros(10, np.int16), 44100, 48000, axis=2), "axis"),
    (lambda: varlo.resample(np.zeros(10, np.int16), 44100, 48000, attenuation_db=float("nan")), "attenuation"),
    (lambda: varlo.resample(np.zeros(10, np.int16), 44100, 48000, dither=1, pdf_amplitude=-1), "pdf_amplitude"),
    (lambda: varlo.Stream(44100, 48000, 0, np.int16), "channels"),
    (lambda: varlo.Stream(44100, 48000, 2**40, np.int16), "channels"),
    (lambda: varlo.Stream(44100, 48000, 2, np.int8), "unsupported dtype"),
    (lambda: varlo.Stream(44100, 48000, 2, np.int16).process(np.zeros((10, 3), np.int16)), "2 channels"),
    (lambda: varlo.Stream(44100, 48000, 2, np.int16).process(np.zeros(10, np.int16)), "2 channels"),
    (lambda: varlo.Stream(44100, 48000, 1, np.int16).process(np.zeros(10, np.float32)), "int16"),
])
def test_bad_arguments_raise_value_error(call, match):
    with pytest.raises(ValueError, match=match):
        call()


def test_a_ratio_the_profile_refuses_raises_varlo_error_in_pythons_words():
    with pytest.raises(varlo.Error, match=r'not supported.*Use profile="high" to convert between these rates'):
        varlo.resample(np.zeros(10, np.float32), 44101, 48000, profile="standard")
    assert len(varlo.resample(np.zeros(10, np.float32), 44101, 48000)) == 11


@pytest.mark.parametrize("profile", ["standard", "fast", "high"])
def test_empty_input(profile):
    for rates in [(44100, 48000), (48000, 44100), (48000, 48000)]:
        y = varlo.resample(np.zeros((0, 2), np.int16), *rates, profile=profile, dither=3)
        s = varlo.Stream(*rates, 2, np.int16, profile=profile)
        assert y.shape == (s.output_length(0), 2)
        assert s.process(np.zeros((0, 2), np.int16)).shape == (0, 2)
        assert s.process(np.zeros((0, 2), np.int16), last=True).shape == (s.output_length(0), 2)


def test_conversions_release_the_gil():
    # While a conversion runs in another thread, this one keeps running
    # Python code.  The switch interval is made long, so that a conversion
    # holding the GIL would keep this thread from running at all between
    # the worker's two reads of the counter.
    x = signal(441000, 2).astype(np.float32)
    count = [0]
    seen = {}
    done = threading.Event()

    def work():
        before = count[0]
        varlo.resample(x, 44100, 48000, threads=1)
        seen["during"] = count[0] - before
        done.set()

    old = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        t = threading.Thread(target=work)
        t.start()
        while not done.is_set():
            count[0] += 1
            done.wait(0.0005)
        t.join()
    finally:
        sys.setswitchinterval(old)
    assert seen["during"] > 0


def test_help_and_doctests():
    import doctest
    assert doctest.testmod(varlo).failed == 0
    assert "resample" in varlo.__doc__ and "Stream" in varlo.__doc__
    assert varlo.__version__.count(".") == 2
