#!/usr/bin/python3
"""Writes sources whose metadata is large or numerous, for measuring what
reading and carrying it costs in time and memory (/usr/bin/time -v).  The
files are made on the spot from a short FLAC stream or WAV file; none is
committed.

    tools/bigmeta.py KIND COUNT OUT

KIND is one of
  riff-list     a FLAC stream with COUNT foreign-metadata blocks, each a
                LIST/INFO chunk with one title field
  info-fields   a FLAC stream with one foreign LIST/INFO chunk of COUNT
                title fields (as many as fit 16 MiB)
  comments      a FLAC stream with COUNT distinct Vorbis comments
  pictures      a FLAC stream with COUNT pictures of 16 MiB each
  riff-cue      a FLAC stream with COUNT foreign-metadata blocks of one
                empty cue chunk each
  empty-chunks  a WAV file with COUNT empty "cue " chunks before its data
Needs the flac tool for the FLAC kinds.
"""
import os
import struct
import subprocess
import sys
import tempfile

FRAMES = 4410


def wavbytes(chunks=b"", frames=FRAMES):
    fmt = struct.pack("<HHIIHH", 1, 2, 44100, 44100 * 4, 4, 16)
    data = bytes(frames * 4)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + chunks + b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def block(kind, body, last=False):
    assert len(body) < 1 << 24
    return bytes([(0x80 if last else 0) | kind]) + len(body).to_bytes(3, "big") + body


def flacwith(blocks, out, comments=True):
    """A short FLAC stream of silence whose STREAMINFO is followed by blocks
    (raw metadata blocks, the last flag clear), then the flac tool's comment
    block (unless not comments) and its own padding."""
    with tempfile.TemporaryDirectory() as d:
        wav, fl = os.path.join(d, "a.wav"), os.path.join(d, "a.flac")
        with open(wav, "wb") as f:
            f.write(wavbytes())
        subprocess.run(["flac", "-s", "--no-seektable", "--padding=16", "-o", fl, wav], check=True)
        if not comments:
            subprocess.run(["metaflac", "--remove", "--block-type=VORBIS_COMMENT", "--dont-use-padding", fl],
                           check=True)
        b = open(fl, "rb").read()
    # STREAMINFO, not the last block: the padding follows it.
    assert b[:4] == b"fLaC" and b[4] == 0
    at = 8 + int.from_bytes(b[5:8], "big")
    with open(out, "wb") as f:
        f.write(b[:at])
        for x in blocks:
            f.write(x)
        f.write(b[at:])


def chunk(cid, body):
    return cid + struct.pack("<I", len(body)) + body + b"\0" * (len(body) & 1)


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    kind, count, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if kind == "riff-list":
        one = block(2, b"riff" + chunk(b"LIST", b"INFO" + chunk(b"INAM", b"t\0")))
        flacwith((one for _ in range(count)), out)
    elif kind == "info-fields":
        fields = b"".join(chunk(b"INAM", b"%d\0" % i) for i in range(count))
        body = chunk(b"LIST", b"INFO" + fields)
        flacwith([block(2, b"riff" + body)], out)
    elif kind == "comments":
        vendor = b"bigmeta"
        entries = [b"KEY%d=value" % i for i in range(count)]
        body = struct.pack("<I", len(vendor)) + vendor + struct.pack("<I", count)
        body += b"".join(struct.pack("<I", len(e)) + e for e in entries)
        flacwith([block(4, body)], out)
    elif kind == "pictures":
        mime, desc = b"image/png", b""
        head = struct.pack(">II", 3, len(mime)) + mime + struct.pack(">I", len(desc)) + desc
        head += struct.pack(">IIII", 1, 1, 24, 0)
        # the largest block the FLAC encoder writes
        room = (1 << 24) - 4 - len(head) - 4
        pic = block(6, head + struct.pack(">I", room) + bytes(room))
        flacwith((pic for _ in range(count)), out)
    elif kind == "riff-cue":
        one = block(2, b"riff" + chunk(b"cue ", struct.pack("<I", 0)))
        flacwith((one for _ in range(count)), out)
    elif kind == "empty-chunks":
        with open(out, "wb") as f:
            f.write(wavbytes(b"cue \0\0\0\0" * count))
    else:
        raise SystemExit("unknown kind " + kind)


if __name__ == "__main__":
    main()
