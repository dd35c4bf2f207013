#!/usr/bin/env python3
"""Ready runs and verifies over many installed files, against the tools that read the same files.

Usage: ready.py --fileherd PATH --publisher PATH [--files N,...] [--runs N] [--work DIR]
                [--before PATH] [--only NAME,...]

Each fixture is a build folder of N small files (word text and random data, 64 B to 8 KiB, in
folders of 1,000) published by fileherd-publish (so every record carries its SHA-256 fields, as a
release's do), served by nginx on 127.0.0.1 and installed as fileherd leaves it: the build's files
at their destinations and manifest.json naming the version. Rows:

- ready: a Ready run over the installed files vs 10 parallel `cat` of them (as many processes as
  fileherd has lanes) and vs `find -printf` (one stat per file, the floor of any check that looks
  at every file);
- verify: `--verify` of them vs the same 10 parallel `cat`;
- rss: the peak resident memory of a Ready run over 1,000,000 of them (from wait4); that fixture
  takes about 6 GB of disk and a quarter of an hour to make, once (it stays in --work).

Comparisons alternate the two commands (A B A B ...) after a warm-up pair and report medians and
the median ratio with its range; every row names its fixture and the load average when it ended.
With --before another build of fileherd runs the same Ready and verify jobs side by side.
Compare.py runs these rows as its "ready" case.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
from compare import timed  # noqa: E402
from server import Nginx  # noqa: E402

VARIANT = "client"
VERSION = "1.0"
PARALLEL = 10  # fileherd's largest number of lanes; the baselines get as many processes
PER_FOLDER = 1000


def fixture_text(count: int) -> str:
    return f"{count:,} files of 64 B to 8 KiB made by fileherd-publish (SHA-256 fields)"


def make_build(build: Path, count: int):
    """`count` files below `build`, half word text and half random bytes, 64 B to 8 KiB."""
    rng = random.Random(count)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
             for _ in range(2000)]
    for i in range(count):
        folder = build / f"d{i // PER_FOLDER:04}"
        if i % PER_FOLDER == 0:
            folder.mkdir(parents=True, exist_ok=True)
        size = rng.randint(64, 8192)
        if i % 2:
            data = rng.randbytes(size)
        else:
            data = b" ".join(rng.choice(words) for _ in range(size // 5 + 1))[:size]
        # No extension: with one, the documents of a million records pass the 512 MiB that
        # fileherd takes of a document.
        (folder / f"f{i:07}").write_bytes(data)


class Fixture:
    """A published and installed tree of `count` files under `root`."""

    def __init__(self, root: Path, count: int, publisher: str):
        self.root = root / f"ready-{count}"
        self.count = count
        self.build = self.root / "build"
        self.site = self.root / "site"
        self.games = self.root / "games"
        self.tree = self.games / VARIANT
        stamp = self.root / ".made"
        if stamp.exists():
            return
        shutil.rmtree(self.root, ignore_errors=True)
        self.root.mkdir(parents=True)
        print(f"making {count:,} files in {self.build} ...", flush=True)
        make_build(self.build, count)
        subprocess.run([publisher, "--buildDirectory", str(self.build), "--gameVersion", VERSION,
                        "--outputDirectory", str(self.site), "--logLevel", "warn"], check=True)
        # Only the documents are needed: the files are installed from the build folder (the
        # same bytes at the same places), so their published copies and the chunk store go.
        for entry in [*(self.site / VERSION).iterdir(), self.site / "chunks"]:
            if entry.name.startswith("Manifest") or not entry.exists():
                continue
            shutil.rmtree(entry) if entry.is_dir() else entry.unlink()
        self.games.mkdir()
        subprocess.run(["cp", "-a", str(self.build), str(self.tree)], check=True)
        (self.games / "manifest.json").write_text(
            json.dumps({VARIANT: {"name": VARIANT, "version": VERSION}}))
        shutil.rmtree(self.build)
        stamp.touch()


class Bench:
    def __init__(self, opts):
        self.opts = opts
        self.work = Path(opts.work)
        self.rows = []

    def fileherd_args(self, fileherd, endpoint, fixture, verify=False):
        args = [fileherd, "--gameFilesEndpoint", endpoint, "--gameVersion", VERSION,
                "--gameDirectory", str(fixture.games), "--gameClientVariant", VARIANT,
                "--patchBinPath", "/bin/false", "--logLevel", "error"]
        return args + ["--verify"] if verify else args

    def row(self, text):
        self.rows.append(text)
        print(text, flush=True)

    def compare(self, name, a_args, b_args, goal, note, fixture):
        a_times, b_times, ratios = [], [], []
        for run in range(self.opts.runs + 1):  # the first pair warms the caches
            a, b = timed(a_args), timed(b_args)
            if a.status != 0 or b.status != 0:
                raise SystemExit(f"{name}: exit status {a.status} / {b.status}: "
                                 f"{' '.join(map(str, a_args))} | {' '.join(map(str, b_args))}")
            if run == 0:
                continue
            a_times.append(a.wall)
            b_times.append(b.wall)
            ratios.append(a.wall / b.wall)
        goal_text = f"<= {goal:.2f}x" if goal else ""
        self.row(f"| {name:<38} | {statistics.median(a_times):8.3f} s | "
                 f"{statistics.median(b_times):8.3f} s | {statistics.median(ratios):5.2f}x "
                 f"({min(ratios):.2f}-{max(ratios):.2f}) | {goal_text:<8} | {note}; fixture "
                 f"{fixture}; load {os.getloadavg()[0]:.1f}")

    def cat(self, fixture):
        n = max(1, -(-fixture.count // PARALLEL))
        return ["sh", "-c", f"find {fixture.tree} -type f -print0 | "
                            f"xargs -0 -P {PARALLEL} -n {n} cat > /dev/null"]

    def ready_rows(self, nginx, fixture):
        fileherd = self.opts.fileherd
        text = fixture_text(fixture.count)
        ready = self.fileherd_args(fileherd, nginx.http, fixture)
        self.compare(f"ready {fixture.count:,} files", ready, self.cat(fixture), 1.2,
                     f"vs find | xargs -P {PARALLEL} cat", text)
        self.compare(f"ready {fixture.count:,} files", ready,
                     ["sh", "-c", f"find {fixture.tree} -type f -printf '%s\\n' > /dev/null"],
                     None, "vs find -printf (one stat per file)", text)
        if self.opts.before:
            self.compare(f"ready {fixture.count:,} files", ready,
                         self.fileherd_args(self.opts.before, nginx.http, fixture), None,
                         "vs the --before build", text)

    def verify_rows(self, nginx, fixture):
        text = fixture_text(fixture.count)
        verify = self.fileherd_args(self.opts.fileherd, nginx.http, fixture, verify=True)
        self.compare(f"verify {fixture.count:,} files", verify, self.cat(fixture), 1.1,
                     f"vs find | xargs -P {PARALLEL} cat", text)
        if self.opts.before:
            self.compare(f"verify {fixture.count:,} files", verify,
                         self.fileherd_args(self.opts.before, nginx.http, fixture, verify=True),
                         None, "vs the --before build", text)

    def rss_rows(self, nginx, fixture):
        for label, fileherd in (("", self.opts.fileherd), (" (--before)", self.opts.before)):
            if not fileherd:
                continue
            rss = []
            for _ in range(max(1, self.opts.runs // 2)):
                t = timed(self.fileherd_args(fileherd, nginx.http, fixture))
                if t.status != 0:
                    raise SystemExit(f"ready {fixture.count:,} files: exit status {t.status}")
                rss.append(t.rss_kib)
            self.row(f"| ready {fixture.count:,} files: peak RSS{label:<13} | "
                     f"{statistics.median(rss) // 1024:>6} MiB | <= 400 MiB | "
                     f"fixture {fixture_text(fixture.count)}; load {os.getloadavg()[0]:.1f}")

    def run(self):
        only = set(self.opts.only.split(",")) if self.opts.only else {"ready", "verify", "rss"}
        cases = [("verify", 10_000, self.verify_rows), ("ready", 100_000, self.ready_rows),
                 ("rss", 1_000_000, self.rss_rows)]
        for name, count, case in cases:
            if name not in only:
                continue
            fixture = Fixture(self.work, count, self.opts.publisher)
            nginx = Nginx(fixture.site, self.work / f"nginx-{count}")
            nginx.start()
            try:
                case(nginx, fixture)
            finally:
                nginx.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--fileherd", required=True)
    parser.add_argument("--publisher", default="",
                        help="fileherd-publish (default: beside --fileherd)")
    parser.add_argument("--before", default="", help="another fileherd build, side by side")
    parser.add_argument("--work", default="/tmp/fileherd-bench")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--only", default="", help="comma-separated: ready,verify,rss")
    opts = parser.parse_args()
    opts.fileherd = str(Path(opts.fileherd).resolve())
    opts.publisher = str(Path(opts.publisher or Path(opts.fileherd).parent / "fileherd-publish")
                         .resolve())
    if opts.before:
        opts.before = str(Path(opts.before).resolve())
    Bench(opts).run()


if __name__ == "__main__":
    main()
