"""varlo.convert_many: a collection on threads, a process pool and a Dask
cluster, against the command line's --output-dir."""
import concurrent.futures
import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import varlo
from conftest import VARLO, signal, words, writepcm

OPTIONS = dict(rate=44100, bits=16, dither=4, pdf=1, profile="standard")
ARGS = ["--rate", "44100", "--bits", "16", "--dither", "4", "--pdf", "1", "--profile", "standard"]


@pytest.fixture
def tree(tmp_path):
    """The same name in two folders, a damaged file, a file that is not
    audio."""
    lib = tmp_path / "lib"
    for i, rel in enumerate(["A/01.wav", "B/01.wav", "B/02.wav"]):
        (lib / rel).parent.mkdir(parents=True, exist_ok=True)
        writepcm(lib / rel, 96000, words(signal(9600, 2, seed=i), 24), 24)
    good = (lib / "B/02.wav").read_bytes()
    (lib / "A/broken.wav").write_bytes(good[:12] + b"fmt \xff\xff\xff\x7f" + good[20:200])
    (lib / "A/readme.txt").write_text("not audio\n")
    return tmp_path


def files(root):
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(Path(root).rglob("*")) if p.is_file()}


def command_line(tree):
    out = tree / "cli"
    p = subprocess.run([VARLO, "--quiet", *ARGS, "--output-dir", str(out), str(tree / "lib")],
                       capture_output=True, text=True)
    assert p.returncode == 1, p.stderr  # the damaged file
    return files(out)


def check(tree, reports, out, manifest=None):
    assert files(out) == command_line(tree)
    bystatus = sorted((r.status, Path(r.source).name) for r in reports)
    assert bystatus == [("converted", "01.wav"), ("converted", "01.wav"), ("converted", "02.wav"),
                        ("failed", "broken.wav")]
    failed = next(r for r in reports if r.status == "failed")
    assert "broken.wav" in failed.message and failed.frames_out is None
    if manifest is not None:
        lines = [json.loads(l) for l in Path(manifest).read_text().splitlines()]
        assert sorted(l["source"] for l in lines) == sorted(r.source for r in reports)
        assert all("destination_md5" in l for l in lines if l["status"] == "converted")


def test_threads(tree):
    out, manifest = tree / "out", tree / "m.jsonl"
    reports = varlo.convert_many([tree / "lib"], out, jobs=3, manifest=manifest, **OPTIONS)
    check(tree, reports, out, manifest)


def test_process_pool(tree):
    out = tree / "out"
    with concurrent.futures.ProcessPoolExecutor(2) as pool:
        reports = varlo.convert_many(str(tree / "lib"), out, executor=pool, **OPTIONS)
    check(tree, reports, out)


def test_dask_cluster(tree):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=40) as cluster, distributed.Client(cluster) as client:
        out, manifest = tree / "out", tree / "m.jsonl"
        reports = varlo.convert_many([tree / "lib"], out, executor=client.get_executor(), manifest=manifest,
                                     **OPTIONS)
    check(tree, reports, out, manifest)


def test_a_task_run_twice_leaves_the_same_file(tree):
    """A retried task (a lost worker) finds its first attempt's file and
    replaces it with the same bytes."""
    src, dst = bytes(tree / "lib/A/01.wav"), bytes(tree / "out/A/01.wav")
    first = varlo._convert_task(src, dst, "wav", OPTIONS, False)
    once = Path(os.fsdecode(dst)).read_bytes()
    second = varlo._convert_task(src, dst, "wav", OPTIONS, True)
    assert first.status == second.status == "converted"
    assert Path(os.fsdecode(dst)).read_bytes() == once == command_line(tree)["A/01.wav"]
    assert json.loads(second.manifest)["destination_md5"]
    assert not [p for p in (tree / "out").rglob(".varlo-*")]


def test_existing_destinations_decided_before_the_start(tree):
    out = tree / "out"
    (out / "A").mkdir(parents=True)
    (out / "A/01.wav").write_bytes(b"old")
    reports = {r.source: r for r in varlo.convert_many([tree / "lib"], out, jobs=2, **OPTIONS)}
    assert reports[str(tree / "lib/A/01.wav")].status == "failed"
    assert (out / "A/01.wav").read_bytes() == b"old"
    reports = {r.source: r for r in varlo.convert_many([tree / "lib"], out, skip_existing=True, **OPTIONS)}
    assert {r.status for r in reports.values()} == {"skipped", "failed"}
    varlo.convert_many([tree / "lib"], out, overwrite=True, **OPTIONS)
    assert files(out) == command_line(tree)


@pytest.mark.parametrize("call, error", [
    (lambda t: varlo.convert_many([t / "lib"], t / "o", jobs=2, executor=concurrent.futures.ThreadPoolExecutor()),
     "not both"),
    (lambda t: varlo.convert_many([t / "lib/A/01.wav", t / "lib/B/01.wav"], t / "o"), "would both be written"),
    (lambda t: varlo.convert_many([t / "lib"], t / "lib/out"), "inside the source folder"),
    (lambda t: varlo.convert_many([t / "lib"], t / "o", bits="32f", format="flac"), "integer samples only"),
    (lambda t: varlo.convert_many([t / "lib"], t / "o", tmpfile="x"), "tmpfile"),
    (lambda t: varlo.convert_many([t / "lib"], t / "o", overwrite=True, skip_existing=True), "exclude"),
])
def test_refused_before_the_start(tree, call, error):
    with pytest.raises(ValueError, match=error):
        call(tree)
    assert not (tree / "o").exists() and not (tree / "lib/out").exists()
