#!/usr/bin/python3
"""Writes the WAV fixtures of tests/fixtures: short files made by other
programs (sox, ffmpeg, libsndfile's sndfile-convert, Python's wave module and
scipy.io.wavfile) and a few built here byte by byte for the layouts those
programs do not write.

    tools/makefixtures.py [DIR]        (default: tests/fixtures)

Needs sox, ffmpeg, sndfile-programs, python3-numpy and python3-scipy.  Each
file lasts a fraction of a second.  The files are committed; this script is
how they were made, and how to make them again.
"""
import os
import struct
import subprocess
import sys
import tempfile
import wave

import numpy as np
import scipy.io.wavfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "tests", "fixtures")
SECONDS = 0.05


def run(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def path(name):
    return os.path.join(OUT, name)


def signal(rate, nch, seconds=SECONDS):
    """Two tones per channel and a little noise, peak about -3 dBFS."""
    t = np.arange(int(rate * seconds)) / rate
    rng = np.random.default_rng(rate + nch)
    chans = [0.45 * np.sin(2 * np.pi * (440 + 110 * c) * t) + 0.2 * np.sin(2 * np.pi * 5000 * t + c)
             + 0.01 * rng.standard_normal(t.size) for c in range(nch)]
    return np.stack(chans, axis=1)


def chunk(cid, body):
    pad = b"\0" if len(body) & 1 else b""
    return cid + struct.pack("<I", len(body)) + body + pad


def fmt16(tag, nch, rate, bits):
    align = nch * bits // 8
    return struct.pack("<HHIIHH", tag, nch, rate, rate * align, align, bits)


def riff(chunks):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def pcm16(x):
    return np.round(x * 32767).astype("<i2").tobytes()


def info(tags):
    body = b"INFO"
    for key, text in tags:
        body += chunk(key, text.encode() + b"\0")
    return chunk(b"LIST", body)


def bext(description, originator, timeref, history):
    body = description.encode().ljust(256, b"\0") + originator.encode().ljust(32, b"\0")
    body += b"REF-0001".ljust(32, b"\0") + b"2026-12-01" + b"10:20:30"
    body += struct.pack("<QH", timeref, 1) + b"\0" * 64 + b"\0" * 10 + b"\0" * 180
    return chunk(b"bext", body + history.encode())


def cue(points):
    body = struct.pack("<I", len(points))
    for ident, pos in points:
        body += struct.pack("<II4sIII", ident, pos, b"data", 0, 0, pos)
    return chunk(b"cue ", body)


def adtl(labels, ltxt):
    body = b"adtl"
    for ident, text in labels:
        body += chunk(b"labl", struct.pack("<I", ident) + text.encode() + b"\0")
    for ident, length in ltxt:
        body += chunk(b"ltxt", struct.pack("<II4sHHHH", ident, length, b"rgn ", 0, 0, 0, 0))
    return chunk(b"LIST", body)


def handmade():
    rate, nch = 44100, 2
    data = pcm16(signal(rate, nch))
    fmt = chunk(b"fmt ", fmt16(1, nch, rate, 16))
    files = {
        # Broadcast-WAV layout: JUNK (room for ds64) and bext before fmt.
        "hand-junk-before-fmt.wav": riff([chunk(b"JUNK", b"\0" * 28),
                                          bext("Junk first", "varlo fixtures", 0, ""), fmt,
                                          chunk(b"data", data)]),
        # Odd-sized chunks, each followed by its pad byte, before the data.
        "hand-odd-chunks.wav": riff([fmt, chunk(b"abcd", b"odd"), info([(b"INAM", "Odd")]),
                                     chunk(b"xyz ", b"12345"), chunk(b"data", data)]),
        # Metadata after the samples: cue points, their labels, INFO tags.
        "hand-cue-list-after-data.wav": riff([fmt, chunk(b"data", data),
                                              cue([(1, 0), (2, 1000), (3, 2100)]),
                                              adtl([(1, "start"), (2, "middle"), (3, "end")], [(2, 500)]),
                                              info([(b"INAM", "Cue test"), (b"IART", "Fixture Artist"),
                                                    (b"ICMT", "cue and LIST after data")])]),
        # bext, INFO and cue before the data, as recorders write them.
        "hand-bext-cue.wav": riff([fmt, bext("A take", "Recorder X", 44100 * 3600, "A=PCM,F=44100,W=16,M=stereo,T=rec\r\n"),
                                   info([(b"INAM", "Take 1"), (b"ICRD", "2026-12-01"), (b"ISFT", "recorder")]),
                                   cue([(1, 441)]), adtl([(1, "marker")], []), chunk(b"data", data)]),
    }
    # 20 valid bits in a 24-bit container, extensible format.
    x = np.round(signal(rate, nch) * (2 ** 19 - 1)).astype(np.int64) * 16
    words = b"".join(struct.pack("<i", int(v))[:3] for v in x.reshape(-1))
    ext = struct.pack("<HHIIHHHHI", 0xFFFE, nch, rate, rate * nch * 3, nch * 3, 24, 22, 20, 3)
    ext += struct.pack("<H", 1) + bytes([0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00,
                                         0x38, 0x9B, 0x71])
    files["hand-ext-20in24.wav"] = riff([chunk(b"fmt ", ext), chunk(b"data", words)])
    # The data ends 3 bytes into a 16-bit stereo frame: the header claims
    # more than the file holds.
    cut = riff([fmt, chunk(b"data", data)])
    files["hand-truncated-frame.wav"] = cut[:44 + 400 * 4 + 3]
    # A stream's header: the data length is all ones.
    stream = bytearray(riff([fmt, chunk(b"data", data)]))
    stream[40:44] = b"\xff\xff\xff\xff"
    files["hand-unknown-length.wav"] = bytes(stream)
    for name, b in files.items():
        with open(path(name), "wb") as f:
            f.write(b)


def main():
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        # A 24-bit stereo source for the tools that convert files.
        src = os.path.join(tmp, "src.wav")
        scipy.io.wavfile.write(src, 48000, (signal(48000, 2) * (2 ** 31 - 1)).astype(np.int32))
        src6 = os.path.join(tmp, "src6.wav")
        scipy.io.wavfile.write(src6, 48000, (signal(48000, 6) * (2 ** 31 - 1)).astype(np.int32))

        # sox: 16-bit stereo is plain PCM; 24 bits or more than two channels
        # are written in the extensible format unless -t wavpcm is given.
        run("sox", src, "-b", "16", path("sox-s16-stereo.wav"))
        run("sox", src, "-b", "24", path("sox-s24-stereo.wav"))
        run("sox", src6, "-b", "16", path("sox-s16-6ch.wav"))
        run("sox", src6, "-b", "24", path("sox-s24-6ch.wav"))
        run("sox", src, "-b", "24", "-t", "wavpcm", path("sox-wavpcm-s24.wav"))
        run("sox", src, "-b", "8", "-r", "22050", path("sox-u8-22050.wav"))

        ff = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", src]
        for codec in ("pcm_s16le", "pcm_s24le", "pcm_s32le", "pcm_f32le", "pcm_f64le"):
            run(*ff, "-c:a", codec, path("ffmpeg-%s.wav" % codec.split("_")[1][:-2]))
        run(*ff, "-c:a", "pcm_s24le", "-rf64", "always", path("ffmpeg-rf64.wav"))
        run(*ff, "-c:a", "pcm_s16le", "-write_bext", "1", "-metadata", "title=Fixture Title",
            "-metadata", "artist=Fixture Artist", "-metadata", "comment=bext from ffmpeg",
            "-metadata", "date=2026", "-metadata", "time_reference=96000",
            "-metadata", "coding_history=A=PCM,F=48000,W=16,M=stereo,T=ffmpeg",
            "-metadata", "description=A described take", "-metadata", "originator=Fixture Maker",
            path("ffmpeg-bext.wav"))

        for enc in ("pcm16", "pcm24", "float32", "float64"):
            run("sndfile-convert", "-" + enc, src, path("sndfile-%s.wav" % enc))

    # Python's wave module (integer PCM only) and scipy.io.wavfile.
    for width, name in ((2, "python-wave-s16.wav"), (3, "python-wave-s24.wav")):
        x = np.round(signal(32000, 2) * (2 ** (8 * width - 1) - 1)).astype(np.int64).reshape(-1)
        with wave.open(path(name), "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(width)
            w.setframerate(32000)
            w.writeframes(b"".join(struct.pack("<i", int(v))[:width] for v in x))
    s = signal(44100, 1)
    scipy.io.wavfile.write(path("scipy-int16-mono.wav"), 44100, np.round(s * 32767).astype(np.int16))
    scipy.io.wavfile.write(path("scipy-int32.wav"), 44100, np.round(signal(44100, 2) * (2 ** 31 - 1)).astype(np.int32))
    scipy.io.wavfile.write(path("scipy-float32.wav"), 44100, signal(44100, 2).astype(np.float32))

    handmade()


if __name__ == "__main__":
    main()
