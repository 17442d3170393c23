"""Shared helpers of the Python tests: WAV files written and read with
Python's own wave module (and a float header written here), the command
line run on them, and test signals."""
import os
import struct
import subprocess
import wave
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
VARLO = os.environ.get("VARLO_BIN") or str(ROOT / "build" / "varlo")


def signal(frames, channels, seed=1, level=0.5):
    """Float test frames: a few tones per channel and some noise, at about
    level of full scale."""
    rng = np.random.default_rng(seed)
    t = np.arange(frames)[:, None]
    f = rng.uniform(0.002, 0.45, size=(3, channels))
    x = sum(np.sin(2 * np.pi * f[k] * t + k) for k in range(3)) / 3
    x = x + 0.05 * rng.standard_normal((frames, channels))
    return (level * x).astype(np.float64)


def words(x, bits):
    """Float frames as integer words of the given length."""
    fs = 2 ** (bits - 1) - 1
    return np.clip(np.round(x * fs), -fs - 1, fs).astype(np.int32)


def writepcm(path, rate, w, bits):
    """Integer PCM with Python's wave module; w: (frames, channels) words."""
    w = np.asarray(w, dtype="<i4")
    if bits == 16:
        data = w.astype("<i2").tobytes()
    elif bits == 24:
        data = w.view(np.uint8).reshape(-1, 4)[:, :3].tobytes()
    else:
        raise ValueError(bits)
    with wave.open(str(path), "wb") as f:
        f.setnchannels(w.shape[1])
        f.setsampwidth(bits // 8)
        f.setframerate(rate)
        f.writeframes(data)


def writefloat(path, rate, x):
    """IEEE float WAV (format tag 3, 32-bit)."""
    x = np.asarray(x, dtype="<f4")
    nch = x.shape[1]
    data = x.tobytes()
    fmt = struct.pack("<HHIIHH", 3, nch, rate, rate * nch * 4, nch * 4, 32)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def readpcm(path):
    """(rate, words (frames, channels) as int32, bits) of an integer PCM file."""
    with wave.open(str(path), "rb") as f:
        nch, width, rate = f.getnchannels(), f.getsampwidth(), f.getframerate()
        data = f.readframes(f.getnframes())
    if width == 1:
        w = np.frombuffer(data, np.uint8).astype(np.int32) - 128
    elif width == 2:
        w = np.frombuffer(data, "<i2").astype(np.int32)
    elif width == 3:
        b = np.frombuffer(data, np.uint8).reshape(-1, 3).astype(np.int32)
        w = b[:, 0] | b[:, 1] << 8 | b[:, 2] << 16
        w = (w ^ 0x800000) - 0x800000
    else:
        raise ValueError(width)
    return rate, w.reshape(-1, nch), width * 8


def datachunk(path):
    """The bytes of a WAV file's data chunk."""
    raw = Path(path).read_bytes()
    at = 12
    while at + 8 <= len(raw):
        tag, size = raw[at:at + 4], struct.unpack("<I", raw[at + 4:at + 8])[0]
        if tag == b"data":
            return raw[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    raise ValueError("no data chunk in %s" % path)


def pcmbytes(w, bits):
    """Integer words as a WAV file's data: little-endian, bits wide (8 bits
    unsigned)."""
    w = np.asarray(w, dtype="<i4")
    if bits == 8:
        return (w + 128).astype(np.uint8).tobytes()
    if bits == 16:
        return w.astype("<i2").tobytes()
    if bits == 24:
        return w.view(np.uint8).reshape(-1, 4)[:, :3].tobytes()
    raise ValueError(bits)


def run(*args):
    """The command line, quietly; its standard error on failure."""
    p = subprocess.run([VARLO, "--quiet", *map(str, args)], capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    return p


@pytest.fixture
def cli():
    if not os.access(VARLO, os.X_OK):
        pytest.fail("the command line is not built: " + VARLO)
    return run
