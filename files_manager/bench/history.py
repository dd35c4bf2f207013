#!/usr/bin/env python3
"""Updates over a release history: fileherd's bytes beside casync's and rsync -z's.

Usage: history.py --fileherd PATH --publisher PATH --patch-tool PATH [--mib N] [--seed N]
                  [--averages 16384,32768,65536] [--work DIR] [--no-chunks-only] [--no-ideal]

Generates a seeded six-version history of a game (1.0 to 1.5): four pack files of many small
assets with their table of contents at the end (an asset added or removed shifts every later
byte), 21 level folders that each hold a level.dat, a textures.pak and a config.json (names that
repeat), two executables rebuilt for every version (code moves, so addresses change all over
them) and hundreds of small scripts and shaders, a tenth of them edited per version. Every
version is published with fileherd-publish (patches from the version before, the studio's way,
with bsdiff) into an endpoint per chunk average, and once more with --chunksOnly into an
endpoint of its own (no full files, no patches: every file comes from the chunk store), served by
nginx on 127.0.0.1, and then:

- updates to 1.5 from every older version, a fresh install of 1.5, and a repair of 4 KiB damaged
  in the largest pack: fileherd's bytes from nginx's access log (what the fileherd under test
  fetches: manifests, indexes, patches, chunks where it builds from them, full files), for each
  endpoint, and what the chunk store alone would cost a client (the chunks the target's index
  lists that the installed version's index does not, compressed, plus the index), per average;
- the ideal: per changed or added file, the smaller of `zstd -19 --long --patch-from=OLD NEW`
  and `zstd -19 --long NEW` (Debian packages no hdiffz; zstd's patch mode is the long-range delta
  it has), the 4 KiB themselves for the repair;
- the same with casync (Debian's casync, the same trees, 64 KiB and 16 KiB average chunks, over
  the same nginx, the installed tree as its seed) and rsync -z (an rsync daemon on 127.0.0.1,
  the installed tree as its basis);
- the storage of each: the endpoint (versions and chunk store), casync's stores and indexes, and
  the six trees rsync serves.

MB = 10^6 bytes. Needs nginx, casync, rsync, zstd and bsdiff (scripts/setup installs them).
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
from server import Nginx  # noqa: E402

VERSIONS = ["1.0", "1.1", "1.2", "1.3", "1.4", "1.5"]
VARIANT = "client"
LETTERS = bytes(range(97, 113)) * 16  # 256 bytes onto 16 letters: text-like, half compressible


def text_like(rng, size):
    return rng.randbytes(size).translate(LETTERS)


def asset(rng, size):
    """An asset: half of them text-like, half random (textures, sounds)."""
    return text_like(rng, size) if rng.random() < 0.5 else rng.randbytes(size)


class History:
    """The state that evolves from version to version."""

    def __init__(self, seed, scale):
        self.rng = random.Random(seed)
        self.scale = scale
        rng = self.rng
        self.packs = {}
        for name, mib in (("PackFiles/base.pak", 152), ("PackFiles/world.pak", 100),
                          ("PackFiles/audio.pak", 60), ("PackFiles/ui.pak", 30)):
            assets, total = [], 0
            while total < mib * scale * 2**20:
                size = rng.randrange(4096, 65536)
                assets.append([f"asset{len(assets)}", asset(rng, size)])
                total += size
            self.packs[name] = assets
        self.levels = {}
        for n in range(1, 22):
            folder = f"levels/level{n:02d}"
            self.levels[folder] = {
                "level.dat": bytearray(asset(rng, int(2 * 2**20 * scale))),
                "textures.pak": bytearray(rng.randbytes(int(5 * 2**20 * scale))),
                "config.json": json.dumps({"level": n, "fog": 0.5, "music": f"track{n}",
                                           "spawn": [rng.randrange(100) for _ in range(300)]},
                                          indent=2).encode(),
            }
        self.programs = {}
        for name, mib in (("bin/Quillmere", 20), ("bin/QuillTool", 5)):
            functions, total = [], 0
            while total < mib * scale * 2**20:
                size = rng.randrange(200, 4000)
                functions.append(rng.randbytes(size))
                total += size
            self.programs[name] = functions
        self.small = {}
        for i in range(300):
            self.small[f"scripts/s{i:03d}.lua"] = text_like(rng, rng.randrange(2000, 20000))
        for i in range(200):
            self.small[f"shaders/sh{i:03d}.glsl"] = text_like(rng, rng.randrange(1000, 8000))

    def evolve(self):
        rng = self.rng
        for assets in self.packs.values():
            for _ in range(max(1, len(assets) // 100)):  # about 1% replaced
                assets[rng.randrange(len(assets))][1] = asset(rng, rng.randrange(4096, 65536))
            for _ in range(max(1, len(assets) // 200)):  # 0.5% added anywhere
                assets.insert(rng.randrange(len(assets)),
                              [f"new{rng.randrange(10**9)}", asset(rng, rng.randrange(4096, 65536))])
            for _ in range(max(1, len(assets) // 300)):  # 0.3% removed
                del assets[rng.randrange(len(assets))]
        for folder in rng.sample(sorted(self.levels), 3):
            level = self.levels[folder]
            for _ in range(10):
                at = rng.randrange(len(level["level.dat"]) - 100)
                level["level.dat"][at:at + 100] = rng.randbytes(100)
            at = rng.randrange(len(level["textures.pak"]))
            level["textures.pak"][at:at] = rng.randbytes(65536)
            config = json.loads(level["config.json"])
            config["fog"] = round(rng.random(), 3)
            level["config.json"] = json.dumps(config, indent=2).encode()
        for functions in self.programs.values():
            for _ in range(max(1, len(functions) // 50)):  # 2% of the code changes
                functions[rng.randrange(len(functions))] = rng.randbytes(rng.randrange(200, 4000))
            for _ in range(max(1, len(functions) // 200)):
                functions.insert(rng.randrange(len(functions)), rng.randbytes(rng.randrange(200, 4000)))
        for name in rng.sample(sorted(self.small), len(self.small) // 10):
            data = bytearray(self.small[name])
            at = rng.randrange(len(data))
            data[at:at + 40] = text_like(rng, 60)
            self.small[name] = bytes(data)

    def write(self, root: Path):
        def put(relative, data, executable=False):
            path = root / relative
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
            path.chmod(0o755 if executable else 0o644)

        for name, assets in self.packs.items():
            body, toc, offset = [], [], 0
            for asset_name, data in assets:
                toc.append([asset_name, offset, len(data)])
                body.append(data)
                offset += len(data)
            put(name, b"".join(body) + json.dumps(toc).encode())
        for folder, files in self.levels.items():
            for name, data in files.items():
                put(f"{folder}/{name}", bytes(data))
        for name, functions in self.programs.items():
            # Every function starts with the addresses of its neighbours: when code moves, they
            # change all over the file, as a rebuilt program's do.
            out, address = [], 0
            for i, code in enumerate(functions):
                out.append(address.to_bytes(4, "little") + (address + 4096).to_bytes(4, "little"))
                out.append(code)
                address += 8 + len(code)
            put(name, b"".join(out), executable=True)
        for name, data in self.small.items():
            put(name, data)


def tree_bytes(root: Path, files_only=False) -> int:
    """Bytes of the files below `root`; `files_only`: all but the manifests and the chunk index,
    which a chunks-only endpoint would keep."""
    keep = {"Manifest.json", "Manifest.hdiffpatch.json", "Chunks.json.zst", ".publish-index.json"}
    return sum(p.stat().st_size for p in root.rglob("*")
               if p.is_file() and not p.is_symlink() and not (files_only and p.name in keep))


def mb(n: int) -> str:
    return f"{n / 1e6:.2f}"


def run(args, **kw):
    done = subprocess.run(args, capture_output=True, text=True, **kw)
    if done.returncode != 0:
        raise RuntimeError(f"{args[0]} failed ({done.returncode}): {done.stdout[-2000:]}{done.stderr[-2000:]}")
    return done


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Bench:
    def __init__(self, opts):
        self.opts = opts
        self.work = Path(opts.work or tempfile.mkdtemp(prefix="fileherd-history-"))
        self.builds = self.work / "builds"
        self.serve = self.work / "serve"
        self.nginx = None
        self.rows = {}  # row -> {column: text}

    def put(self, row, column, value):
        self.rows.setdefault(row, {})[column] = value

    def served_bytes(self, action, prefix, what=""):
        """Runs `action` and returns the body bytes nginx sent for paths under `prefix`; says on
        standard error where they went (documents, chunk indexes, chunks, patches, files)."""
        self.nginx.clear_requests()
        action()
        time.sleep(0.3)
        total, kinds = 0, {}
        for line in self.nginx.requests():
            parts = line.split('"')
            request = parts[1].split() if len(parts) > 2 else []
            if len(request) > 1 and request[1].startswith(prefix):
                sent = int(parts[2].split()[1])
                total += sent
                path = request[1][len(prefix):]
                kind = ("documents" if "/Manifest" in path else
                        "indexes" if "/Chunks.json.zst" in path else
                        "chunks" if path.startswith("chunks/") else
                        "patches" if "/patches/" in path else "files")
                kinds[kind] = kinds.get(kind, 0) + sent
        if what:
            print(f"{what}: {mb(total)} MB = " +
                  ", ".join(f"{kind} {mb(n)}" for kind, n in sorted(kinds.items())), file=sys.stderr)
        return total

    # ---- the history

    def generate(self):
        scale = self.opts.mib / 538
        history = History(self.opts.seed, scale)
        for i, version in enumerate(VERSIONS):
            if i:
                history.evolve()
            history.write(self.builds / version)
        print(f"history: {len(VERSIONS)} versions of {mb(tree_bytes(self.builds / '1.5'))} MB "
              f"(seed {self.opts.seed})", file=sys.stderr)

    # ---- fileherd

    @staticmethod
    def column(average, only=False):
        return (f"fileherd --chunksOnly ({average // 1024}K)" if only
                else f"fileherd ({average // 1024}K store)")

    @staticmethod
    def site_name(average, only=False):
        return f"site{average}{'only' if only else ''}"

    def publish(self, average, only=False):
        site = self.serve / self.site_name(average, only)
        column = self.column(average, only)
        spent = 0.0
        for i, version in enumerate(VERSIONS):
            args = [self.opts.publisher, "--buildDirectory", str(self.builds / version),
                    "--gameVersion", version, "--outputDirectory", str(site),
                    "--diffBinPath", shutil.which("bsdiff"), "--chunkAverage", str(average),
                    "--logLevel", "warn"]
            if i:
                args += ["--previousVersion", VERSIONS[i - 1]]
            if only:
                args.append("--chunksOnly")
            started = time.time()
            run(args)
            spent += time.time() - started
            print(f"published {version} at {average // 1024} KiB{' chunks only' if only else ''} "
                  f"in {time.time() - started:.1f}s", file=sys.stderr)
        chunks = tree_bytes(site / "chunks")
        self.put("storage (MB)", column, f"{mb(tree_bytes(site))} (chunks {mb(chunks)})")
        if not only:
            self.put("storage (MB)", f"chunks alone {average // 1024}K",
                     f"{mb(chunks + sum(tree_bytes(site / v) - tree_bytes(site / v, True) for v in VERSIONS))}")
        self.put("publishing the six versions (s)", column, f"{spent:.1f}")
        return site

    def fileherd(self, games, site, version, extra=()):
        args = [self.opts.fileherd, "--gameFilesEndpoint", f"{self.nginx.http}/{site.name}",
                "--gameVersion", version, "--gameDirectory", str(games), "--gameClientVariant",
                VARIANT, "--patchBinPath", self.opts.patch_tool, "--logLevel", "warn"]
        done = run(args + list(extra))
        # A fallback costs bytes the figures then include: say so beside them.
        for line in done.stdout.splitlines():
            if "fallback" in line:
                print(f"{site.name} {version}: {line[:300]}", file=sys.stderr)

    @staticmethod
    def index(site, version):
        data = subprocess.run(["zstd", "-d", "-q", "-c", str(site / version / "Chunks.json.zst")],
                              capture_output=True, check=True).stdout
        return json.loads(data)

    def chunk_cost(self, site, target, held):
        """Compressed bytes of the target's chunks that `held` lacks, plus the index."""
        need = {d for f in target["files"] for d, _ in f["chunks"]} - held
        return sum((site / "chunks" / d[:2] / d).stat().st_size for d in need)

    def run_fileherd(self, average, site, only=False):
        column = self.column(average, only)
        chunks_column = f"chunks alone {average // 1024}K"
        target = self.index(site, "1.5")
        index_size = (site / "1.5" / "Chunks.json.zst").stat().st_size
        prefix = f"/{site.name}/"
        for version in VERSIONS[:-1]:
            games = self.work / "games" / f"{site.name}-{version}"
            shutil.rmtree(games, ignore_errors=True)
            self.fileherd(games, site, version)
            sent = self.served_bytes(lambda: self.fileherd(games, site, "1.5"), prefix,
                                     f"{column} {version} → 1.5")
            self.put(f"{version} → 1.5", column, mb(sent))
            self.check_installed(games, "1.5")
            if not only:
                held = {d for f in self.index(site, version)["files"] for d, _ in f["chunks"]}
                self.put(f"{version} → 1.5", chunks_column,
                         mb(self.chunk_cost(site, target, held) + index_size))
            shutil.rmtree(games, ignore_errors=True)
        games = self.work / "games" / f"{site.name}-fresh"
        shutil.rmtree(games, ignore_errors=True)
        sent = self.served_bytes(lambda: self.fileherd(games, site, "1.5"), prefix,
                                 f"{column} fresh install")
        self.put("fresh install of 1.5", column, mb(sent))
        self.check_installed(games, "1.5")
        if not only:
            self.put("fresh install of 1.5", chunks_column,
                     mb(self.chunk_cost(site, target, set()) + index_size))
        # Repair: 4 KiB damaged in the middle of the largest pack.
        pack = games / VARIANT / "PackFiles/base.pak"
        self.damage(pack)
        sent = self.served_bytes(lambda: self.fileherd(games, site, "1.5"), prefix,
                                 f"{column} repair")
        self.put("repair of 4 KiB in base.pak", column, mb(sent))
        self.check_installed(games, "1.5")
        if only:
            shutil.rmtree(games, ignore_errors=True)
            return
        damaged = pack.read_bytes()
        entry = next(f for f in target["files"] if f["destination"] == "/PackFiles/base.pak")
        held, at = set(), 0
        for digest, length in entry["chunks"]:
            if hashlib.sha256(damaged[at:at + length]).hexdigest() == digest:
                held.add(digest)
            at += length
        for f in target["files"]:
            if f["destination"] != "/PackFiles/base.pak":
                held.update(d for d, _ in f["chunks"])
        self.put("repair of 4 KiB in base.pak", chunks_column,
                 mb(self.chunk_cost(site, target, held) + index_size))
        shutil.rmtree(games, ignore_errors=True)

    def check_installed(self, games, version):
        """The installed tree is the build's, byte for byte: a figure of a wrong install counts
        for nothing."""
        build = self.builds / version
        for path in build.rglob("*"):
            if path.is_file() and not path.is_symlink():
                got = games / VARIANT / path.relative_to(build)
                if not got.is_file() or got.read_bytes() != path.read_bytes():
                    raise RuntimeError(f"{got} is not the build's {path}")

    # ---- the ideal

    def run_ideal(self):
        """Per file of 1.5 that an older version lacks or has otherwise, the smaller of zstd's
        long-range delta from the old file and zstd of the new one alone."""
        new_root = self.builds / "1.5"
        files = sorted(p.relative_to(new_root) for p in new_root.rglob("*")
                       if p.is_file() and not p.is_symlink())
        scratch = self.work / "ideal"
        scratch.mkdir(exist_ok=True)

        def zstd_size(new, old=None):
            size = new.stat().st_size
            window = max(20, min(31, (2 * size).bit_length()))
            args = ["zstd", "-q", "-19", f"--long={window}", "-c", str(new)]
            if old is not None:
                args[4:4] = [f"--patch-from={old}"]
            out = subprocess.run(args, capture_output=True, check=True).stdout
            return len(out)

        import concurrent.futures
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            alone = dict(zip(files, pool.map(lambda f: zstd_size(new_root / f), files)))
            self.put("fresh install of 1.5", "ideal", mb(sum(alone.values())))
            for version in VERSIONS[:-1]:
                old_root = self.builds / version

                def cost(relative):
                    old = old_root / relative
                    new = new_root / relative
                    if old.is_file() and old.read_bytes() == new.read_bytes():
                        return 0
                    if not old.is_file():
                        return alone[relative]
                    return min(alone[relative], zstd_size(new, old))

                self.put(f"{version} → 1.5", "ideal", mb(sum(pool.map(cost, files))))
        self.put("repair of 4 KiB in base.pak", "ideal", mb(4096))

    # ---- casync

    def run_casync(self, average):
        name = f"casync{average // 1024}"
        store = self.serve / name
        column = f"casync {average // 1024}K"
        store.mkdir(parents=True, exist_ok=True)
        for version in VERSIONS:
            run(["casync", "make", f"--store={store}/store.castr", f"--chunk-size={average}",
                 "--compression=zstd", f"{store}/{version}.caidx", str(self.builds / version)])
        self.put("storage (MB)", column, mb(tree_bytes(store)))
        url = f"{self.nginx.http}/{name}"

        def extract(out, seed=None):
            args = ["casync", "extract", f"--store={url}/store.castr", "--reflink=no",
                    "--hardlink=no", f"{url}/1.5.caidx", str(out)]
            if seed:
                args.insert(2, f"--seed={seed}")
            run(args)

        for version in VERSIONS[:-1]:
            out = self.work / "casync-out"
            shutil.rmtree(out, ignore_errors=True)
            sent = self.served_bytes(lambda: extract(out, self.builds / version), f"/{name}/")
            self.put(f"{version} → 1.5", column, mb(sent))
        out = self.work / "casync-out"
        shutil.rmtree(out, ignore_errors=True)
        self.put("fresh install of 1.5", column, mb(self.served_bytes(lambda: extract(out), f"/{name}/")))
        damaged = self.work / "casync-damaged"
        shutil.rmtree(damaged, ignore_errors=True)
        shutil.copytree(out, damaged, symlinks=True)
        self.damage(damaged / "PackFiles/base.pak")
        shutil.rmtree(out, ignore_errors=True)
        self.put("repair of 4 KiB in base.pak", column,
                 mb(self.served_bytes(lambda: extract(out, damaged), f"/{name}/")))
        shutil.rmtree(out, ignore_errors=True)
        shutil.rmtree(damaged, ignore_errors=True)

    @staticmethod
    def damage(pack: Path):
        with open(pack, "r+b") as f:
            f.seek(pack.stat().st_size // 2)
            f.write(random.Random(9).randbytes(4096))

    # ---- rsync

    def run_rsync(self):
        port = free_port()
        conf = self.work / "rsyncd.conf"
        conf.write_text(f"use chroot = false\nlog file = {self.work}/rsyncd.log\n"
                        f"[b]\npath = {self.builds}\nread only = true\n")
        daemon = subprocess.Popen(["rsync", "--daemon", "--no-detach", f"--port={port}",
                                   "--address=127.0.0.1", f"--config={conf}"])
        try:
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                    break
                except OSError:
                    time.sleep(0.05)

            def pull(dest):
                done = run(["rsync", "-rlptz", "--no-whole-file", "--stats",
                            f"rsync://127.0.0.1:{port}/b/1.5/", str(dest) + "/"])
                for line in done.stdout.splitlines():
                    if line.startswith("Total bytes received:"):
                        return int(line.split(":")[1].replace(",", "").split()[0])
                raise RuntimeError("rsync gave no statistics")

            dest = self.work / "rsync-dest"
            for version in VERSIONS[:-1]:
                shutil.rmtree(dest, ignore_errors=True)
                shutil.copytree(self.builds / version, dest, symlinks=True)
                self.put(f"{version} → 1.5", "rsync -z", mb(pull(dest)))
            shutil.rmtree(dest, ignore_errors=True)
            dest.mkdir()
            self.put("fresh install of 1.5", "rsync -z", mb(pull(dest)))
            self.damage(dest / "PackFiles/base.pak")
            self.put("repair of 4 KiB in base.pak", "rsync -z", mb(pull(dest)))
            shutil.rmtree(dest, ignore_errors=True)
        finally:
            daemon.terminate()
            daemon.wait()
        self.put("storage (MB)", "rsync -z", mb(sum(tree_bytes(self.builds / v) for v in VERSIONS)))

    def table(self):
        order = [f"{v} → 1.5" for v in VERSIONS[:-1]] + [
            "fresh install of 1.5", "repair of 4 KiB in base.pak", "storage (MB)",
            "publishing the six versions (s)"]
        columns = []
        for kind in ("fileherd (", "fileherd --chunksOnly", "chunks alone", "casync 64K",
                     "casync 16K", "rsync", "ideal"):
            for cells in self.rows.values():
                for column in cells:
                    if column.startswith(kind) and column not in columns:
                        columns.append(column)
        lines = ["| from → 1.5 (MB) | " + " | ".join(columns) + " |",
                 "|---|" + "--:|" * len(columns)]
        for row in order:
            cells = self.rows.get(row, {})
            lines.append(f"| {row} | " + " | ".join(cells.get(c, "–") for c in columns) + " |")
        return "\n".join(lines)

    def main(self):
        self.generate()
        self.serve.mkdir(parents=True, exist_ok=True)
        self.nginx = Nginx(self.serve, self.work / "nginx")
        self.nginx.start()
        try:
            for average in self.opts.averages:
                site = self.publish(average)
                self.run_fileherd(average, site)
            if self.opts.chunks_only:
                average = self.opts.averages[0]
                self.run_fileherd(average, self.publish(average, only=True), only=True)
            for average in (65536, 16384):
                self.run_casync(average)
            self.run_rsync()
            if self.opts.ideal:
                self.run_ideal()
        finally:
            self.nginx.stop()
        print(f"MB = 10^6 bytes; {self.opts.mib} MiB scale of the history, seed {self.opts.seed}; "
              f"fileherd publishes patches from the version before (bsdiff)")
        print(self.table())
        if not self.opts.work:
            shutil.rmtree(self.work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--fileherd", required=True)
    parser.add_argument("--publisher", required=True)
    parser.add_argument("--patch-tool", required=True)
    parser.add_argument("--mib", type=int, default=128, help="about the size of one version")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--averages", default="16384",
                        help="chunk averages to publish with, comma-separated")
    parser.add_argument("--work", help="keep the trees, endpoints and stores here")
    parser.add_argument("--no-chunks-only", dest="chunks_only", action="store_false",
                        help="skip the endpoint published with --chunksOnly (at the first average)")
    parser.add_argument("--no-ideal", dest="ideal", action="store_false",
                        help="skip the ideal column (zstd -19 of every changed file and its delta)")
    opts = parser.parse_args()
    opts.averages = [int(a) for a in opts.averages.split(",")]
    opts.fileherd = os.path.abspath(opts.fileherd)
    opts.publisher = os.path.abspath(opts.publisher)
    opts.patch_tool = os.path.abspath(opts.patch_tool)
    Bench(opts).main()


if __name__ == "__main__":
    main()
