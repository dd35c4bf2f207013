#!/usr/bin/env python3
"""fileherd side by side with the public tools that do the same work, over nginx on 127.0.0.1.

Usage: compare.py --fileherd PATH --patch-tool PATH [--bench-dir DIR] [--runs N] [--mib N]
                  [--only NAME,...] [--work DIR]

Every comparison runs the two commands in turn (A B A B ...), each run after an untimed reset of
what the previous run left, and reports whole-process medians and the median of the pairwise
ratios A/B, so the figures hold on a busy machine whose speed drifts; every row names its fixture
and the load average when it ended. Fixtures are mixed word text and random data, half plain
files and half ZIP archives at deflate level 6 (what `zip` makes). Needs nginx, curl, unzip, cp,
cat, cksum, openssl, bsdiff and the patch tool: HDiffPatch's hpatchz when --patch-tool names it
(the patches are then made by the hdiffz beside it), else a wrapper with its command line
`old patch out -f` over bsdiff's bspatch; the table says which ran. The HTTPS case trusts its
test CA through a private mount namespace (unshare -m, as root), as the end-to-end suite does.
"""

import argparse
import hashlib
import json
import math
import os
import random
import shutil
import statistics
import subprocess
import sys
import time
import zipfile
import zlib
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
from server import Nginx  # noqa: E402

VARIANT = "client"
PARALLEL = 10  # the program's largest batch limit; the baselines get as many processes
# The fixture of the many-files cases.
MIXED = "mixed text and random, half plain, half zip at deflate 6"


def crc_of(data: bytes) -> int:
    return zlib.crc32(data) & 0xFFFFFFFF


WORDS = (b"castle ", b"gate ", b"the ", b"of ", b"river ", b"sword ", b"north ", b"quest ",
         b"dragon ", b"mere ", b"pack ", b"herd ", b"stone ", b"a ", b"and ", b"\n")


def words(rng, size: int) -> bytes:
    """Word text with digits here and there: deflate level 6 makes it about a fifth."""
    pieces = rng.choices(WORDS, k=size // 4 + 16)
    for i in range(0, len(pieces), 7):
        pieces[i] = b"%d " % rng.randrange(1000)
    return b"".join(pieces)[:size]


def blob(seed: int, size: int) -> bytes:
    """Word text and random bytes in turns of 4-64 KiB: about half compressible, like game data."""
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        n = rng.randrange(4096, 65536)
        out += words(rng, n) if rng.random() < 0.5 else os.urandom(n)
    return bytes(out[:size])


class Site:
    """One folder per version, with its manifest and files; records as the program reads them."""

    def __init__(self, root: Path, version: str):
        self.root = root
        self.version = version
        self.dir = root / version
        self.dir.mkdir(parents=True, exist_ok=True)
        self.files = []
        self.patches = []

    def publish(self, path: str, data: bytes) -> Path:
        target = self.dir / path.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
        return target

    def plain(self, path: str, data: bytes):
        self.publish(path, data)
        # Both SHA-256 fields, as fileherd-publish writes them into every record: every install
        # of a published release pays for them.
        digest = hashlib.sha256(data).hexdigest()
        self.files.append({"action": "install", "path": path, "destination": path,
                           "uncompress": False, "uncompressed_crc32": crc_of(data),
                           "uncompressed_size": len(data), "os": None, "compressed_crc32": None,
                           "compressed_size": None, "target": None,
                           "compressed_sha256": digest, "uncompressed_sha256": digest})

    def archive(self, path: str, destination: str, data: bytes):
        target = self.dir / path.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
            info = zipfile.ZipInfo(Path(destination).name)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o100644 << 16
            info.create_system = 3
            z.writestr(info, data, compresslevel=6)
        packed = target.read_bytes()
        self.files.append({"action": "install", "path": path, "destination": destination,
                           "uncompress": True, "uncompressed_crc32": crc_of(data),
                           "uncompressed_size": len(data), "os": None,
                           "compressed_crc32": crc_of(packed), "compressed_size": len(packed),
                           "target": None, "compressed_sha256": hashlib.sha256(packed).hexdigest(),
                           "uncompressed_sha256": hashlib.sha256(data).hexdigest()})

    def write(self):
        doc = {"version": self.version, "platform": "OSX", "files": self.files,
               "patches": self.patches}
        (self.dir / "Manifest.hdiffpatch.json").write_text(json.dumps(doc))
        (self.dir / "Manifest.json").write_text(json.dumps(dict(doc, patches=[])))


class Timed:
    def __init__(self, wall, rss_kib, status):
        self.wall, self.rss_kib, self.status = wall, rss_kib, status


# Baseline for one file of a fixture: fetch URL $1 into directory $2, unpacking an archive there.
FETCH_UNZIP = ('set -e\ncase "$1" in\n'
               '*.zip) t=$(mktemp -p "$2"); curl -sf -o "$t" "$1"; unzip -qo "$t" -d "$2"; '
               'rm -f "$t" ;;\n'
               '*) curl -sf -o "$(mktemp -p "$2")" "$1" ;;\nesac\n')


def per_process(count: int) -> int:
    """Arguments per process for xargs so that PARALLEL processes share `count` files."""
    return max(1, math.ceil(count / PARALLEL))


def emptied(path: Path):
    """A reset that leaves `path` an empty directory before each timed run."""
    def reset():
        shutil.rmtree(path, ignore_errors=True)
        path.mkdir()
    return reset


def emptied_with_folders_of(path: Path, tree: Path):
    """Like emptied, then with the folders of `tree` made in `path`: parallel `cp --parents` into
    one folder race to make the same parents, and the loser fails with "File exists"."""
    empty = emptied(path)
    def reset():
        empty()
        for folder in sorted(p for p in tree.rglob("*") if p.is_dir()):
            (path / folder.relative_to(tree)).mkdir(parents=True, exist_ok=True)
    return reset


def gzip_of_entry(archive: Path, target: Path) -> Path:
    """The deflate data of the first entry of `archive` as a gzip file at `target` (made once),
    for tools that inflate gzip only."""
    with zipfile.ZipFile(archive) as z:
        info = z.infolist()[0]
    stamp = target.with_name(target.name + f".{info.CRC:08x}")
    if stamp.exists():
        return target
    with open(archive, "rb") as f, open(target, "wb") as out:
        f.seek(info.header_offset + 26)
        n, m = int.from_bytes(f.read(2), "little"), int.from_bytes(f.read(2), "little")
        f.seek(info.header_offset + 30 + n + m)
        out.write(b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03")
        left = info.compress_size
        while left:
            block = f.read(min(left, 1 << 24))
            left -= len(block)
            out.write(block)
        out.write(info.CRC.to_bytes(4, "little") + (info.file_size & 0xFFFFFFFF).to_bytes(4, "little"))
    stamp.touch()
    return target


def throttled(path: Path, rate: int):
    """A command prefix that runs a command with reads of the disk holding `path` limited to
    `rate` bytes per second (a cgroup's read limit: blkio.throttle.read_bps_device on cgroup v1,
    io.max on v2), and what it did; no prefix when this machine does not let us make one."""
    st = os.stat(path)
    device = f"{os.major(st.st_dev)}:{os.minor(st.st_dev)}"
    block = Path("/sys/dev/block") / device
    if (block / "partition").exists():  # limits apply to the whole disk
        device = (block.resolve().parent / "dev").read_text().strip()
    for limits, line, procs in (
            (Path("/sys/fs/cgroup/blkio/fileherd-bench"), f"{device} {rate}", "cgroup.procs"),
            (Path("/sys/fs/cgroup/fileherd-bench"), f"{device} rbps={rate}", "cgroup.procs")):
        try:
            limits.mkdir(exist_ok=True)
            name = ("blkio.throttle.read_bps_device" if "blkio" in str(limits) else "io.max")
            (limits / name).write_text(line + "\n")
        except OSError as e:
            why = f"{limits}: {e.strerror}"
            continue
        return (["sh", "-c", f'echo $$ > {limits / procs} && exec "$@"', "sh"],
                f"reads throttled to {rate // 1000000} MB/s on disk {device}")
    return [], f"unthrottled (no cgroup read limit here: {why})"


def timed(args, env=None) -> Timed:
    start = time.monotonic()
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    return Timed(wall, usage.ru_maxrss, proc.returncode)


def peak_rss_kib(args) -> int:
    """The peak resident memory of a run of `args`, started from a small process of its own: a
    child's figure includes what it inherited before exec, and this one holds the fixtures."""
    probe = ("import os, subprocess, sys\n"
             "p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
             "_, status, usage = os.wait4(p.pid, 0)\n"
             "sys.exit(os.waitstatus_to_exitcode(status) or print(usage.ru_maxrss))\n")
    out = subprocess.run([sys.executable, "-c", probe, *map(str, args)], capture_output=True,
                         text=True, check=True)
    return int(out.stdout)


class Bench:
    def __init__(self, opts):
        self.opts = opts
        self.work = Path(opts.work)
        self.site = self.work / "site"
        self.rows = []
        self.nginx = None

    # ---- helpers -------------------------------------------------------------------------
    def fileherd_args(self, version, games, verify=False, endpoint=None):
        args = [self.opts.fileherd, "--gameFilesEndpoint", endpoint or self.nginx.http,
                "--gameVersion", version, "--gameDirectory", str(games),
                "--gameClientVariant", VARIANT, "--patchBinPath", self.opts.patch_tool,
                "--logLevel", "error"]
        if verify:
            args.append("--verify")
        return args

    def script(self, name, body) -> Path:
        path = self.work / name
        path.write_text("#!/bin/sh\n" + body)
        path.chmod(0o755)
        return path

    def compare(self, name, a_args, b_args, reset_a=None, reset_b=None, goal=None, note="",
                fixture=""):
        a_times, b_times, ratios, a_rss = [], [], [], []
        for run in range(self.opts.runs + 1):  # the first pair warms the caches
            if reset_a:
                reset_a()
            a = timed(a_args)
            if reset_b:
                reset_b()
            b = timed(b_args)
            if a.status != 0 or b.status != 0:
                raise SystemExit(f"{name}: exit status {a.status} / {b.status}: "
                                 f"{' '.join(map(str, a_args))} | {' '.join(map(str, b_args))}")
            if run == 0:
                continue
            a_times.append(a.wall)
            b_times.append(b.wall)
            ratios.append(a.wall / b.wall)
            a_rss.append(a.rss_kib)
        row = (name, statistics.median(a_times), statistics.median(b_times),
               statistics.median(ratios), min(ratios), max(ratios), goal,
               f"{note}; fixture {fixture}; load {os.getloadavg()[0]:.1f}")
        self.rows.append(("ratio",) + row)
        self.print_row(self.rows[-1])

    def figure(self, name, value, unit, goal=None, note="", fixture=""):
        note = f"{note}; " if note else ""
        self.rows.append(("figure", name, value, unit, goal,
                          f"{note}fixture {fixture}; load {os.getloadavg()[0]:.1f}"))
        self.print_row(self.rows[-1])

    @staticmethod
    def print_row(row):
        if row[0] == "ratio":
            _, name, a, b, r, lo, hi, goal, note = row
            goal_text = f"<= {goal:.2f}x" if goal else ""
            print(f"| {name:<38} | {a:8.3f} s | {b:8.3f} s | {r:5.2f}x ({lo:.2f}-{hi:.2f}) "
                  f"| {goal_text:<8} | {note}", flush=True)
        else:
            _, name, value, unit, goal, note = row
            goal_text = f"<= {goal}" if goal is not None else ""
            print(f"| {name:<38} | {value:>10} {unit:<4} | {'':>8}   | {'':<20} | {goal_text:<8} "
                  f"| {note}", flush=True)

    # ---- fixtures ------------------------------------------------------------------------
    def make_site(self):
        stamp = self.site / (f".made-sha256-{self.opts.mib}-{self.opts.small}-{self.opts.update_files}-"
                             f"{self.opts.update_mib}-{Path(self.opts.patch_tool).name}")
        if stamp.exists():
            return
        shutil.rmtree(self.site, ignore_errors=True)
        self.site.mkdir(parents=True)
        mib = 1 << 20
        print(f"making fixtures in {self.site} ...", flush=True)

        many = Site(self.site, "many")  # 400 files, --mib in total, half of them archives
        each = self.opts.mib * mib // 400
        for i in range(400):
            if i % 2:
                many.archive(f"/data/f{i:04}.bin.zip", f"/PackFiles/data/f{i:04}.bin", blob(i, each))
            else:
                many.plain(f"/PackFiles/data/f{i:04}.bin", blob(i, each))
        many.write()

        small = Site(self.site, "small")  # --small files of 4 KiB, half of them archives
        for i in range(self.opts.small):
            name = f"/PackFiles/d{i % 100:02}/s{i:05}.bin"
            if i % 2:
                small.archive(f"/d{i % 100:02}/s{i:05}.bin.zip", name, blob(i, 4096))
            else:
                small.plain(name, blob(i, 4096))
        small.write()

        big = Site(self.site, "big")  # one plain file
        with open(big.publish("/PackFiles/big.bin", b""), "wb") as out:
            crc, sha = 0, hashlib.sha256()
            for i in range(self.opts.mib):
                chunk = blob(i, mib)
                crc = zlib.crc32(chunk, crc)
                sha.update(chunk)
                out.write(chunk)
        big.files.append({"action": "install", "path": "/PackFiles/big.bin",
                          "destination": "/PackFiles/big.bin", "uncompress": False,
                          "uncompressed_crc32": crc & 0xFFFFFFFF,
                          "uncompressed_size": self.opts.mib * mib, "os": None,
                          "compressed_crc32": None, "compressed_size": None, "target": None,
                          "compressed_sha256": sha.hexdigest(),
                          "uncompressed_sha256": sha.hexdigest()})
        big.write()
        self.make_text_zip(2 * self.opts.mib)
        self.make_update()
        self.make_million()
        stamp.touch()

    def make_text_zip(self, size_mib: int):
        """One archive with one entry of word text, written as a stream (ZIP64 past 4 GiB)."""
        bigzip = Site(self.site, "bigzip")
        target = bigzip.dir / "PackFiles/big.txt.zip"
        target.parent.mkdir(parents=True, exist_ok=True)
        rng, crc, size, sha = random.Random(7), 0, size_mib << 20, hashlib.sha256()
        with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
            info = zipfile.ZipInfo("big.txt")
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o100644 << 16
            info.create_system = 3
            with z.open(info, "w", force_zip64=True) as entry:
                for _ in range(size_mib):
                    chunk = words(rng, 1 << 20)
                    crc = zlib.crc32(chunk, crc)
                    sha.update(chunk)
                    entry.write(chunk)
        packed_crc, packed_sha = 0, hashlib.sha256()
        with open(target, "rb") as f:
            while chunk := f.read(1 << 24):
                packed_crc = zlib.crc32(chunk, packed_crc)
                packed_sha.update(chunk)
        bigzip.files.append({"action": "install", "path": "/PackFiles/big.txt.zip",
                             "destination": "/PackFiles/big.txt", "uncompress": True,
                             "uncompressed_crc32": crc & 0xFFFFFFFF, "uncompressed_size": size,
                             "os": None, "compressed_crc32": packed_crc & 0xFFFFFFFF,
                             "compressed_size": target.stat().st_size, "target": None,
                             "compressed_sha256": packed_sha.hexdigest(),
                             "uncompressed_sha256": sha.hexdigest()})
        bigzip.write()

    def make_update(self):
        """Update 1.0 -> 1.1: every file changed a little, patches made for the patch tool."""
        mib = 1 << 20
        old, new = Site(self.site, "1.0"), Site(self.site, "1.1")
        scratch = self.work / "scratch"
        scratch.mkdir(exist_ok=True)
        hdiffz = Path(self.opts.patch_tool).with_name("hdiffz")
        use_hdiffz = Path(self.opts.patch_tool).name == "hpatchz" and hdiffz.exists()
        jobs = []
        for i in range(self.opts.update_files):
            data = blob(i, self.opts.update_mib * mib)
            changed = bytearray(data)
            for at in range(4096, len(changed), 1 << 22):  # 100 bytes changed in every 4 MiB
                changed[at:at + 100] = os.urandom(100)
            path = f"/PackFiles/u/f{i:04}.bin"
            old.plain(path, data)
            new.plain(path, bytes(changed))
            (scratch / f"{i}.old").write_bytes(data)
            (scratch / f"{i}.new").write_bytes(changed)
            jobs.append(i)

        def diff(i):
            patch = self.site / "1.1/patches/1.0" / f"f{i:04}.bin.diff"
            patch.parent.mkdir(parents=True, exist_ok=True)
            a, b = str(scratch / f"{i}.old"), str(scratch / f"{i}.new")
            cmd = [str(hdiffz), "-f", a, b, str(patch)] if use_hdiffz else ["bsdiff", a, b,
                                                                           str(patch)]
            subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
            return i, patch.read_bytes()

        patch_records = []
        with ThreadPoolExecutor(4) as pool:
            for i, data in sorted(pool.map(diff, jobs)):
                patch_records.append({"action": "patch", "path": f"/patches/1.0/f{i:04}.bin.diff",
                                      "destination": f"/patches/1.0/f{i:04}.bin.diff",
                                      "uncompress": False, "uncompressed_crc32": crc_of(data),
                                      "uncompressed_size": len(data)})
        new.patches.append({"version": "1.0", "files": patch_records})
        old.write()
        new.write()
        shutil.rmtree(scratch)

    def make_million(self):
        records = Site(self.site, "million")  # records only: no file behind any of them
        with open(records.dir / "Manifest.hdiffpatch.json", "w") as out:
            out.write('{"version": "million", "platform": "OSX", "patches": [], "files": [')
            for i in range(1_000_000):
                if i:
                    out.write(",")
                out.write(json.dumps({"action": "install", "path": f"/PackFiles/m/{i % 1000:03}/"
                                      f"r{i:07}.bin.zip", "destination": f"/PackFiles/m/{i % 1000:03}"
                                      f"/r{i:07}.bin", "uncompress": True,
                                      "uncompressed_crc32": i, "uncompressed_size": 1000 + i,
                                      "os": None, "compressed_crc32": i + 1,
                                      "compressed_size": 500 + i, "target": None}))
            out.write("]}")

    def urls(self, version) -> Path:
        doc = json.loads((self.site / version / "Manifest.hdiffpatch.json").read_text())
        path = self.work / f"urls-{version}.txt"
        path.write_text("".join(f"{self.nginx.http}/{version}{f['path']}\n" for f in doc["files"]))
        return path

    # ---- the cases -----------------------------------------------------------------------
    def tree_files(self, tree: Path) -> int:
        return sum(1 for p in tree.rglob("*") if p.is_file())

    def curl_config(self, version, out) -> Path:
        """A curl config that fetches every file of `version` into `out` (flat names), or to
        /dev/null when `out` is None: for one curl -Z process."""
        path = self.work / f"curl-{version}-{'null' if out is None else 'files'}.cfg"
        lines = []
        for i, url in enumerate(self.urls(version).read_text().split()):
            target = "/dev/null" if out is None else f"{out}/f{i}"
            lines.append(f'url = "{url}"\noutput = "{target}"\n')
        path.write_text("".join(lines))
        return path

    def install_case(self, version, label, goal, fixture):
        games, out = self.work / "games", self.work / "baseline"
        fetch = self.script("fetch-unzip", FETCH_UNZIP)
        urls = self.urls(version)
        # One curl process with as many transfers at once as fileherd has lanes: the download
        # alone into files, then into /dev/null (the network floor: no disk, no unpacking).
        curl_z = ["curl", "-sf", "-Z", "--parallel-max", str(PARALLEL)]
        self.compare(f"install {label}", self.fileherd_args(version, games),
                     curl_z + ["-K", str(self.curl_config(version, out))], emptied(games),
                     emptied(out), None, f"vs one curl -Z ({PARALLEL} at once), download alone",
                     fixture)
        self.compare(f"install {label}", self.fileherd_args(version, games),
                     curl_z + ["-K", str(self.curl_config(version, None))], emptied(games), None,
                     2.0, f"vs one curl -Z ({PARALLEL} at once) to /dev/null: the network floor",
                     fixture)
        self.compare(f"install {label}", self.fileherd_args(version, games),
                     ["sh", "-c", f'xargs -P {PARALLEL} -I U {fetch} U {out} < {urls}'],
                     emptied(games), emptied(out), None, f"vs {PARALLEL} parallel curl + unzip",
                     fixture)
        # Installed now: the same bytes copied by PARALLEL cp processes from a copy of the tree
        # are the write limit; verifying the tree against PARALLEL cat and cksum processes, the
        # read limit.
        tree = games / VARIANT
        source = self.work / "tree"
        shutil.rmtree(source, ignore_errors=True)
        shutil.copytree(tree, source)
        count = self.tree_files(source)
        n = per_process(count)
        self.compare(f"install {label}", self.fileherd_args(version, games),
                     ["sh", "-c", f"cd {source} && find . -type f -print0 | "
                                  f"xargs -0 -P {PARALLEL} -n {n} cp --parents -t {out}"],
                     emptied(games), emptied_with_folders_of(out, source), goal,
                     f"vs {PARALLEL} parallel cp of the installed files (folders made before)",
                     fixture)
        status = timed(self.fileherd_args(version, games)).status
        if status != 0:
            raise SystemExit(f"install {label}: exit status {status}")
        for tool, goal_of_tool in (("cat", 1.1), ("cksum", None)):
            self.compare(f"verify {label}", self.fileherd_args(version, games, verify=True),
                         ["sh", "-c", f"find {tree} -type f -print0 | "
                                      f"xargs -0 -P {PARALLEL} -n {n} {tool} > /dev/null"],
                         None, None, goal_of_tool,
                         f"vs find | xargs -P {PARALLEL} -n {n} {tool} ({count} files)", fixture)
        for d in (out, source):
            shutil.rmtree(d, ignore_errors=True)

    def big_case(self):
        games, out = self.work / "games", self.work / "baseline"
        reset_a, reset_b = emptied(games), emptied(out)
        self.compare(f"one {self.opts.mib} MiB plain file", self.fileherd_args("big", games),
                     ["curl", "-sf", "-o", str(out / "big.bin"),
                      f"{self.nginx.http}/big/PackFiles/big.bin"], reset_a, reset_b, 1.0, "vs curl",
                     "mixed text and random")
        fetch = self.script("fetch-unzip", FETCH_UNZIP)
        archive = self.site / "bigzip/PackFiles/big.txt.zip"
        label = f"one {2 * self.opts.mib} MiB text zip entry"
        fixture = f"word text, deflate 6, {archive.stat().st_size >> 20} MiB archive"
        self.compare(label, self.fileherd_args("bigzip", games),
                     [str(fetch), f"{self.nginx.http}/bigzip/PackFiles/big.txt.zip", str(out)],
                     reset_a, reset_b, 0.35, "vs curl + unzip", fixture)
        # The floor of the same library that unzip and zlib users have: Python's zlib inflating
        # the entry's bytes from the page cache, writing nothing.
        floor = self.script("zlib-floor", f"""exec python3 - "$@" <<'PY'
import sys, zipfile, zlib
with zipfile.ZipFile(sys.argv[1]) as z:
    info = z.infolist()[0]
    f = open(sys.argv[1], "rb")
    f.seek(info.header_offset + 26)
    n, m = int.from_bytes(f.read(2), "little"), int.from_bytes(f.read(2), "little")
    f.seek(info.header_offset + 30 + n + m)
    d, left = zlib.decompressobj(-15), info.compress_size
    while left:
        block = f.read(min(left, 1 << 20))
        left -= len(block)
        d.decompress(block)
PY
""")
        self.compare(label, self.fileherd_args("bigzip", games), [str(floor), str(archive)],
                     reset_a, None, 0.6, "vs Python's zlib inflate alone (no download, no write)",
                     fixture)
        # The floor of the inflater fileherd uses, ISA-L: igzip inflating the same deflate data
        # (wrapped as gzip) from the page cache into a file.
        if shutil.which("igzip"):
            gz = gzip_of_entry(archive, self.work / "big.txt.gz")
            igzip = self.script("igzip-floor", f'exec igzip -d -c < "{gz}" > "$1/big.txt"\n')
            self.compare(label, self.fileherd_args("bigzip", games), [str(igzip), str(out)],
                         reset_a, reset_b, 1.15,
                         "vs igzip -d -c > file (ISA-L's floor; same deflate data, no download)",
                         fixture)
        else:
            self.figure(label, "-", "", note="igzip missing (Debian package isal): no ISA-L floor",
                        fixture=fixture)
        # On a network slower than the inflater the entry is inflated while the archive arrives:
        # the job takes about as long as its download alone at the same rate.
        rate = "200M"
        self.compare(f"{label} at {rate}B/s", self.fileherd_args("bigzip", games) +
                     ["--maxDownloadSpeed", rate],
                     ["curl", "-sf", "--limit-rate", rate, "-o", "/dev/null",
                      f"{self.nginx.http}/bigzip/PackFiles/big.txt.zip"], reset_a, None, None,
                     f"vs curl --limit-rate {rate} to /dev/null: the download alone", fixture)
        shutil.rmtree(games, ignore_errors=True)
        shutil.rmtree(out, ignore_errors=True)

    def update_case(self):
        games, out = self.work / "games", self.work / "baseline"
        pristine = self.work / "pristine"
        shutil.rmtree(games, ignore_errors=True)
        games.mkdir()
        status = timed(self.fileherd_args("1.0", games)).status
        if status != 0:
            raise SystemExit(f"update: installing 1.0 failed with {status}")
        shutil.rmtree(pristine, ignore_errors=True)
        shutil.copytree(games, pristine)
        doc = json.loads((self.site / "1.1/Manifest.hdiffpatch.json").read_text())
        jobs = self.work / "patch-jobs.txt"
        jobs.write_text("".join(
            f"{self.nginx.http}/1.1{p['path']} {out}/client{f['destination']}\n"
            for p, f in zip(doc["patches"][0]["files"], doc["files"])))
        apply = self.script("fetch-patch", 'set -e\nt=$(mktemp -p "$(dirname "$2")")\n'
                            'curl -sf -o "$t.p" "$1"\n'
                            f'{self.opts.patch_tool} "$2" "$t.p" "$t" -f >/dev/null\n'
                            'mv "$t" "$2"\nrm -f "$t.p"\n')

        def reset_a():
            shutil.rmtree(games, ignore_errors=True)
            shutil.copytree(pristine, games)

        def reset_b():
            shutil.rmtree(out, ignore_errors=True)
            shutil.copytree(pristine, out)

        tool = Path(self.opts.patch_tool).name
        label = f"update {self.opts.update_files} x {self.opts.update_mib} MiB"
        fixture = f"mixed text and random, 100 B changed per 4 MiB, {tool} patches"
        baseline = f"xargs -P {PARALLEL} -L 1 {apply} < {jobs}"
        self.compare(label, self.fileherd_args("1.1", games), ["sh", "-c", baseline],
                     reset_a, reset_b, 1.5, f"vs {PARALLEL} parallel curl + {tool} + mv", fixture)
        self.compare(label, self.fileherd_args("1.1", games), ["sh", "-c", f"{baseline} && sync"],
                     reset_a, reset_b, 1.0, f"vs {PARALLEL} parallel curl + {tool} + mv, then sync",
                     fixture)
        for d in (games, out, pristine):
            shutil.rmtree(d, ignore_errors=True)

    def before_case(self):
        """This build against another (--before), the same job on the same fixture in turns."""
        games, other = self.work / "games", self.work / "games-before"
        pristine = self.work / "pristine"

        def as_before(args):
            return [self.opts.before] + [str(other) if a == str(games) else a for a in args[1:]]

        def side_by_side(name, version, fixture, verify=False, reset_a=None, reset_b=None):
            args = self.fileherd_args(version, games, verify=verify)
            self.compare(name, args, as_before(args), reset_a, reset_b, None,
                         f"vs {Path(self.opts.before).name} (--before)", fixture)

        side_by_side(f"install 400 files, {self.opts.mib} MiB", "many", MIXED, False,
                     emptied(games), emptied(other))
        side_by_side(f"verify 400 files, {self.opts.mib} MiB", "many", MIXED, True)
        side_by_side(f"install {self.opts.small} files of 4 KiB", "small", MIXED, False,
                     emptied(games), emptied(other))
        side_by_side(f"ready {self.opts.small} files of 4 KiB", "small", MIXED)
        side_by_side(f"one {2 * self.opts.mib} MiB text zip entry", "bigzip",
                     "word text, deflate 6", False, emptied(games), emptied(other))
        shutil.rmtree(games, ignore_errors=True)
        games.mkdir()
        if timed(self.fileherd_args("1.0", games)).status != 0:
            raise SystemExit("before: installing 1.0 failed")
        shutil.rmtree(pristine, ignore_errors=True)
        shutil.copytree(games, pristine)

        def restore(target):
            def reset():
                shutil.rmtree(target, ignore_errors=True)
                shutil.copytree(pristine, target)
            return reset

        side_by_side(f"update {self.opts.update_files} x {self.opts.update_mib} MiB", "1.1",
                     f"{Path(self.opts.patch_tool).name} patches", False, restore(games),
                     restore(other))
        for d in (games, other, pristine):
            shutil.rmtree(d, ignore_errors=True)

    # ---- the quick check ------------------------------------------------------------------
    def quick_case(self):
        """A Ready run with --quickCheck against the same run without it, on the 400-file install,
        with its files out of the page cache before each run and, where this machine lets a
        cgroup limit reads, on a disk throttled to 200 MB/s: a player's disk, not the page cache."""
        games = self.work / "games"
        shutil.rmtree(games, ignore_errors=True)
        games.mkdir()
        quick = ["--quickCheck"]
        if timed(self.fileherd_args("many", games) + quick).status != 0:
            raise SystemExit("quick: installing the 400 files failed")
        tree = games / VARIANT
        files = [p for p in tree.rglob("*") if p.is_file() and not p.is_symlink()]
        size_mib = sum(p.stat().st_size for p in files) >> 20

        def evict():
            for p in files:
                fd = os.open(p, os.O_RDONLY)
                try:
                    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
                finally:
                    os.close(fd)

        wrap, disk = throttled(tree, 200 * 1000 * 1000)
        a = wrap + self.fileherd_args("many", games) + quick
        b = wrap + self.fileherd_args("many", games)
        self.compare(f"ready 400 files, {size_mib} MiB, quick check", a, b, evict, evict, 0.05,
                     f"vs the same Ready run without --quickCheck; {disk}; files evicted from the "
                     "page cache before each run (their inodes stay cached)", MIXED)
        shutil.rmtree(games, ignore_errors=True)

    # ---- the publisher ------------------------------------------------------------------
    def publish_builds(self):
        """Two build folders of 400 files, --mib in total, half of them compressible; the second
        changes 40 of the files a little."""
        mib = 1 << 20
        root = self.work / "publish"
        stamp = root / f".made-{self.opts.mib}"
        b10, b11 = root / "build-1.0", root / "build-1.1"
        if not stamp.exists():
            shutil.rmtree(root, ignore_errors=True)
            each = self.opts.mib * mib // 400
            for i in range(400):
                data = blob(i, each) if i % 2 == 0 else os.urandom(each)
                for build in (b10, b11):
                    path = build / f"PackFiles/{i // 50}/file{i}.pak"
                    path.parent.mkdir(parents=True, exist_ok=True)
                    if build is b11 and i % 10 == 0:
                        data = data[:each // 2] + b"changed in 1.1" + data[each // 2 + 14:]
                    path.write_bytes(data)
            stamp.write_text("")
        return root, b10, b11

    def publish_case(self):
        fixture = "400 files, half mixed text and random, half random"
        root, b10, _ = self.publish_builds()
        site, out = root / "site", root / "baseline"
        files = root / "files.txt"
        files.write_text("".join(f"{p}\n" for p in sorted(b10.rglob("*.pak"))))
        zip_crc = self.script("zip-crc", f'set -e\nzip -q -X -j "{out}/$(basename "$1").zip" "$1"\n'
                              'cksum "$1" >/dev/null\n')
        cores = os.cpu_count() or 1
        publish = [self.opts.publisher, "--buildDirectory", str(b10), "--gameVersion", "1.0",
                   "--outputDirectory", str(site), "--logLevel", "error"]
        self.compare(f"publish 400 files, {self.opts.mib} MiB", publish,
                     ["sh", "-c", f"xargs -P {cores} -n 1 {zip_crc} < {files}"],
                     emptied(site), emptied(out), 1.0, f"vs {cores} parallel zip + cksum", fixture)
        emptied(site)()
        self.figure("publish: peak memory", peak_rss_kib(publish) // 1024, "MiB", None,
                    "whole process; bounded by the files in flight", fixture)
        shutil.rmtree(out, ignore_errors=True)

    def publish_patches_case(self):
        root, b10, b11 = self.publish_builds()
        site, out = root / "site", root / "baseline"
        emptied(site)()
        diff = shutil.which("bsdiff")
        first = [self.opts.publisher, "--buildDirectory", str(b10), "--gameVersion", "1.0",
                 "--outputDirectory", str(site), "--logLevel", "error"]
        if timed(first).status != 0:
            raise SystemExit("publish-patches: publishing 1.0 failed")
        pairs = root / "pairs.txt"
        changed = [p.relative_to(b11) for p in sorted(b11.rglob("*.pak"))
                   if p.read_bytes() != (b10 / p.relative_to(b11)).read_bytes()]
        pairs.write_text("".join(f"{b10 / p} {b11 / p} {out}/{p.name}.diff\n" for p in changed))
        cores = os.cpu_count() or 1

        def reset_a():
            shutil.rmtree(site / "1.1", ignore_errors=True)

        self.compare(f"publish an update, {len(changed)} patches",
                     [self.opts.publisher, "--buildDirectory", str(b11), "--gameVersion", "1.1",
                      "--outputDirectory", str(site), "--previousVersion", "1.0",
                      "--diffBinPath", diff, "--logLevel", "error"],
                     ["sh", "-c", f"xargs -P {cores} -L 1 {diff} < {pairs}"],
                     reset_a, emptied(out), 1.0, f"vs {cores} parallel bsdiff over the changed pairs",
                     "400 files, 40 changed by 14 bytes")
        shutil.rmtree(out, ignore_errors=True)

    def diff_tool(self):
        """The diff tool of the patch rows: HDiffPatch's hdiffz beside --patch-tool when that is
        hpatchz, else bsdiff; and its name for the rows."""
        hdiffz = Path(self.opts.patch_tool).with_name("hdiffz")
        if Path(self.opts.patch_tool).name == "hpatchz" and hdiffz.exists():
            return str(hdiffz), "hdiffz"
        return shutil.which("bsdiff"), "bsdiff"

    def publish_big_case(self):
        """One large random file: nothing in it compresses, so the publisher's work is its reads,
        its hashes and its copy."""
        mib = max(1, self.opts.mib // 2)
        root = self.work / "publish-big"
        build, site, out = root / "build", root / "site", root / "out"
        big = build / "big.bin"
        if not big.exists() or big.stat().st_size != mib << 20:
            shutil.rmtree(root, ignore_errors=True)
            build.mkdir(parents=True)
            with open(big, "wb") as f:
                for _ in range(mib):
                    f.write(os.urandom(1 << 20))
        copy = self.script("cp-cksum", f'set -e\ncp "{big}" "{out}/big.bin"\n'
                           f'cksum "{out}/big.bin" >/dev/null\n')
        publish = [self.opts.publisher, "--buildDirectory", str(build), "--gameVersion", "1.0",
                   "--outputDirectory", str(site), "--logLevel", "error"]
        self.compare(f"publish one {mib} MiB random file", publish, [str(copy)], emptied(site),
                     emptied(out), 2.0, "vs cp + cksum of it (the publisher also cuts it into "
                     "chunks, and flushes the release to disk before naming it)", "random bytes")
        shutil.rmtree(site, ignore_errors=True)
        shutil.rmtree(out, ignore_errors=True)

    def publish_update_builds(self):
        """--update-files files of --update-mib MiB of random bytes, and the same with 5% of their
        4 KiB blocks replaced."""
        n, each = self.opts.update_files, self.opts.update_mib
        root = self.work / f"publish-update-{n}x{each}"
        b10, b11 = root / "build-1.0", root / "build-1.1"
        stamp = root / ".made"
        if not stamp.exists():
            shutil.rmtree(root, ignore_errors=True)
            for i in range(n):
                rng = random.Random(i)
                data = bytearray(os.urandom(each << 20))
                for build in (b10, b11):
                    path = build / f"PackFiles/pack{i}.pak"
                    path.parent.mkdir(parents=True, exist_ok=True)
                    if build is b11:
                        blocks = len(data) // 4096
                        for b in rng.sample(range(blocks), blocks // 20):
                            data[b * 4096:(b + 1) * 4096] = os.urandom(4096)
                    path.write_bytes(data)
            stamp.write_text("")
        return root, b10, b11

    def publish_update_case(self):
        root, b10, b11 = self.publish_update_builds()
        site, out = root / "site", root / "baseline"
        emptied(site)()
        diff, name = self.diff_tool()
        first = [self.opts.publisher, "--buildDirectory", str(b10), "--gameVersion", "1.0",
                 "--outputDirectory", str(site), "--logLevel", "error"]
        if timed(first).status != 0:
            raise SystemExit("publish-update: publishing 1.0 failed")
        pairs = root / "pairs.txt"
        files = sorted(b11.rglob("*.pak"))
        pairs.write_text("".join(f"{b10 / p.relative_to(b11)} {p} {out}/{p.name}.diff\n"
                                 for p in files))

        def reset_a():
            shutil.rmtree(site / "1.1", ignore_errors=True)

        self.compare(f"publish an update, {len(files)} x {self.opts.update_mib} MiB patches",
                     [self.opts.publisher, "--buildDirectory", str(b11), "--gameVersion", "1.1",
                      "--outputDirectory", str(site), "--previousVersion", "1.0",
                      "--diffBinPath", diff, "--logLevel", "error"],
                     ["sh", "-c", f"xargs -P {PARALLEL} -L 1 {diff} < {pairs}"],
                     reset_a, emptied(out), 1.2, f"vs {PARALLEL} parallel {name} over the pairs; "
                     f"the publisher runs {name} too", "random bytes, 5% of 4 KiB blocks changed")
        shutil.rmtree(site, ignore_errors=True)
        shutil.rmtree(out, ignore_errors=True)

    def publish_million_case(self):
        """Peak memory of a release of --publish-files small files (1,000,000 by default), by
        /usr/bin/time -v: what grows with the number of files, not their size."""
        count = self.opts.publish_files
        root = self.work / f"publish-files-{count}"
        build, site = root / "build", root / "site"
        stamp = root / ".made"
        if not stamp.exists():
            shutil.rmtree(root, ignore_errors=True)
            for i in range(count):
                folder = build / f"Levels/{i // 1000:04d}"
                if i % 1000 == 0:
                    folder.mkdir(parents=True, exist_ok=True)
                (folder / f"asset{i:07d}.dat").write_bytes(b"asset %d of the build\n" % i)
            stamp.write_text("")
        shutil.rmtree(site, ignore_errors=True)
        started = time.monotonic()
        run = subprocess.run(["/usr/bin/time", "-v", self.opts.publisher, "--buildDirectory",
                              str(build), "--gameVersion", "1.0", "--outputDirectory", str(site),
                              "--logLevel", "error"], capture_output=True, text=True)
        wall = time.monotonic() - started
        if run.returncode != 0:
            raise SystemExit(f"publish-million: exit status {run.returncode}: {run.stderr[-2000:]}")
        rss = next(int(line.split(":")[1]) for line in run.stderr.splitlines()
                   if "Maximum resident set size" in line)
        fixture = f"{count:,} files of about 30 bytes in {count // 1000:,} folders"
        self.figure(f"publish {count:,} files: peak RSS", rss // 1024, "MiB", 400,
                    "/usr/bin/time -v; bounded by the files in flight", fixture)
        self.figure(f"publish {count:,} files: wall time", f"{wall:.1f}", "s", None, "", fixture)
        shutil.rmtree(site, ignore_errors=True)

    def million_case(self):
        games = self.work / "games"
        shutil.rmtree(games, ignore_errors=True)
        games.mkdir()
        walls, rss = [], []
        for _ in range(max(1, self.opts.runs // 2)):
            t = timed(self.fileherd_args("million", games, verify=True))
            if t.status != 70:
                raise SystemExit(f"1M records: verify ended with {t.status}, expected 70")
            walls.append(t.wall)
            rss.append(t.rss_kib)
        self.figure("1M records: peak RSS (verify, plan)", f"{statistics.median(rss) // 1024}",
                    "MiB", 400, "all records needed, files absent", "1,000,000 records")
        self.figure("1M records: wall time", f"{statistics.median(walls):.2f}", "s", 5,
                    fixture="1,000,000 records")
        shutil.rmtree(games, ignore_errors=True)

    def connections_case(self):
        games = self.work / "games"
        shutil.rmtree(games, ignore_errors=True)
        games.mkdir()
        self.nginx.clear_requests()
        args = ["unshare", "-m", "sh", "-c",
                'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"',
                str(self.nginx.ca)] + self.fileherd_args("small", games, endpoint=self.nginx.https)
        t = timed(args)
        if t.status != 0:
            raise SystemExit(f"connections: install over HTTPS ended with {t.status}")
        time.sleep(0.3)
        lines = [line.split() for line in self.nginx.requests() if line.strip()]
        https = [f for f in lines if f[3] == "https"]
        connections = {f[0] for f in https}
        first = {}
        for f in https:
            first.setdefault(f[0], f)
        handshakes = sum(1 for f in first.values() if f[1] != "r")
        protocols = sorted({f[2] for f in https})
        self.figure(f"connections, {len(https)} HTTPS requests", str(len(connections)), "",
                    f"{PARALLEL + 2}", f"full TLS handshakes {handshakes}; {','.join(protocols)}",
                    "small")
        self.figure("  install over HTTPS", f"{t.wall:.2f}", "s", fixture="small")
        shutil.rmtree(games, ignore_errors=True)

    # ---- signed releases -----------------------------------------------------------------
    def signed_site(self, version, signed):
        """`version`'s files again under another version's name (hard links, no more disk), its
        records with both SHA-256 fields and its documents signed by a key of the bench's own.
        Returns the new version and the public key file."""
        keys = self.work / "keys"
        public, secret = keys / "bench.pub", keys / "bench.key"
        if not public.exists():
            keys.mkdir(parents=True, exist_ok=True)
            subprocess.run(["minisign", "-G", "-W", "-f", "-p", str(public), "-s", str(secret)],
                           check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        source, target = self.site / version, self.site / signed
        if (target / ".made").exists():
            return signed, public
        shutil.rmtree(target, ignore_errors=True)
        doc = json.loads((source / "Manifest.hdiffpatch.json").read_text())
        for record in doc["files"]:
            published = source / record["path"].lstrip("/")
            (target / record["path"].lstrip("/")).parent.mkdir(parents=True, exist_ok=True)
            os.link(published, target / record["path"].lstrip("/"))
            data = published.read_bytes()
            record["compressed_sha256"] = hashlib.sha256(data).hexdigest()
            if record["uncompress"]:
                with zipfile.ZipFile(published) as z:
                    (entry,) = z.namelist()
                    record["uncompressed_sha256"] = hashlib.sha256(z.read(entry)).hexdigest()
            else:
                record["uncompressed_sha256"] = record["compressed_sha256"]
        doc["version"] = signed
        (target / "Manifest.hdiffpatch.json").write_text(json.dumps(doc))
        (target / "Manifest.json").write_text(json.dumps(dict(doc, patches=[])))
        for name in ("Manifest.hdiffpatch.json", "Manifest.json"):
            subprocess.run(["minisign", "-S", "-s", str(secret), "-m", str(target / name),
                            "-t", "version:" + signed], check=True, stdout=subprocess.DEVNULL,
                           stdin=subprocess.DEVNULL)
        (target / ".made").touch()
        return signed, public

    def trust_case(self):
        """What signatures and SHA-256 cost: install and verify of the 400-file case with
        --trustedPublicKey and every record's SHA-256 against the same job without them."""
        signed, public = self.signed_site("many", "many-signed")
        signed_games, plain_games = self.work / "games-signed", self.work / "games"
        trusted = ["--trustedPublicKey", str(public)]
        label = f"400 files, {self.opts.mib} MiB"
        self.compare(f"install {label} signed", self.fileherd_args(signed, signed_games) + trusted,
                     self.fileherd_args("many", plain_games), emptied(signed_games),
                     emptied(plain_games), 1.1, "vs the same install unsigned", MIXED)
        self.compare(f"verify {label} signed",
                     self.fileherd_args(signed, signed_games, verify=True) + trusted,
                     self.fileherd_args("many", plain_games, verify=True), None, None, 1.1,
                     "vs the same verify unsigned", MIXED)
        shutil.rmtree(signed_games, ignore_errors=True)
        shutil.rmtree(plain_games, ignore_errors=True)

    def sha256_figures(self):
        bench = Path(self.opts.bench_dir) / "sha256_bench"
        if not bench.exists():
            return
        text = subprocess.run([str(bench), str(self.work / "sha256"), str(self.opts.mib)],
                              capture_output=True, text=True).stdout
        for line in text.splitlines():
            name, value = line.split(": ", 1)
            number, unit = (value.split(" ", 1) + [""])[:2]
            self.figure(name, number, unit.split(" ")[0], fixture="random bytes")

    def in_process(self):
        planner = Path(self.opts.bench_dir) / "planner_bench"
        runner = Path(self.opts.bench_dir) / "task_runner_bench"
        if planner.exists():
            text = subprocess.run([str(planner)], capture_output=True, text=True).stdout
            verify = plan = None
            for line in text.splitlines():
                if line.startswith("verification pass alone"):
                    verify = line.rsplit(" in ", 1)[1].split()[0]
                if line.startswith("planned"):
                    plan = line.rsplit(" in ", 1)[1].split()[0]
            self.figure("planner 100k: verification pass", verify, "s", fixture="files absent")
            self.figure("planner 100k: update plan (all)", plan, "s", 0.5, fixture="files absent")
        if runner.exists():
            out = subprocess.run([str(runner), "--benchmark_filter=^BM_Run/",
                                  "--benchmark_format=json"], capture_output=True, text=True)
            per_item = json.loads(out.stdout)["benchmarks"][0]["per_item"]
            self.figure("task runner: per item", f"{per_item * 1e6:.2f}", "us", 3,
                        fixture="in process")

    def ready_case(self):
        """Ready runs and verifies over many installed files made by fileherd-publish (ready.py)."""
        import ready
        ready.Bench(argparse.Namespace(fileherd=self.opts.fileherd, publisher=self.opts.publisher,
                                       before=self.opts.before, work=str(self.work),
                                       runs=self.opts.runs, only="")).run()

    def run(self):
        self.work.mkdir(parents=True, exist_ok=True)
        self.make_site()
        self.nginx = Nginx(self.site, self.work / "nginx",
                           log_format="$connection $ssl_session_reused $server_protocol $scheme",
                           http2=True)
        self.nginx.start()
        only = set(self.opts.only.split(",")) if self.opts.only else None
        print(f"fileherd: {self.opts.fileherd}; patch tool: {self.opts.patch_tool}; "
              f"{self.opts.runs} alternated runs each after one warm-up pair; medians")
        print(f"| {'case':<38} | {'fileherd':>10} | {'baseline':>10} | {'ratio (min-max)':<20} "
              f"| {'goal':<8} | baseline")
        try:
            cases = [("install", lambda: self.install_case("many", f"400 files, {self.opts.mib} MiB",
                                                           2.5, MIXED)),
                     ("small", lambda: self.install_case("small", f"{self.opts.small} files of 4 KiB",
                                                         None, MIXED)),
                     ("big", self.big_case), ("update", self.update_case),
                     ("planner", self.in_process), ("million", self.million_case),
                     ("connections", self.connections_case), ("trust", self.trust_case),
                     ("sha256", self.sha256_figures), ("quick", self.quick_case),
                     ("publish", self.publish_case), ("publish-patches", self.publish_patches_case),
                     ("publish-big", self.publish_big_case),
                     ("publish-update", self.publish_update_case),
                     ("publish-million", self.publish_million_case), ("ready", self.ready_case)]
            if self.opts.before:
                cases.append(("before", self.before_case))
            for name, case in cases:
                if only is None or name in only:
                    case()
        finally:
            self.nginx.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--fileherd", required=True)
    parser.add_argument("--patch-tool", required=True)
    parser.add_argument("--publisher", default="",
                        help="fileherd-publish (default: beside --fileherd)")
    parser.add_argument("--bench-dir", default="", help="where planner_bench and task_runner_bench are")
    parser.add_argument("--work", default="/tmp/fileherd-bench")
    parser.add_argument("--before", default="",
                        help="another fileherd build: its jobs side by side with this one's")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--mib", type=int, default=1024, help="size of the big cases in MiB")
    parser.add_argument("--small", type=int, default=10000, help="number of small files")
    parser.add_argument("--update-files", type=int, default=16)
    parser.add_argument("--update-mib", type=int, default=64, help="size of each updated file")
    parser.add_argument("--publish-files", type=int, default=1000000,
                        help="files of the publisher's memory row")
    parser.add_argument("--only", default="",
                        help="comma-separated: install,small,big,update,planner,million,connections,"
                             "trust,sha256,quick,publish,publish-patches,publish-big,"
                             "publish-update,publish-million,ready,before")
    opts = parser.parse_args()
    # The program takes absolute paths only.
    opts.fileherd = str(Path(opts.fileherd).resolve())
    opts.patch_tool = str(Path(opts.patch_tool).resolve())
    if opts.before:
        opts.before = str(Path(opts.before).resolve())
    opts.publisher = str(Path(opts.publisher or Path(opts.fileherd).parent / "fileherd-publish").resolve())
    for tool in ("nginx", "curl", "unzip", "bsdiff", "openssl", "zip", "cp", "cat", "cksum",
                 "minisign"):
        if not shutil.which(tool) and not Path("/usr/sbin/" + tool).exists():
            raise SystemExit(f"compare.py needs {tool} (scripts/setup installs it)")
    Bench(opts).run()


if __name__ == "__main__":
    main()
