"""The module as a whole: what it exports, its type stubs against help(),
one Stream shared by threads, and Ctrl-C in the middle of a conversion."""
import ast
import dataclasses
import inspect
import os
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time
import warnings
from pathlib import Path

import numpy as np
import pytest

import varlo

PACKAGE = Path(varlo.__file__).parent


def test_the_compiled_module_exports_its_init_function_alone():
    p = subprocess.run(["nm", "-D", "--defined-only", varlo._varlo.__file__], capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    assert [line.split()[-1] for line in p.stdout.splitlines()] == ["PyInit__varlo"]


def stub():
    """The stub's functions and classes by name."""
    tree = ast.parse((PACKAGE / "__init__.pyi").read_text())
    return {n.name: n for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}


def stubsignature(f):
    """(name, kind, default) of each parameter of a stub's function."""
    a = f.args
    out = []
    plain = a.posonlyargs + a.args
    defaults = [None] * (len(plain) - len(a.defaults)) + a.defaults
    for arg, d in zip(plain, defaults):
        out.append((arg.arg, "positional", None if d is None else ast.literal_eval(d)))
    for arg, d in zip(a.kwonlyargs, a.kw_defaults):
        out.append((arg.arg, "keyword", None if d is None else ast.literal_eval(d)))
    return out


def runtimesignature(f):
    kinds = {inspect.Parameter.POSITIONAL_OR_KEYWORD: "positional", inspect.Parameter.KEYWORD_ONLY: "keyword"}
    return [(p.name, kinds[p.kind], None if p.default is inspect.Parameter.empty else p.default)
            for p in inspect.signature(f).parameters.values()]


def test_the_stub_and_help_agree():
    s = stub()
    assert set(varlo.__all__) - {"__version__"} <= set(s)
    for name in ["resample", "convert", "info"]:
        assert stubsignature(s[name]) == runtimesignature(getattr(varlo, name)), name
    methods = {n.name: n for n in s["Stream"].body if isinstance(n, ast.FunctionDef)}
    for name in ["__init__", "process", "output_length"]:
        assert stubsignature(methods[name]) == runtimesignature(getattr(varlo.Stream, name)), name
    properties = {n for n, v in vars(varlo.Stream).items() if isinstance(v, property)}
    assert properties == set(methods) - {"__init__", "process", "output_length"}
    # The records' fields, in order.
    for cls in [varlo.Report, varlo.Info, varlo.Chunk, varlo.Picture]:
        fields = [n.target.id for n in s[cls.__name__].body if isinstance(n, ast.AnnAssign)]
        runtime = [f.name for f in dataclasses.fields(cls)] if dataclasses.is_dataclass(cls) else list(cls._fields)
        assert fields == runtime, cls.__name__
    assert (PACKAGE / "py.typed").exists()


@pytest.mark.parametrize("source", ["__init__.pyi", "__init__.py"])
def test_the_records_fields_hide_no_type(source):
    # A field named like a type (Info.float) makes that name the field in
    # the annotations after it, which type checkers refuse; a NamedTuple's
    # field named like a tuple method (count) clashes with it.
    tree = ast.parse((PACKAGE / source).read_text())
    for cls in (n for n in tree.body if isinstance(n, ast.ClassDef)):
        fields = []
        for n in (n for n in cls.body if isinstance(n, ast.AnnAssign)):
            names = {x.id for x in ast.walk(n.annotation) if isinstance(x, ast.Name)}
            assert not names & set(fields), (cls.name, n.target.id, names & set(fields))
            fields.append(n.target.id)
        if any("NamedTuple" in ast.unparse(b) for b in cls.bases):
            assert not set(fields) & set(dir(tuple)), (cls.name, set(fields) & set(dir(tuple)))


@pytest.mark.parametrize("rates,dtype", [((44100, 48000), np.float32), ((48000, 48000), np.int16)])
def test_one_stream_shared_by_eight_threads(rates, dtype):
    # 8 threads x 300 calls on one Stream: every call runs whole, one after
    # another, so the stream as a whole is some serial order of the pieces.
    s = varlo.Stream(*rates, 2, dtype)
    rng = np.random.default_rng(5)
    pieces = [[(rng.integers(-20000, 20000, size=(int(rng.integers(0, 600)), 2))).astype(dtype)
               for _ in range(300)] for _ in range(8)]
    if dtype == np.float32:
        pieces = [[p / 40000 for p in thread] for thread in pieces]
    results = [[] for _ in range(8)]
    start = threading.Barrier(8)
    errors = []

    def work(k):
        try:
            start.wait()
            for p in pieces[k]:
                results[k].append(s.process(p))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "a thread hangs"
    assert errors == []
    end = s.process(np.zeros((0, 2), dtype), last=True)
    total = sum(len(p) for thread in pieces for p in thread)
    assert sum(len(y) for r in results for y in r) + len(end) == s.output_length(total)
    if rates[0] == rates[1]:
        # Equal rates hand out each call's own frames, unchanged.
        for k in range(8):
            for p, y in zip(pieces[k], results[k]):
                np.testing.assert_array_equal(y, p)


CHILD = textwrap.dedent("""
    import signal, sys, time
    import numpy as np, varlo
    # What help(varlo) advises for SIGTERM, whose default action would end
    # the process with the temporary file left behind.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    what = sys.argv[1]
    if what == "convert":
        job = lambda: varlo.convert(sys.argv[2], sys.argv[3], rate=44101, dither=3)
    else:
        x = np.zeros((96000 * 300, 8), np.int16)  # ten seconds of work and more
        if what == "resample":
            job = lambda: varlo.resample(x, 96000, 44101, dither=3)
        else:
            s = varlo.Stream(96000, 44101, 8, np.int16, dither=3)
            job = lambda: s.process(x)
    print("ready", flush=True)
    try:
        job()
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        if what == "stream":
            for last in (False, True):
                try:
                    s.process(x[:10], last=last)
                except varlo.Error as e:
                    print("then:", e, flush=True)
        sys.exit(3)
    print("finished")
""")


@pytest.mark.parametrize("what,signum", [("convert", signal.SIGINT), ("convert", signal.SIGTERM),
                                       ("resample", signal.SIGINT), ("stream", signal.SIGINT)])
def test_ctrl_c_or_a_sigterm_that_raises_stops_a_conversion(tmp_path, what, signum):
    src, dst = tmp_path / "src.wav", tmp_path / "dst.wav"
    if what == "convert":
        # Five minutes of 8-channel 96 kHz silence, as a sparse file.
        data = 96000 * 300 * 8 * 2
        fmt = struct.pack("<HHIIHH", 1, 8, 96000, 96000 * 16, 16, 16)
        with open(src, "wb") as f:
            f.write(b"RIFF" + struct.pack("<I", 4 + 8 + 16 + 8 + data) + b"WAVE")
            f.write(b"fmt " + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", data))
            f.truncate(44 + data)
    p = subprocess.Popen([sys.executable, "-c", CHILD, what, str(src), str(dst)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline() == "ready\n"
        time.sleep(0.5)
        sent = time.monotonic()
        p.send_signal(signum)
        out, err = p.communicate(timeout=60)
        took = time.monotonic() - sent
    finally:
        p.kill()
        p.wait()
    assert p.returncode == 3, (out, err)
    assert out.startswith("interrupted\n")
    # Far sooner than the ten seconds the whole conversion takes (the bound
    # is loose for a loaded machine; a few hundredths is usual).
    assert took < 3, took
    if what == "stream":
        assert out.count("then: the stream was interrupted while it converted") == 2
    if what == "convert":
        assert sorted(os.listdir(tmp_path)) == ["src.wav"]


# Signals that come while a short Stream.process runs: a SIGALRM handler
# raises SIGINT every 20 ms while pieces of 20000 frames are fed.  Whenever
# the KeyboardInterrupt comes, no frames are lost without a trace: the
# stream is failed, or it goes on and its whole output is that of the input
# it took (all that was fed, or all but the interrupted piece).
ALARMS = textwrap.dedent("""
    import signal, sys
    import numpy as np, varlo
    signal.signal(signal.SIGALRM, lambda *a: signal.raise_signal(signal.SIGINT))
    rng = np.random.default_rng(3)
    x = rng.uniform(-0.5, 0.5, (400 * 20000, 1)).astype(np.float32)
    for round in range(10):
        s = varlo.Stream(44100, 48000, 1, np.float32, profile="standard")
        parts, fed = [], 0
        signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
        try:
            while fed < len(x):
                fed += 20000
                y = s.process(x[fed - 20000:fed])
                parts.append(y)
        except KeyboardInterrupt:
            pass
        signal.setitimer(signal.ITIMER_REAL, 0)
        try:
            parts.append(s.process(x[:0], last=True))
        except varlo.Error as e:
            print("failed:", e, flush=True)
            continue
        got = np.concatenate(parts)
        kept = [n for n in (fed, fed - 20000)
                if np.array_equal(got, varlo.resample(x[:n], 44100, 48000, profile="standard"))]
        print("kept" if kept else "lost %d of %d frames" % (s.output_length(fed) - len(got), s.output_length(fed)),
              flush=True)
""")

# The main thread waits for a Stream a worker thread holds, and Ctrl-C
# comes: the KeyboardInterrupt comes at once, before the main thread's
# frames went in, and the stream goes on without them.
WAITING = textwrap.dedent("""
    import os, signal, threading, time
    import numpy as np, varlo
    s = varlo.Stream(96000, 44101, 8, np.int16)
    big = np.zeros((96000 * 60, 8), np.int16)  # two seconds of work or so
    out = []
    worker = threading.Thread(target=lambda: out.append(s.process(big)))
    worker.start()
    time.sleep(0.3)
    threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        s.process(np.full((1000, 8), 20000, np.int16))
        print("not interrupted")
    except KeyboardInterrupt:
        print("interrupted while the worker ran:", worker.is_alive(), flush=True)
    worker.join()
    out.append(s.process(big[:500], last=True))
    y = np.concatenate(out)
    print("frames:", len(y) == s.output_length(len(big) + 500), "silent:", not y.any())
""")


def test_a_signal_during_a_short_stream_call_loses_no_frames_unsaid():
    p = subprocess.run([sys.executable, "-c", ALARMS], capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stderr
    lines = p.stdout.splitlines()
    assert len(lines) == 10, p.stdout
    assert all(line in ("kept", "failed: the stream was interrupted while it converted: make a new one")
               for line in lines), p.stdout
    # Most signals come while the converter runs: those streams are failed.
    assert lines.count("kept") < 10, p.stdout


def test_ctrl_c_while_waiting_for_a_shared_stream_takes_nothing():
    p = subprocess.run([sys.executable, "-c", WAITING], capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stderr
    assert p.stdout.splitlines() == ["interrupted while the worker ran: True", "frames: True silent: True"], p.stdout


def test_an_exception_after_a_stream_call_took_its_frames_fails_the_stream():
    # A clipping warning made an error leaves process after the frames went
    # in: they are lost with it, and the stream says so from then on.
    loud = np.full(1000, 30000, np.int16)
    s = varlo.Stream(44100, 44100, 1, np.int16, attenuation_db=-6)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="clipped"):
            s.process(loud)
    with pytest.raises(varlo.Error, match="lost the frames of a call that raised after it took them"):
        s.process(loud)
    # One refused before it took anything leaves the stream as it was.
    s = varlo.Stream(44100, 44100, 1, np.int16)
    with pytest.raises(ValueError):
        s.process(np.zeros(10, np.float32))
    np.testing.assert_array_equal(s.process(loud, last=True), loud)


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizers' shadow memory takes the address space a limit would bound")
def test_a_stream_refused_memory_for_its_output_stays_usable():
    # Too little address space for one call's output: refused before any
    # input went in, so the stream goes on.
    code = textwrap.dedent("""
        import resource, numpy as np, varlo
        s = varlo.Stream(8000, 192000, 1, np.float32, profile="standard")
        x = np.zeros(20_000_000, np.float32)  # 1.9 GB of output
        size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (size + 2**29, hard))
        try:
            s.process(x)
        except varlo.Error as e:
            print(e)
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        y = np.concatenate([s.process(x[:8000]), s.process(x[:0], last=True)])
        print(len(y) == s.output_length(8000))
    """)
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    assert p.stdout.splitlines() == ["not enough memory for the output", "True"]


def test_the_package_has_the_library_version():
    """pyproject.toml's version, which pip installs under, is the library's."""
    import re
    from pathlib import Path
    text = (Path(__file__).resolve().parents[2] / "pyproject.toml").read_text()
    assert re.search(r'^version = "([^"]+)"', text, re.M).group(1) == varlo.__version__
