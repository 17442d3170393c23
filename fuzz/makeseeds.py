#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: small WAV files of every kind
the reader meets (and some it refuses), FLAC streams of the kinds the flac
tool writes (when it is installed), and for the conversion target the WAV
files and every FLAC seed behind option bytes that pick rates, word
lengths, dither, modes and a FLAC destination.  Run from the repository
root: python3 fuzz/makeseeds.py"""
import glob
import os
import shutil
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def chunk(cid, body):
    pad = b"\0" if len(body) % 2 else b""
    return cid + struct.pack("<I", len(body)) + body + pad


def fmt(nch, rate, bits, tag=1, extra=b""):
    bps = bits // 8
    return struct.pack("<HHIIHH", tag, nch, rate, rate * nch * bps, nch * bps, bits) + extra


def wav(nch, rate, bits, frames, chunks_before=b"", tag=1, extra=b"", datalen=None):
    bps = bits // 8
    data = bytes((i * 37 + 11) % 256 for i in range(frames * nch * bps))
    body = b"WAVE" + chunk(b"fmt ", fmt(nch, rate, bits, tag, extra)) + chunks_before
    dlen = len(data) if datalen is None else datalen
    body += b"data" + struct.pack("<I", dlen) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def headers():
    yield "pcm16-mono", wav(1, 44100, 16, 8)
    yield "pcm8-stereo", wav(2, 22050, 8, 8)
    yield "pcm24-stereo", wav(2, 96000, 24, 6)
    yield "pcm32-mono", wav(1, 48000, 32, 6)
    yield "list-before-data", wav(2, 44100, 16, 4, chunk(b"LIST", b"INFOISFT\x05\0\0\0varlo\0"))
    yield "fact-odd", wav(1, 32000, 16, 4, chunk(b"fact", b"\1\2\3"))
    yield "fmt18", wav(1, 44100, 16, 4, extra=b"\0\0")
    yield "fmt40", wav(2, 48000, 24, 4, extra=b"\x16\0" + bytes(22))
    yield "float", wav(1, 44100, 32, 4, tag=3)
    yield "extensible", wav(2, 48000, 24, 2, tag=0xFFFE, extra=b"\x16\0" + bytes(22))
    yield "streamed", wav(1, 44100, 16, 8, datalen=0xFFFFFFFF)
    yield "rifx", b"RIFX" + wav(1, 44100, 16, 2)[4:]
    yield "truncated", wav(1, 44100, 16, 2)[:30]
    yield "nodata", wav(1, 44100, 16, 2)[:36]
    yield "zero-channels", wav(0, 44100, 16, 0)
    yield "six-channels", wav(6, 48000, 16, 3)


GUIDTAIL = bytes([0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71])


def riff(magic, chunks):
    body = b"WAVE" + b"".join(chunks)
    return magic + struct.pack("<I", len(body)) + body


def samples(n):
    return bytes((i * 53 + 7) % 256 for i in range(n))


def layouts():
    """Files other programs write: chunks in any order, extensible and float
    formats, RF64, metadata before and after the samples."""
    ext = lambda sub, bits, valid: struct.pack("<HHI", 22, valid, 3) + struct.pack("<H", sub) + GUIDTAIL
    yield "ext-pcm24", wav(2, 48000, 24, 4, tag=0xFFFE, extra=ext(1, 24, 20))
    yield "ext-float", wav(1, 44100, 32, 4, tag=0xFFFE, extra=ext(3, 32, 32))
    yield "float64", wav(2, 44100, 64, 3, tag=3)
    data = samples(24)
    f16 = chunk(b"fmt ", fmt(2, 44100, 16))
    ds64 = chunk(b"ds64", struct.pack("<QQQI", 0, len(data), 6, 0))
    yield "rf64", riff(b"RF64", [ds64, f16, b"data\xff\xff\xff\xff" + data])
    yield "bw64", riff(b"BW64", [ds64, f16, b"data\xff\xff\xff\xff" + data])
    yield "junk-first", riff(b"RIFF", [chunk(b"JUNK", bytes(28)), chunk(b"bext", bytes(602) + b"A=PCM\r\n"), f16,
                                       chunk(b"data", data)])
    cue = chunk(b"cue ", struct.pack("<I", 1) + struct.pack("<II4sIII", 1, 4, b"data", 0, 0, 4))
    adtl = chunk(b"LIST", b"adtl" + chunk(b"labl", b"\1\0\0\0a\0") +
                 chunk(b"ltxt", struct.pack("<II4sHHHH", 1, 3, b"rgn ", 0, 0, 0, 0)))
    yield "meta-after-data", riff(b"RIFF", [f16, chunk(b"data", data), cue, adtl,
                                            chunk(b"LIST", b"INFOINAM\3\0\0\0ab\0\0")])
    yield "odd-pad", riff(b"RIFF", [f16, chunk(b"abc ", b"xyz"), chunk(b"data", data[:22] + b"\1")])


def flacs():
    """FLAC streams the flac tool writes from small WAV files: a word length
    that is not a whole byte, a stream whose length is not known (written to
    a pipe: no length, no signature), and one cut short in a frame."""
    if not shutil.which("flac"):
        print("skipping the FLAC seeds: flac is not installed (apt-get install flac)")
        return
    sub = struct.pack("<HHI", 22, 20, 3) + struct.pack("<H", 1) + GUIDTAIL
    twenty = bytes(b for i in range(2 * 300) for b in struct.pack("<i", ((i * 7919) % 1000000 - 500000) << 4)[:3])
    sources = {
        "twenty": riff(b"RIFF", [chunk(b"fmt ", fmt(2, 22050, 24, 0xFFFE, sub)), chunk(b"data", twenty)]),
        "unknown-length": wav(2, 96000, 24, 200),
    }
    with tempfile.TemporaryDirectory() as td:
        # Written to a file: its signature and length are written back.
        with open(os.path.join(td, "in.wav"), "wb") as f:
            f.write(sources["twenty"])
        subprocess.run(["flac", "-s", "--no-padding", "-o", os.path.join(td, "out.flac"), os.path.join(td, "in.wav")],
                       check=True)
        with open(os.path.join(td, "out.flac"), "rb") as f:
            yield "twenty.flac", f.read()
    # Raw samples from a pipe to a pipe: the encoder learns their number only
    # at their end, too late for a stream it cannot seek back in.
    raw = sources["unknown-length"][44:]
    yield "unknown-length.flac", subprocess.run(
        ["flac", "-s", "--no-padding", "--force-raw-format", "--endian=little", "--sign=signed", "--channels=2",
         "--bps=24", "--sample-rate=96000", "-c", "-"], input=raw, capture_output=True, check=True).stdout
    with open(os.path.join(HERE, "corpus", "flac", "mono16.flac"), "rb") as f:
        mono = f.read()
    yield "cut.flac", mono[:len(mono) - 90]


def options():
    # (rate byte, bits/att byte, dither/pdf byte, flags byte)
    yield "up-16", bytes([6, 0, 0, 0, 0, 0x01, 0x05, 0x02])
    yield "down-24-dither", bytes([3, 0, 0, 0, 0, 0x02, 0x33, 0x02])
    yield "same-8-shaped", bytes([10, 0, 0, 0, 0, 0x00, 0x04, 0x00])
    yield "twopass-up", bytes([9, 0, 0, 0, 0, 0x09, 0x21, 0x03])
    yield "normalize-rate", bytes([12, 0x80, 0xBB, 0, 0, 0x03, 0x12, 0x07])
    yield "huge-rate", bytes([12, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x05, 0x02])
    # A FLAC destination: a file at level 5, a stream at level 0 from four
    # threads with dither, and the high profile at level 8.
    yield "flac-up", bytes([6, 0, 0, 0, 0, 0x81, 0x05, 0x22])
    yield "flac-stream-down-threads", bytes([4, 0, 0, 0, 0, 0x00, 0x13, 0xE2])
    yield "flac-high-same", bytes([10, 0, 0, 0, 0, 0xC3, 0x05, 0x30])


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    files = list(headers())
    more = list(layouts())
    for name, data in files + more:
        write("header", name, data)
    for name, data in flacs():
        write("flac", name, data)
    flacseeds = []
    for path in sorted(glob.glob(os.path.join(HERE, "corpus", "flac", "*.flac"))):
        with open(path, "rb") as f:
            flacseeds.append((os.path.basename(path), f.read()))
    for oname, opts in options():
        for name, data in files[:6] + files[-1:] + more + flacseeds:
            write("convert", oname + "--" + name, opts + data)


if __name__ == "__main__":
    main()
