"""varlo: sampling-rate conversion of audio, from NumPy arrays and files.

The converter of the varlo command line: a long Kaiser-windowed sinc filter
applied by FFT convolution and a short polyphase stage, then optional
attenuation, and for integer samples requantisation with optional dither and
noise shaping.  The frames it gives are, word for word, those the command
line writes for the same samples and options.  The filters' delay is already
taken out: the output starts in time with the input, and a conversion of n
frames has a known length (output_length), with nothing to trim or pad.

    >>> import numpy as np, varlo
    >>> x = np.zeros((44100, 2), dtype=np.float32)      # 1 s of stereo
    >>> y = varlo.resample(x, 44100, 48000)
    >>> y.shape, y.dtype
    ((48002, 2), dtype('float32'))

Arrays are (frames,) for mono or (frames, channels), of dtype int16, int32,
float32 or float64; the result has the same dtype and shape form.  Integer
samples come back as integers of the same width, quantised as the command
line quantises them: int16 at 16 bits, int32 at 32, or at bits=24 as 24-bit
words (-8388608..8388607) read and written as a 24-bit WAV file's.  Float
samples (full scale 1.0) are neither quantised nor clipped.

Functions and classes:

    resample(x, in_rate, out_rate, ...)   one whole array
    Stream(in_rate, out_rate, channels, dtype, ...)
                                          the same, fed in pieces
    convert(source, destination, ...)     a file, as the command line does it
    info(path)                            what a file's header says
    Error                                 a refused ratio, memory, a file

The options of resample and Stream:

    profile         "standard" (default), "fast", or "high" (double
                    precision, exact timing and length, any pair of rates)
    threads         threads of one conversion; 0: four per channel, at most
                    one per core (with dither, one per channel and, where
                    cores are free, as many more that quantise beside
                    them).  The result does not depend on it.
    bits            integer arrays: the values' word length, in and out
                    (8 or 16 for int16, 8 to 32 in steps of 8 for int32);
                    None: the dtype's own
    dither          0 none, 1 no noise shaping, 2 triangular spectral shape,
                    3 ATH-based noise shaping, 4 less amplitude than 3;
                    integer arrays only
    pdf             0 rectangular, 1 triangular, 2 Gaussian
    pdf_amplitude   the dither's amplitude in output steps; None: 0.18 for
                    the rectangular p.d.f., 0.9 triangular, 0.18 Gaussian
    attenuation_db  attenuation in dB (negative amplifies)

Conversions release the GIL: threads of a Python program convert at once.
Bad arguments raise ValueError; a pair of rates the profile cannot convert,
lack of memory and file errors raise varlo.Error.  Both carry a one-line
reason.
"""

import dataclasses as _dataclasses
import os as _os
import warnings as _warnings

import numpy as _np

from . import _varlo

__all__ = ["resample", "Stream", "convert", "info", "Error", "Report", "Info", "__version__"]

__version__ = _varlo.version

Error = _varlo.Error
Error.__module__ = __name__
Error.__doc__ = """A conversion that could not be done: a pair of rates the profile does not
convert, not enough memory, a file that cannot be read or written, or a
Stream used after its end.  str(e) is the reason in one line."""


def _options(profile, threads, bits, dither, pdf, pdf_amplitude, attenuation_db):
    o = _varlo._Options()
    if not isinstance(profile, str):
        raise ValueError("profile must be a string: standard, fast or high")
    o.profile = profile
    o.threads = _whole("threads", threads)
    o.bits = None if bits is None else _whole("bits", bits)
    o.dither = _whole("dither", dither)
    o.pdf = _whole("pdf", pdf)
    o.pdf_amplitude = None if pdf_amplitude is None else float(pdf_amplitude)
    o.attenuation_db = float(attenuation_db)
    return o


def _whole(name, v):
    if isinstance(v, bool) or not isinstance(v, (int, _np.integer)):
        raise ValueError("%s must be a whole number, not %r" % (name, v))
    return int(v)


def _rate(name, v):
    v = _whole(name, v)
    if v < 1 or v > 2**31 - 1:
        raise ValueError("%s must be a whole number of Hz from 1 to %d, not %d" % (name, 2**31 - 1, v))
    return v


def resample(x, in_rate, out_rate, *, profile="standard", threads=0, bits=None, dither=0, pdf=0,
             pdf_amplitude=None, attenuation_db=0.0):
    """Converts the frames of x from in_rate to out_rate Hz.

    x is a NumPy array of shape (frames,) or (frames, channels) and dtype
    int16, int32, float32 or float64.  The result has the same dtype and
    shape form, and output_length frames: for a change of rate
    floor(n * out_rate / in_rate) + 2 under the standard and fast profiles,
    round(n * out_rate / in_rate) under "high"; n for equal rates (which
    change only the level and the word length).  A C-contiguous array is
    read in place; a channels-first one (x.T of a C-contiguous array) is
    read through one copy, and its result is channels-first too.  The
    options are described in help(varlo).

        >>> import numpy as np, varlo
        >>> x = (np.sin(np.arange(48000) * 0.05) * 20000).astype(np.int16)
        >>> y = varlo.resample(x, 48000, 44100, dither=3)
        >>> y.dtype, len(y)
        (dtype('int16'), 44102)
        >>> len(varlo.resample(x, 48000, 44100, profile="high"))
        44100
    """
    opts = _options(profile, threads, bits, dither, pdf, pdf_amplitude, attenuation_db)
    y = _varlo.resample(x, _rate("in_rate", in_rate), _rate("out_rate", out_rate), opts)
    if isinstance(x, _np.ndarray) and x.ndim == 2 and x.shape[1] > 1 and not x.flags.c_contiguous \
            and x.flags.f_contiguous:
        y = _np.asfortranarray(y)
    return y


class Stream:
    """A conversion fed in pieces: the frames of a whole stream are those of
    resample() of the whole input, whatever the pieces' sizes, with no click
    at their edges and nothing to trim.

        >>> import numpy as np, varlo
        >>> s = varlo.Stream(44100, 48000, 2, np.float32)
        >>> parts = [s.process(np.zeros((1000, 2), np.float32)) for _ in range(10)]
        >>> parts.append(s.process(np.zeros((0, 2), np.float32), last=True))
        >>> sum(len(p) for p in parts) == s.output_length(10000)
        True

    process(x, last=False) takes x (shape (frames, channels), or (frames,)
    for one channel; the stream's dtype) and returns the frames ready so
    far, in the same shape form: often fewer than the input gives, as the
    filters gather a block, sometimes none.  last=True says that x is the
    end: the rest is returned and the stream is done; any later call raises
    varlo.Error.  The options are those of resample(); they and the rates,
    channels and dtype are read-only attributes.
    """

    def __init__(self, in_rate, out_rate, channels, dtype, *, profile="standard", threads=0, bits=None,
                 dither=0, pdf=0, pdf_amplitude=None, attenuation_db=0.0):
        channels = _whole("channels", channels)
        if channels < 1:
            raise ValueError("channels must be at least 1, not %d" % channels)
        opts = _options(profile, threads, bits, dither, pdf, pdf_amplitude, attenuation_db)
        self._s = _varlo.Stream(_rate("in_rate", in_rate), _rate("out_rate", out_rate), channels, dtype, opts)

    def process(self, x, last=False):
        """Takes the frames of x; returns the converted frames ready so far
        (with last=True: all the rest)."""
        return self._s.process(x, bool(last))

    def output_length(self, n):
        """Frames of the whole output for n input frames in all."""
        return self._s.output_length(_whole("n", n))

    @property
    def peak(self):
        """How far the frames so far overshot full scale: for integer output
        the largest ratio by which a value exceeded its range (above 1.0
        when something was clipped, 0.0 when nothing was); for float output
        the largest magnitude beyond 1.0, 0.0 when there was none."""
        return self._s.peak

    in_rate = property(lambda self: self._s.in_rate, doc="Source rate in Hz.")
    out_rate = property(lambda self: self._s.out_rate, doc="Target rate in Hz.")
    channels = property(lambda self: self._s.channels, doc="Samples per frame.")
    dtype = property(lambda self: self._s.dtype, doc="The NumPy dtype of the frames in and out.")
    profile = property(lambda self: self._s.options.profile, doc="The profile's name.")
    threads = property(lambda self: self._s.options.threads, doc="Threads asked for (0: the default).")
    bits = property(lambda self: self._s.options.bits, doc="Word length of integer values (None: the dtype's).")
    dither = property(lambda self: self._s.options.dither, doc="Dither type 0..4.")
    pdf = property(lambda self: self._s.options.pdf, doc="The dither's p.d.f. 0..2.")
    pdf_amplitude = property(lambda self: self._s.options.pdf_amplitude,
                             doc="The dither's amplitude in steps (None: the p.d.f.'s default).")
    attenuation_db = property(lambda self: self._s.options.attenuation_db, doc="Attenuation in dB.")

    def __repr__(self):
        return "varlo.Stream(%d, %d, %d, %s, profile=%r)" % (self.in_rate, self.out_rate, self.channels,
                                                             self.dtype, self.profile)


@_dataclasses.dataclass(frozen=True)
class Report:
    """What convert() did: the rates, channels and word lengths (bits is
    "32f" or "64f" for floating-point output; format "wav" or "flac"), the
    frames read and written, and the level.

    peak: in one pass the largest ratio by which a value overshot the output
    range (clipped is then True), 0.0 when nothing was clipped; with twopass
    or normalize the largest magnitude of the converted signal before its
    level was set.  warnings: what the command line would have said on
    standard error (they are also issued as UserWarning)."""
    source_rate: int
    rate: int
    channels: int
    source_bits: int
    source_float: bool
    bits: object
    format: str
    dither: int
    frames_in: int
    frames_out: int
    peak: float
    clipped: bool
    warnings: tuple


@_dataclasses.dataclass(frozen=True)
class Info:
    """What a file's header says: container ("WAV", "RF64" or "FLAC"),
    rate, channels, channel_mask (the speaker positions, 0 when the file
    gives none), bits (the valid bits of a sample), float, frames (None when
    not known: a stream), duration in seconds (None likewise), chunks (every
    chunk of a WAV file, or metadata block of a FLAC stream, as (name, bytes)
    pairs) and warnings (metadata a conversion would not carry)."""
    container: str
    rate: int
    channels: int
    channel_mask: int
    bits: int
    float: bool
    frames: object
    duration: object
    chunks: tuple
    warnings: tuple


def _path(name, p):
    p = _os.fspath(p)
    if isinstance(p, bytes):
        p = _os.fsdecode(p)
    if not isinstance(p, str) or p == "":
        raise ValueError("%s must be a path" % name)
    # A name that begins with a dash is a file, not an option.
    if p.startswith("-") and p != "-":
        p = "./" + p
    return p


def convert(source, destination, *, rate=None, bits=None, attenuation_db=0.0, dither=0, pdf=None,
            pdf_amplitude=None, profile="standard", threads=0, twopass=False, normalize=False, tmpfile=None,
            format=None, flac_level=None):
    """Converts the file source into the file destination, as the command
    line does it: the same bytes, the same metadata carried, the
    destination written beside itself and renamed into place (an existing
    file is replaced only by a complete conversion), and nothing left
    behind by a conversion that fails.  "-" is standard input or output.

    rate            target rate in Hz (None: the source's)
    bits            output word length 8, 16, 24 or 32, or "32f" or "64f"
                    for floating point (None: the source's, 24 for float
                    sources)
    attenuation_db  as --att
    dither          0..4 as --dither, or "auto" for the type the word
                    lengths call for (--dither with no type)
    pdf, pdf_amplitude
                    as --pdf <type> [<amp>]
    profile, threads
                    as for resample(); threads 0 is the command line's
                    default (with dither, one quantising thread for every
                    two channels where cores are free)
    twopass, normalize, tmpfile
                    as --twopass, --normalize and --tmpfile
    format          "wav" or "flac" (None: FLAC when the destination's name
                    ends in .flac)
    flac_level      FLAC compression level 0..8 (None: 5)

    The source may be a WAV, RF64 or FLAC file.

    Returns a Report.  Option errors raise ValueError with the command
    line's reason, file and conversion errors varlo.Error.

        >>> import varlo
        >>> r = varlo.convert("in.wav", "out.wav", rate=44100, bits=16, dither=3)  # doctest: +SKIP
        >>> r.frames_out, r.clipped                                                # doctest: +SKIP
        (132302, False)
    """
    args = ["--quiet"]
    if rate is not None:
        args += ["--rate", str(rate) if isinstance(rate, str) else str(_whole("rate", rate))]
    if bits is not None:
        args += ["--bits", bits if bits in ("32f", "64f") else str(_whole("bits", bits))]
    if attenuation_db:
        args += ["--att", repr(float(attenuation_db))]
    if dither == "auto":
        args += ["--dither"]
    elif _whole("dither", dither):
        args += ["--dither", str(int(dither))]
    if pdf is not None or pdf_amplitude is not None:
        args += ["--pdf", str(_whole("pdf", 0 if pdf is None else pdf))]
        if pdf_amplitude is not None:
            args += [repr(float(pdf_amplitude))]
    if profile != "standard":
        if not isinstance(profile, str):
            raise ValueError("profile must be a string: standard, fast or high")
        args += ["--profile", profile]
    if _whole("threads", threads):
        args += ["--threads", str(int(threads))]
    if normalize:
        args += ["--normalize"]
    elif twopass:
        args += ["--twopass"]
    if format is not None:
        args += ["--format", str(format)]
    if flac_level is not None:
        args += ["--flac-level", str(_whole("flac_level", flac_level))]
    if tmpfile is not None:
        args += ["--tmpfile", _path("tmpfile", tmpfile)]
    args += [_path("source", source), _path("destination", destination)]
    d = _varlo.convert(args)
    if d.pop("float"):
        d["bits"] = "%df" % d["bits"]
    for w in d["warnings"]:
        _warnings.warn(w.strip(), UserWarning, stacklevel=2)
    d["warnings"] = tuple(w.strip() for w in d["warnings"])
    return Report(**d)


def info(path):
    """What the header of the WAV, RF64 or FLAC file at path says ("-":
    standard input), as an Info.  Opens nothing for writing.

        >>> import varlo
        >>> i = varlo.info("in.wav")          # doctest: +SKIP
        >>> i.rate, i.channels, i.bits, i.frames  # doctest: +SKIP
        (48000, 2, 24, 144000)
    """
    d = _varlo.info(_path("path", path))
    d["duration"] = None if d["frames"] is None else d["frames"] / d["rate"]
    d["chunks"] = tuple(d["chunks"])
    d["warnings"] = tuple(w.strip() for w in d["warnings"])
    return Info(**d)
