"""varlo: sampling-rate conversion of audio, from NumPy arrays and files.

The converter of the varlo command line: a long Kaiser-windowed sinc filter
applied by FFT convolution and a short polyphase stage (or, under the high
profile, one exact double-precision filter), then optional attenuation, and
for integer samples requantisation with optional dither and noise shaping.
The frames it gives are, word for word, those the command line writes for
the same samples and options.  The filters' delay is already taken out, and
a conversion of n frames has a known length (output_length), with nothing
to trim or pad.  Under the high profile (the default) output frame j stands
for the input's time j / out_rate exactly; the standard and fast profiles
remove their delay in whole frames and lag the input by less than one
output frame going down, and by up to one input frame more going up (16
output frames from 8000 to 192000 Hz).

    >>> import numpy as np, varlo
    >>> x = np.zeros((44100, 2), dtype=np.float32)      # 1 s of stereo
    >>> y = varlo.resample(x, 44100, 48000)
    >>> y.shape, y.dtype
    ((48000, 2), dtype('float32'))

Arrays are (frames,) for mono or (frames, channels), or (channels, frames)
with axis=-1, of dtype int16, int32, float32 or float64; the result has the
input's dtype (or dtype=...) and its layout.  Integer samples come back
quantised as the command line quantises them; float samples (full scale
1.0) are neither quantised nor clipped.

Functions and classes:

    resample(x, in_rate, out_rate, ...)   one whole array
    Stream(in_rate, out_rate, channels, dtype, ...)
                                          the same, fed in pieces
    convert(source, destination, ...)     a file, as the command line does it
    convert_many(sources, output_dir, ...)
                                          a collection, as --output-dir does it,
                                          on threads, processes or a cluster
    info(path)                            what a file holds
    Error                                 a refused ratio, memory, a file

The options of resample and Stream:

    axis            the time axis: 0 for (frames, channels), -1 for
                    (channels, frames); the result has the same layout
    dtype           the output's dtype (Stream: out_dtype); None: the
                    input's.  int16 and int32 output is quantised
    bits            integer output: its word length (8 or 16 for int16, 8
                    to 32 in steps of 8 for int32: int32 at 24 holds 24-bit
                    words, -8388608..8388607); None: the dtype's own
    input_bits      integer input: the word length of its values, as bits
                    is for the output; None: bits when input and output
                    are both int32 (bits=24 then means 24-bit words both
                    ways), the dtype's own otherwise (int16 input is
                    16-bit words whatever bits says)
    profile         "high" (the default: double precision, exact timing and
                    length, any pair of rates), "standard" (the command
                    line's default) or "fast"
    phase           the high profile's filter: "linear" (the default) or
                    "minimum" (the same magnitude response, no ringing
                    before a transient and more after it, high frequencies
                    delayed more than low ones; low ones stay in time);
                    the other profiles are linear phase only
    threads         threads of one conversion: 1 (the default; 0 too) or up
                    to 1024, or "auto" for as many as help.  The result does
                    not depend on it.
    dither          0 none, 1 no noise shaping, 2 triangular spectral shape,
                    3 ATH-based noise shaping, 4 less amplitude than 3, or
                    "auto": the command line's choice for the word lengths
                    (1 when the word does not shrink, 4 to 8 bits, 3
                    otherwise); integer output only.  3 and 4 have filters
                    for target rates of 48000, 44100, 37800, 32000 and
                    22050 Hz; at any other rate they are type 2, with a
                    UserWarning, as the command line and convert() warn
    pdf             0 rectangular, 1 triangular, 2 Gaussian
    pdf_amplitude   the dither's amplitude in output steps, 0 to 1000;
                    None: 0.18 for the rectangular p.d.f., 0.9 triangular,
                    0.18 Gaussian
    attenuation_db  attenuation in dB, -1000 to 1000 (negative amplifies)

Rates are whole numbers of Hz from 1 to 2147483647: 48000, 48000.0, "48000",
"48k" or "44.1k"; 48000.5 is refused.  Text is read as the command line
reads --rate: ASCII digits, or kHz with a k and up to three decimals, so
"48000.0" and "48_000" are refused.  Integer output that clipped gives
one UserWarning with its peak (a Stream once; Stream.peak keeps the
measure).  Calls without profile= use the high profile (before 1.31 they
used "standard", whose lengths and samples differ).

Threads: conversions release the GIL, so threads of a Python program
convert at once.  One Stream may be shared by threads: its calls then run
one after another (each takes the Stream's own lock, after releasing the
GIL), which is safe but no faster than one thread; the order in which
their pieces enter the stream is the order in which they get the lock.

Ctrl-C (any signal whose Python handler raises) stops resample, a
Stream.process of a long array and convert within a few hundredths of a
second and raises KeyboardInterrupt.  An interrupted convert leaves neither
the destination nor a temporary file.  A Stream.process that raises after
it took input (interrupted while it converted, or on its way out, as a
warning made an error does) takes that input's frames with it, so the
Stream is failed: later calls raise varlo.Error.  A call that took nothing
leaves the Stream as it was: one interrupted while it waited for another
thread's call on the same Stream, or refused (not enough memory for its
output, a Stream that has ended).

Other signals: the library catches none.  One that ends the process by its
default action (SIGTERM, SIGHUP, SIGQUIT) during convert leaves the hidden
.varlo-XXXXXX file it was writing beside the destination.  A handler that
raises lets convert clean up, as after Ctrl-C:

    signal.signal(signal.SIGTERM, signal.default_int_handler)

makes SIGTERM raise KeyboardInterrupt.  (SIGKILL cannot be handled.)

Bad arguments raise ValueError; a pair of rates the profile cannot convert,
lack of memory and file errors raise varlo.Error.  Both carry a one-line
reason.
"""

import builtins as _builtins
import dataclasses as _dataclasses
import math as _math
import os as _os
import re as _re
import typing as _typing
import warnings as _warnings

import numpy as _np

from . import _varlo

__all__ = ["resample", "Stream", "convert", "convert_many", "info", "Error", "Report", "Info", "Chunk", "Picture",
           "__version__"]

__version__ = _varlo.version

Error = _varlo.Error
Error.__module__ = __name__
Error.__doc__ = """A conversion that could not be done: a pair of rates the profile does not
convert, not enough memory, a file that cannot be read or written, or a
Stream used after its end or after a failure.  str(e) is the reason in one
line."""

_INT_MAX = 2**31 - 1
_MAX_THREADS = 1024
_PROFILES = ("high", "standard", "fast")
_TYPES = {("i", 2): "int16", ("i", 4): "int32", ("f", 4): "float32", ("f", 8): "float64"}
# The target rates that have an ATH noise-shaping filter (dither 3 and 4);
# at any other the converter shapes the dither as type 2 does.
_SHAPED_RATES = (48000, 44100, 37800, 32000, 22050)
# A 2-D array read with the default axis is taken for (channels, frames)
# given without axis=-1 when it would hold more channels than this, and
# more channels than frames.
_PLAIN_CHANNELS = 64


class _Axis(int):
    """The default axis: 0, remembered as not given."""

    def __repr__(self):
        return "0"


_AXIS = _Axis(0)


# ---- Arguments ---------------------------------------------------------------

def _whole(name, v):
    if isinstance(v, bool) or not isinstance(v, (int, _np.integer)):
        raise ValueError("%s must be a whole number, not %r" % (name, v))
    return int(v)


def _ranged(name, v, lo, hi, also=""):
    v = _whole(name, v)
    if not lo <= v <= hi:
        raise ValueError("%s must be %s%d to %d, not %d" % (name, also, lo, hi, v))
    return v


# The command line's --rate, as text: a whole number of Hz, or kHz with a k
# and up to three decimals (any digit after those 0); ASCII digits, and
# leading white space as C's strtol skips it.
_RATE_HZ = _re.compile(r"[ \t\n\v\f\r]*[+-]?[0-9]+")
_RATE_KHZ = _re.compile(r"[ \t\n\v\f\r]*\+?([0-9]*)(?:\.([0-9]*))?[kK]")


def _ratetext(s):
    """The rate in Hz that the command line reads from s, or None."""
    if _RATE_HZ.fullmatch(s):
        return int(s)
    m = _RATE_KHZ.fullmatch(s)
    if not m or not (m.group(1) or m.group(2)):
        return None
    whole, tail = m.group(1) or "0", m.group(2) or ""
    if int(whole) > _INT_MAX or tail[3:].strip("0"):
        return None
    return int(whole) * 1000 + int((tail[:3] or "0").ljust(3, "0"))


def _rate(name, v):
    """A rate in Hz: a whole number (48000, 48000.0, "48000") or kHz with a
    k ("48k", "44.1k"), read as the command line reads --rate."""
    what = ("%s must be a whole number of Hz from 1 to %d (or kHz with a k, as in \"44.1k\"), not %r"
            % (name, _INT_MAX, v))
    if isinstance(v, bool):
        raise ValueError(what)
    if isinstance(v, (int, _np.integer)):
        hz = int(v)
    elif isinstance(v, (float, _np.floating)):
        v = float(v)
        if not (_math.isfinite(v) and v.is_integer()):
            raise ValueError(what)
        hz = int(v)
    elif isinstance(v, str):
        hz = _ratetext(v)
    else:
        hz = None
    if hz is None or not 1 <= hz <= _INT_MAX:
        raise ValueError(what)
    return hz


def _number(name, v, bound, what):
    if isinstance(v, bool) or not isinstance(v, (int, float, _np.integer, _np.floating)):
        raise ValueError("%s must be a number, not %r" % (name, v))
    v = float(v)
    if not (_math.isfinite(v) and abs(v) <= bound):
        raise ValueError("%s must be %s, not %r" % (name, what, v))
    return v


def _profile(v):
    if v not in _PROFILES:
        raise ValueError("profile must be \"high\", \"standard\" or \"fast\", not %r" % (v,))
    return v


def _phase(v, profile):
    if v not in ("linear", "minimum"):
        raise ValueError("phase must be \"linear\" or \"minimum\", not %r" % (v,))
    if v != "linear" and profile != "high":
        raise ValueError("phase=%r is for profile=\"high\": the %s profile's filters are linear phase" % (v, profile))
    return v


def _threads(v):
    """The C API's threads: 0 one, a count, or -1 for as many as help."""
    if v == "auto" and isinstance(v, str):
        return -1
    if isinstance(v, bool) or not isinstance(v, (int, _np.integer)) or not 0 <= v <= _MAX_THREADS:
        raise ValueError("threads must be \"auto\" or a count from 0 to %d (0: one thread), not %r"
                         % (_MAX_THREADS, v))
    return int(v)


def _dither(v):
    if v == "auto" and isinstance(v, str):
        return -1
    if isinstance(v, bool) or not isinstance(v, (int, _np.integer)) or not 0 <= v <= 4:
        raise ValueError("dither must be 0 to 4 or \"auto\", not %r" % (v,))
    return int(v)


def _pdf(pdf, amplitude):
    pdf = _ranged("pdf", pdf, 0, 2)
    amp = -1.0 if amplitude is None else _number("pdf_amplitude", amplitude, 1000, "from 0 to 1000 steps")
    if amplitude is not None and amp < 0:
        raise ValueError("pdf_amplitude must be from 0 to 1000 steps (None: the p.d.f.'s default), not %r"
                         % (amplitude,))
    return pdf, amp


def _path(name, p):
    """A path as the C API takes it: the file system's bytes."""
    try:
        p = _os.fspath(p)
    except TypeError:
        raise ValueError("%s must be a path, not %r" % (name, p)) from None
    b = _os.fsencode(p)
    if not b:
        raise ValueError("%s must be a path, not an empty name" % name)
    if b"\0" in b:
        raise ValueError("%s must not hold a NUL character: %r" % (name, p))
    return b


def _dtype(name, dt):
    try:
        dt = _np.dtype(dt)
    except TypeError:
        raise ValueError("%s must be a NumPy dtype, not %r" % (name, dt)) from None
    kind = _TYPES.get((dt.kind, dt.itemsize))
    if kind is None:
        raise ValueError("unsupported dtype %s: varlo converts int16, int32, float32 and float64" % dt)
    return _np.dtype(kind)


def _words(name, v, dt):
    """A word length for an integer dtype (0: its own); None for float."""
    if dt.kind == "f":
        if v is not None:
            raise ValueError("%s is for integer %s: floating-point samples have no word length"
                             % (name, "output" if name == "bits" else "input"))
        return 0
    if v is None:
        return 0
    most = dt.itemsize * 8
    v = _whole(name, v)
    if v not in range(8, most + 1, 8):
        raise ValueError("%s must be %s for %s, not %d"
                         % (name, "8 or 16" if most == 16 else "8, 16, 24 or 32", dt, v))
    return v


def _autodither(dither, inbytes, outbytes):
    """The command line's choice for dither="auto" (VARLO_DITHER_AUTO)."""
    if dither != -1:
        return dither
    return 1 if outbytes >= inbytes else 4 if outbytes == 1 else 3


class _Settings:
    """The checked options of an array conversion."""

    def __init__(self, in_rate, out_rate, channels, dtype, out_dtype, axis, bits, input_bits, profile, threads,
                 dither, pdf, pdf_amplitude, attenuation_db, outname, phase):
        self.in_rate = _rate("in_rate", in_rate)
        self.out_rate = _rate("out_rate", out_rate)
        self.channels = _ranged("channels", channels, 1, _INT_MAX)
        self.dtype = _dtype("dtype", dtype)
        self.out_dtype = self.dtype if out_dtype is None else _dtype(outname, out_dtype)
        if isinstance(axis, bool) or not isinstance(axis, (int, _np.integer)) or axis not in (0, 1, -1, -2):
            raise ValueError("axis must be 0 (frames first) or -1 (channels first), not %r" % (axis,))
        self.axis = axis
        self.bits = _words("bits", bits, self.out_dtype)
        if input_bits is None and self.dtype == self.out_dtype == _np.dtype("int32"):
            self.input_bits = self.bits
        else:
            self.input_bits = _words("input_bits", input_bits, self.dtype)
        self.profile = _profile(profile)
        self.phase = _phase(phase, self.profile)
        self.threads = _threads(threads)
        dither = _dither(dither)
        if dither and self.out_dtype.kind == "f":
            raise ValueError("floating-point output is not quantised: it takes no dither (dither=%r)"
                             % ("auto" if dither == -1 else dither))
        inbytes = (self.input_bits or self.dtype.itemsize * 8) // 8
        outbytes = (self.bits or self.out_dtype.itemsize * 8) // 8
        self.dither = _autodither(dither, inbytes, outbytes)
        if self.dither in (3, 4) and self.out_rate not in _SHAPED_RATES:
            _warnings.warn("ATH based noise shaping for destination frequency %dHz is not available, using "
                           "triangular dither" % self.out_rate, UserWarning, stacklevel=3)
        self.pdf, self.pdf_amplitude = _pdf(pdf, pdf_amplitude)
        self.attenuation_db = _number("attenuation_db", attenuation_db, 1000, "a finite number of dB from -1000 "
                                      "to 1000")

    def converter(self):
        return _varlo.Converter(self.in_rate, self.out_rate, self.channels, self.dtype, self.out_dtype,
                                self.profile, self.threads, self.bits, self.input_bits, self.dither, self.pdf,
                                self.pdf_amplitude, self.attenuation_db, self.phase)


def _clipwarning(peak, where):
    _warnings.warn("%s clipped: values overshot full scale by up to %.4g times (%+.2f dB); lower the level "
                   "with attenuation_db" % (where, peak, 20 * _math.log10(peak)), UserWarning, stacklevel=3)


def _array(x):
    if isinstance(x, _np.ndarray):
        return x
    try:
        return _np.asarray(x)
    except (TypeError, ValueError):
        raise ValueError("expected a NumPy array of shape (frames,) or (frames, channels), not %r"
                         % type(x).__name__) from None


def _framesfirst(a, axis):
    """The (frames, channels) view of a 2-D array."""
    return a if axis in (0, -2) else a.T


class _Layout:
    """How an array's frames lie, so that the result lies the same way."""

    def __init__(self, a, axis, stream_channels=None):
        if a.ndim not in (1, 2):
            raise ValueError("expected an array of shape (frames,) or (frames, channels)%s, not one of %d "
                             "dimensions" % (" (or (channels, frames) with axis=-1)", a.ndim))
        self.mono = a.ndim == 1
        self.axis = axis
        if self.mono:
            if stream_channels not in (None, 1):
                raise ValueError("the stream has %d channels; the array of shape %s has one"
                                 % (stream_channels, a.shape))
            self.view = a.reshape(-1, 1) if a.flags.c_contiguous else a[:, None]
        else:
            rows, cols = a.shape
            if axis is _AXIS and stream_channels is None and 0 < rows < cols and cols > _PLAIN_CHANNELS:
                raise ValueError("x has shape %s: %d channels of %d frames?  For (channels, frames) arrays pass "
                                 "axis=-1; axis=0 reads it as (frames, channels)" % (a.shape, cols, rows))
            self.view = _framesfirst(a, axis)
            if self.view.shape[1] < 1:
                raise ValueError("the array has no channels (shape %s)" % (a.shape,))
            if stream_channels is not None and self.view.shape[1] != stream_channels:
                hint = ""
                if axis in (0, -2) and a.shape[0] == stream_channels:
                    hint = ": for (channels, frames) arrays make the Stream with axis=-1"
                elif axis in (1, -1) and a.shape[1] == stream_channels:
                    hint = ": the Stream was made with axis=-1 for (channels, frames) arrays"
                raise ValueError("the stream has %d channels; the array of shape %s has %d%s"
                                 % (stream_channels, a.shape, self.view.shape[1], hint))
        v = self.view
        # Channel after channel in memory: the result is laid out so too.
        self.planar = v.shape[1] > 1 and not v.flags.c_contiguous and v.flags.f_contiguous

    def frames(self, dtype):
        """The frames as the converter takes them: C-contiguous, native."""
        return _np.ascontiguousarray(self.view, dtype=dtype)

    def result(self, y):
        if self.mono:
            return y.reshape(-1)
        if self.planar:
            y = _np.asfortranarray(y)
        return _framesfirst(y, self.axis)


def _checkkind(a, dt, what):
    if _TYPES.get((a.dtype.kind, a.dtype.itemsize)) != dt.name:
        if (a.dtype.kind, a.dtype.itemsize) not in _TYPES:
            raise ValueError("unsupported dtype %s: varlo converts int16, int32, float32 and float64" % a.dtype)
        raise ValueError("%s converts %s frames; the array holds %s" % (what, dt, a.dtype))


# ---- Arrays ------------------------------------------------------------------

def resample(x, in_rate, out_rate, *, axis=_AXIS, dtype=None, bits=None, input_bits=None, profile="high",
             threads=1, dither=0, pdf=0, pdf_amplitude=None, attenuation_db=0.0, phase="linear"):
    """Converts the frames of x from in_rate to out_rate Hz.

    x is a NumPy array of shape (frames,) or (frames, channels), or
    (channels, frames) with axis=-1, of dtype int16, int32, float32 or
    float64.  The result has the same layout, the dtype asked for (None:
    x's) and output_length frames: n * out_rate / in_rate with halves
    rounded up (not to even, as Python's round does) under the high
    profile, and at least 1 for n > 0; floor(n * out_rate / in_rate) + 2
    under "standard" and "fast"; n for equal rates (which change only the
    level and the word length).  A C-contiguous array is read in place,
    any other through one copy; an array whose channels lie one after
    another in memory gives a result laid out so too.  The options are
    described in help(varlo).

    With the default axis, a 2-D array with more than 64 columns and more
    columns than rows is taken for a (channels, frames) array given without
    axis=-1 and refused with ValueError; axis=0 given explicitly reads any
    shape as (frames, channels).

        >>> import numpy as np, varlo
        >>> x = (np.sin(np.arange(48000) * 0.05) * 20000).astype(np.int16)
        >>> y = varlo.resample(x, 48000, 44100, dither=3)
        >>> y.dtype, len(y)
        (dtype('int16'), 44100)
        >>> len(varlo.resample(x, 48000, 44100, profile="standard"))
        44102
        >>> len(varlo.resample(np.zeros(5, np.float32), 2, 1))  # 2.5 frames, rounded up
        3
        >>> x24 = np.zeros((2, 9600), np.int32)            # (channels, frames) of 24-bit words
        >>> varlo.resample(x24, 96000, 44100, axis=-1, input_bits=24, dtype=np.int16, dither=3).shape
        (2, 4410)
    """
    a = _array(x)
    if a.dtype.names is not None or (a.dtype.kind, a.dtype.itemsize) not in _TYPES:
        raise ValueError("unsupported dtype %s: varlo converts int16, int32, float32 and float64" % a.dtype)
    layout = _Layout(a, axis)
    s = _Settings(in_rate, out_rate, layout.view.shape[1], a.dtype, dtype, axis, bits, input_bits, profile,
                  threads, dither, pdf, pdf_amplitude, attenuation_db, "dtype", phase)
    y, clip = s.converter().process(layout.frames(s.dtype), True)
    if clip:
        _clipwarning(clip, "varlo.resample: the output")
    return layout.result(y)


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

    process(x, last=False) takes x (shape (frames, channels), or (channels,
    frames) for a Stream made with axis=-1, or (frames,) for one channel; of
    the stream's dtype) and returns the frames ready so far, of out_dtype
    and in the same layout: often fewer than the input gives, as the filters
    gather a block, sometimes none.  last=True says that x is the end: the
    rest is returned and the stream is done; any later call raises
    varlo.Error.  The options are those of resample(), with out_dtype for
    its dtype; they and the rates, channels and dtypes are read-only
    attributes.  Threads may share a Stream: their calls run one after
    another.
    """

    def __init__(self, in_rate, out_rate, channels, dtype, *, out_dtype=None, axis=0, bits=None,
                 input_bits=None, profile="high", threads=1, dither=0, pdf=0, pdf_amplitude=None,
                 attenuation_db=0.0, phase="linear"):
        self._o = _Settings(in_rate, out_rate, channels, dtype, out_dtype, axis, bits, input_bits, profile,
                            threads, dither, pdf, pdf_amplitude, attenuation_db, "out_dtype", phase)
        self._asked = (dither, pdf_amplitude)
        self._c = self._o.converter()

    def process(self, x, last=False):
        """Takes the frames of x; returns the converted frames ready so far
        (with last=True: all the rest)."""
        a = _array(x)
        _checkkind(a, self._o.dtype, "the stream")
        layout = _Layout(a, self._o.axis, self._o.channels)
        frames, last, c = layout.frames(self._o.dtype), bool(last), self._c
        try:
            y, clip = c.process(frames, last)
            if clip:
                _clipwarning(clip, "varlo.Stream: the output")
            return layout.result(y)
        except BaseException:
            # Raised after the converter returned this call's frames (a
            # KeyboardInterrupt on the way out, a warning made an error):
            # they are lost, and the stream is failed.  An exception from
            # the converter itself has already settled that.
            c.lost()
            raise

    def output_length(self, n):
        """Frames of the whole output for n input frames in all."""
        n = _whole("n", n)
        if not 0 <= n < 2**64:
            raise ValueError("n must be from 0 to 2**64 - 1, not %d" % n)
        return self._c.output_length(n)

    @property
    def peak(self):
        """How far the frames so far overshot full scale: for integer output
        the largest ratio by which a value exceeded its range (above 1.0
        when something was clipped, 0.0 when nothing was); for float output
        the largest magnitude beyond 1.0, 0.0 when there was none."""
        return self._c.peak

    @property
    def latency(self):
        """The input frames the stream takes, fed one frame at a time, before
        it returns its first frame (the filters gather a block first; more
        threads gather a run of blocks)."""
        return self._c.latency

    in_rate = property(lambda self: self._o.in_rate, doc="Source rate in Hz.")
    out_rate = property(lambda self: self._o.out_rate, doc="Target rate in Hz.")
    channels = property(lambda self: self._o.channels, doc="Samples per frame.")
    dtype = property(lambda self: self._o.dtype, doc="The NumPy dtype of the frames taken.")
    out_dtype = property(lambda self: self._o.out_dtype, doc="The NumPy dtype of the frames returned.")
    axis = property(lambda self: int(self._o.axis), doc="The time axis of 2-D arrays: 0 or -1.")
    profile = property(lambda self: self._o.profile, doc="The profile's name.")
    threads = property(lambda self: "auto" if self._o.threads == -1 else max(1, self._o.threads),
                       doc="Threads of the conversion: a count, or \"auto\".")
    bits = property(lambda self: (self._o.bits or self._o.out_dtype.itemsize * 8)
                    if self._o.out_dtype.kind == "i" else None,
                    doc="Word length of the integer output (None for float).")
    input_bits = property(lambda self: (self._o.input_bits or self._o.dtype.itemsize * 8)
                          if self._o.dtype.kind == "i" else None,
                          doc="Word length of the integer input's values (None for float).")
    dither = property(lambda self: self._o.dither, doc="Dither type 0..4 (\"auto\" resolved).")
    pdf = property(lambda self: self._o.pdf, doc="The dither's p.d.f. 0..2.")
    pdf_amplitude = property(lambda self: self._asked[1],
                             doc="The dither's amplitude in steps (None: the p.d.f.'s default).")
    attenuation_db = property(lambda self: self._o.attenuation_db, doc="Attenuation in dB.")

    def __repr__(self):
        return "varlo.Stream(%d, %d, %d, %s, out_dtype=%s, profile=%r)" % (
            self.in_rate, self.out_rate, self.channels, self.dtype, self.out_dtype, self.profile)


# ---- Files -------------------------------------------------------------------

@_dataclasses.dataclass(frozen=True)
class Report:
    """What convert() did: the rates, channels and word lengths (bits is
    "32f" or "64f" for floating-point output; format "wav" or "flac"), the
    dither used ("auto" resolved), the frames read and written, and the
    level of what was written.

    peak: the largest ratio by which a value overshot the output's range,
    above 1.0 when something was clipped, 0.0 when nothing was (two passes:
    of pass 2); sample_peak: the largest magnitude written (full scale
    1.0); clipped: how many integer samples were clipped to the limits of
    their range (0 when none was).  warnings:
    what the command line would have said on standard error (they are also
    issued as UserWarning, without the "Warning: " the command line puts
    first, as is clipping, with what avoids it).

    From convert_many, also: status "converted", "skipped" or "failed"
    with message (why; "" when converted), source and destination (None
    for a folder that could not be read), and manifest, the source's
    manifest line when one was asked for; the other fields are None
    unless the file was converted."""
    source_rate: int
    rate: int
    channels: int
    source_bits: int
    source_float: bool
    bits: _typing.Union[int, str]
    format: str
    dither: int
    frames_in: int
    frames_out: int
    peak: float
    sample_peak: float
    clipped: int
    warnings: _typing.Tuple[str, ...]
    status: str = "converted"
    message: str = ""
    source: _typing.Optional[str] = None
    destination: _typing.Optional[str] = None
    manifest: _typing.Optional[str] = None


@_dataclasses.dataclass(frozen=True)
class Chunk:
    """A chunk of a WAV file or a metadata block of FLAC: its id ("fmt",
    "LIST", "STREAMINFO"), the bytes of one body, and how many such stood
    one after another (count, as the C facts name it: a record rather than
    a tuple, whose count is a method)."""
    id: str
    bytes: int
    count: int


class Picture(_typing.NamedTuple):
    """A FLAC picture: what it shows (3: the front cover), its MIME type,
    width and height in pixels (0: not given) and the bytes of its data."""
    type: int
    mime: str
    width: int
    height: int
    bytes: int


@_dataclasses.dataclass(frozen=True)
class Info:
    """What a file holds: container ("WAV", "RF64" or "FLAC"), format
    ("integer PCM", "IEEE floating point" or "FLAC"), rate, channels,
    channel_mask (the speaker positions, 0 when the file gives none), bits
    (the valid bits of a sample), word_bits (the bits of the word that holds
    it), float, frames (as the header gives them; None when not known: a
    stream), frames_present (the whole frames a regular WAV file holds;
    None when not known), duration in seconds (of the frames present when
    known, else of those the header gives; None when neither is), md5 (a FLAC
    stream's MD5 of its samples, in hex; None when none), tags ((key,
    value) pairs: Vorbis comments, LIST/INFO fields, bext fields), chunks
    (every chunk of a WAV file, or metadata block of a FLAC stream, as
    Chunk(id, bytes, count), runs of the same folded), pictures, cues
    ((number, frame) pairs) and warnings (what the reader left out or found
    wrong, as --info shows it: "ends early: the header gives N frames, M
    are present" for a file cut short)."""
    container: str
    format: str
    rate: int
    channels: int
    channel_mask: int
    bits: int
    word_bits: int
    float: bool  # the builtin type is _builtins.float below
    frames: _typing.Optional[int]
    frames_present: _typing.Optional[int]
    duration: _typing.Optional[_builtins.float]
    md5: _typing.Optional[str]
    tags: _typing.Tuple[_typing.Tuple[str, str], ...]
    chunks: _typing.Tuple[Chunk, ...]
    pictures: _typing.Tuple[Picture, ...]
    cues: _typing.Tuple[_typing.Tuple[int, int], ...]
    warnings: _typing.Tuple[str, ...]


def _filebits(v):
    if v is None:
        return 0
    if v in ("32f", "64f") and isinstance(v, str):
        return -32 if v == "32f" else -64
    if isinstance(v, bool) or not isinstance(v, (int, _np.integer)) or v not in (8, 16, 24, 32):
        raise ValueError("bits must be 8, 16, 24, 32, \"32f\" or \"64f\", not %r" % (v,))
    return int(v)


def _clipadvice(twopass, normalize, att):
    """What avoids clipping, for the options that clipped."""
    if not (twopass or normalize):
        if att >= 0:
            return "twopass=True or attenuation_db avoids it"
        return "attenuation_db=%g amplifies it: attenuation_db of 0 or more with twopass=True avoids it" % att
    if att >= 0:
        return "a higher attenuation_db avoids it"
    how = ("normalize=True takes the peak to full scale" if normalize
           else "twopass=True keeps the level within full scale")
    return "%s before attenuation_db=%g amplifies it: attenuation_db of 0 or more avoids it" % (how, att)


def convert(source, destination, *, rate=None, bits=None, attenuation_db=0.0, dither=0, pdf=0,
            pdf_amplitude=None, profile="high", threads=1, twopass=False, normalize=False, tmpfile=None,
            format=None, flac_level=None, phase="linear"):
    """Converts the file source into the file destination as the command
    line does it: the same bytes for the same options, the same metadata
    carried, the destination written beside itself and renamed into place
    (an existing file is replaced only by a complete conversion), and
    nothing left behind by a conversion that fails or is interrupted.  "-"
    is standard input or output; every other name is a file's, whatever it
    looks like.

    rate            target rate (None: the source's), as for resample
    bits            output word length 8, 16, 24 or 32, or "32f" or "64f"
                    for floating point (None: the source's; 24 for float
                    and 32-bit sources, 16 for 8-bit ones)
    attenuation_db  attenuation in dB, -1000 to 1000
    dither          0..4, or "auto" for the type the word lengths call for
    pdf, pdf_amplitude
                    the dither's p.d.f. and amplitude, as for resample
    profile         "high" (the default), "standard" (the command line's
                    default) or "fast"
    phase           "linear" (the default) or "minimum", for the high
                    profile, as for resample
    threads         1 (the default; 0 too) to 1024, or "auto" for the
                    command line's choice (a few per channel, and the FLAC
                    encoder on a thread of its own)
    twopass         two passes, so that nothing clips
    normalize       two passes, to full scale
    tmpfile         two passes: the temporary file (it must not exist);
                    None: an anonymous one
    format          "wav" or "flac" (None: FLAC when the destination's name
                    ends in .flac, in any case)
    flac_level      FLAC compression level 0..8 (None: 5)

    The source may be a WAV, RF64 or FLAC file.  Returns a Report.  Option
    errors raise ValueError, file and conversion errors varlo.Error, each
    with a one-line reason naming the file.

        >>> import varlo
        >>> r = varlo.convert("in.wav", "out.wav", rate=44100, bits=16, dither=3)  # doctest: +SKIP
        >>> r.frames_out, r.clipped                                                # doctest: +SKIP
        (132300, 0)
    """
    src, dst = _path("source", source), _path("destination", destination)
    tmp = None if tmpfile is None else _path("tmpfile", tmpfile)
    args = _fileargs(rate, bits, attenuation_db, dither, pdf, pdf_amplitude, profile, threads, twopass, normalize,
                     format, flac_level, phase)
    d = _varlo.convert(src, dst, *args[:10], tmp, *args[10:])
    report = _report(d)
    for w in report.warnings:
        _warnings.warn(w[len("Warning: "):] if w.startswith("Warning: ") else w, UserWarning, stacklevel=2)
    if report.clipped:
        _warnings.warn("%s: clipping detected: %d samples, values overshot full scale by up to %.4g times "
                       "(%+.2f dB); %s"
                       % (_os.fsdecode(dst), report.clipped, report.peak, 20 * _math.log10(report.peak),
                          _clipadvice(twopass, normalize, args[2])), UserWarning, stacklevel=2)
    return report


def _fileargs(rate, bits, attenuation_db, dither, pdf, pdf_amplitude, profile, threads, twopass, normalize,
              format, flac_level, phase):
    """The options of a file job, checked, in the module's order (the
    temporary file left out: it goes between normalize and format)."""
    if format is not None and format not in ("wav", "flac"):
        raise ValueError("format must be \"wav\", \"flac\" or None, not %r" % (format,))
    level = -1 if flac_level is None else _ranged("flac_level", flac_level, 0, 8)
    pdf, amp = _pdf(pdf, pdf_amplitude)
    asked = _dither(dither)
    att = _number("attenuation_db", attenuation_db, 1000, "a finite number of dB from -1000 to 1000")
    return (0 if rate is None else _rate("rate", rate), _filebits(bits), att, asked, pdf, amp, _profile(profile),
            _threads(threads), bool(twopass), bool(normalize), format, level, _phase(phase, profile))


def _report(d, **more):
    d = dict(d)
    outfloat = d.pop("float")
    if outfloat:
        d["bits"] = "%df" % d["bits"]
    d["warnings"] = tuple(w.strip() for w in d["warnings"])
    d.update(more)
    return Report(**d)


# ---- Collections ---------------------------------------------------------------

# The actions of a planned source.
_CONVERT, _SKIP, _FAIL = 0, 1, 2
_FILE_OPTIONS = ("rate", "bits", "attenuation_db", "dither", "pdf", "pdf_amplitude", "profile", "threads",
                 "twopass", "normalize", "format", "flac_level", "phase")
_DEFAULTS = dict(rate=None, bits=None, attenuation_db=0.0, dither=0, pdf=0, pdf_amplitude=None, profile="high",
                 threads=1, twopass=False, normalize=False, format=None, flac_level=None, phase="linear")


def _convert_task(source, destination, fmt, options, manifest):
    """One source of a collection, where an executor runs it (a thread, a
    process, a worker of a cluster): its folders made, converted into its
    destination (which it replaces atomically, so that a task run twice
    gives the same file), the outcome as a Report.  A file that fails does
    not raise."""
    o = dict(_DEFAULTS, **options)
    o["format"] = fmt
    args = _fileargs(*(o[k] for k in _FILE_OPTIONS))
    names = dict(source=_os.fsdecode(source), destination=_os.fsdecode(destination))
    try:
        parent = _os.path.dirname(destination)
        if parent:
            _os.makedirs(parent, exist_ok=True)
        d = _varlo.convert(source, destination, *args[:10], None, *args[10:], manifest=bool(manifest))
    except (Error, ValueError, OSError) as e:
        message = str(e) if not isinstance(e, OSError) else "cannot make the folder (%s)" % e
        line = _varlo.manifest_line(source, destination, *args[:10], args[10], args[11], "failed", message, args[12]) \
            if manifest else None
        return _notconverted("failed", message, manifest=line, **names)
    return _report(d, **names)


def _notconverted(status, message, **more):
    empty = {f.name: None for f in _dataclasses.fields(Report) if f.default is _dataclasses.MISSING}
    empty["warnings"] = ()
    return Report(**dict(empty, status=status, message=message, **more))


def convert_many(sources, output_dir, *, jobs=None, executor=None, overwrite=False, skip_existing=False,
                 manifest=None, **options):
    """Converts a collection as the command line's --output-dir does: each
    of sources is a file, which goes to output_dir/its name, or a folder,
    whose tree of audio files (told by their first bytes; hidden files and
    folders left out, links to folders not followed) is mirrored under
    output_dir.  Each destination has its source's format (WAV stays WAV,
    FLAC stays FLAC) unless format= names one, with the extension to match,
    and the bytes a single convert() with the same options writes.

    Every destination is known before anything is converted: two sources
    that would write one destination, a destination that is a source, an
    output_dir inside a source folder and an option that some destination
    cannot take (bits="32f" with FLAC destinations) raise ValueError, and
    nothing is written.  A destination that exists is a failure for its
    source unless overwrite (replaced, atomically) or skip_existing (left
    as it is: a collection interrupted is resumed by the same call with
    skip_existing=True); this is decided here, once, before any task runs.

    jobs        files converted at once by threads of this process (None:
                the usable cores)
    executor    any concurrent.futures.Executor to run the files on
                instead: a ProcessPoolExecutor, or a Dask cluster's
                distributed.Client(...).get_executor() for a collection on
                storage its workers share.  Not with jobs.
    manifest    a path: a JSON line per source is appended to it as each
                ends, the command line's --manifest lines (formats, options,
                peaks and true peaks, MD5s of source and destination audio)
    options     those of convert() but tmpfile (each two-pass file keeps
                its first pass in an anonymous temporary file of its own);
                threads is each file's (default 1)

    Returns a Report per planned source, in the order planned; a file that
    fails does not raise: its Report says status "failed" and why.
    Ctrl-C while the collection runs on its own threads starts no new file;
    the files in flight finish (each written whole, or not at all), then
    KeyboardInterrupt is raised.  Each
    task replaces its destination atomically, so a task run twice (a lost
    worker, a retry) leaves the same bytes.

        >>> import varlo
        >>> rs = varlo.convert_many(["masters"], "cd", rate=44100, bits=16, dither=4)  # doctest: +SKIP
        >>> [r.status for r in rs]                                                     # doctest: +SKIP
        ['converted', 'converted']
    """
    if jobs is not None and executor is not None:
        raise ValueError("give jobs or executor, not both")
    if overwrite and skip_existing:
        raise ValueError("overwrite and skip_existing exclude each other")
    unknown = sorted(set(options) - set(_FILE_OPTIONS))
    if "tmpfile" in unknown:
        raise ValueError("tmpfile is for one file: each two-pass file of a collection keeps its first pass in "
                         "an anonymous temporary file of its own")
    if unknown:
        raise TypeError("convert_many() got an unexpected keyword argument %r" % unknown[0])
    if jobs is not None:
        jobs = _ranged("jobs", jobs, 1, 1024)
    if isinstance(sources, (str, bytes, _os.PathLike)):
        sources = [sources]
    names = [_path("source", s) for s in sources]
    out = _path("output_dir", output_dir)
    o = dict(_DEFAULTS, **options)
    args = _fileargs(*(o[k] for k in _FILE_OPTIONS))
    existing = 1 if overwrite else 2 if skip_existing else 0
    items, _notaudio = _varlo.batch_plan(names, out, args[1], args[10], args[11], args[0], existing)
    log = None if manifest is None else open(manifest, "a", encoding="utf-8", errors="surrogateescape")
    own = None
    try:
        if executor is None:
            import concurrent.futures
            own = executor = concurrent.futures.ThreadPoolExecutor(max_workers=jobs or _usable_cores())
        reports = [None] * len(items)
        pending = {}
        for i, (src, dst, fmt, action, message) in enumerate(items):
            if action == _CONVERT:
                pending[executor.submit(_convert_task, src, dst, fmt, options, log is not None)] = i
                continue
            status = "skipped" if action == _SKIP else "failed"
            line = None
            if log is not None:
                line = _varlo.manifest_line(src, dst, *args[:10], args[10], args[11], status, message, args[12])
            reports[i] = _notconverted(status, message, manifest=line, source=_os.fsdecode(src),
                                       destination=None if dst is None else _os.fsdecode(dst))
            if log is not None:
                log.write(line + "\n")
                log.flush()
        import concurrent.futures
        for future in concurrent.futures.as_completed(pending):
            r = future.result()
            reports[pending[future]] = r
            if log is not None and r.manifest is not None:
                log.write(r.manifest + "\n")
                log.flush()
        return reports
    finally:
        if own is not None:
            own.shutdown(wait=True, cancel_futures=True)
        if log is not None:
            log.close()


def _usable_cores():
    try:
        return len(_os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):
        return _os.cpu_count() or 1


def info(path):
    """What the WAV, RF64 or FLAC file at path holds ("-": standard input,
    read up to its first sample), as an Info.  Opens nothing for writing.

        >>> import varlo
        >>> i = varlo.info("in.wav")          # doctest: +SKIP
        >>> i.rate, i.channels, i.bits, i.frames  # doctest: +SKIP
        (48000, 2, 24, 144000)
    """
    d = _varlo.info(_path("path", path))
    # The frames to convert, as --info counts them: those the file holds,
    # else those its header gives.
    frames, present = d["frames"], d["frames_present"]
    length = present if present is not None else frames
    d["duration"] = None if length is None or not d["rate"] else length / d["rate"]
    d["md5"] = None if d["md5"] is None else d["md5"].hex()
    d["tags"] = tuple(d["tags"])
    d["chunks"] = tuple(Chunk(name.rstrip(" ") or name, n, c) for name, n, c in d["chunks"])
    d["pictures"] = tuple(Picture(*p) for p in d["pictures"])
    d["cues"] = tuple(d["cues"])
    warnings = [w.strip() for w in d["warnings"]]
    if (frames is not None and present is not None and present < frames
            and not any("ends early" in w for w in warnings)):
        warnings.insert(0, "ends early: the header gives %d frames, %d are present" % (frames, present))
    d["warnings"] = tuple(warnings)
    return Info(**d)
