"""fileherd-publish's chunk store: the chunks and signed chunk indexes it writes beside the
versions, read back here with the zstd and minisign tools and an independent cutter written from
docs/chunk-store.md, and --check of them.

Usage: chunk_store_test.py --publisher PATH [--fileherd PATH --patch-tool PATH] [unittest args]
"""

import argparse
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from gamegen import minisign_keys  # noqa: E402
from runner import run_cases  # noqa: E402

PUBLISHER = None
CONFIG = '{"bundles": ["Apps/Helper.app"]}'
M = (1 << 64) - 1


def gear_table(seed):
    state, table = seed, []
    for _ in range(256):
        state = (state + 0x9E3779B97F4A7C15) & M
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M
        table.append(z ^ (z >> 31))
    return table


def cut(data: bytes, chunking) -> list:
    """The chunk lengths of `data` by the algorithm as docs/chunk-store.md states it."""
    gear = gear_table(chunking["gear_seed"])
    low, avg, high = chunking["min_size"], chunking["avg_size"], chunking["max_size"]
    b = avg.bit_length() - 1
    mask_short, mask_long = (M << (64 - (b + 2))) & M, (M << (64 - (b - 2))) & M
    lengths, pos = [], 0
    while pos < len(data):
        n = len(data) - pos
        if n <= low:
            lengths.append(n)
            break
        end, length, h = min(n, high), None, 0
        normal = min(avg, end)
        for i in range(low, end):
            h = ((h << 1) + gear[data[pos + i]]) & M
            if h & (mask_short if i < normal else mask_long) == 0:
                length = i + 1
                break
        lengths.append(length or end)
        pos += lengths[-1]
    return lengths


def unzstd(data: bytes) -> bytes:
    return subprocess.run(["zstd", "-d", "-q", "-c"], input=data, capture_output=True,
                          check=True).stdout


def write(root: Path, relative: str, data: bytes, executable=False):
    path = root / relative
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    path.chmod(0o755 if executable else 0o644)


def pack(seed: int, size: int) -> bytes:
    return random.Random(seed).randbytes(size)


def build_1_0(root: Path):
    write(root, "PackFiles/assets.pak", pack(1, 300_000))
    write(root, "data/small.txt", b"a small file, shorter than any chunk\n")
    write(root, "bin/game", pack(2, 50_000), executable=True)
    write(root, "empty.bin", b"")
    write(root, "Apps/Helper.app/Contents/MacOS/Helper", b"#!/bin/sh\necho helper\n", True)


def build_1_1(root: Path):
    """The pack with 1000 bytes inserted in the middle: every later byte shifts."""
    build_1_0(root)
    old = pack(1, 300_000)
    write(root, "PackFiles/assets.pak", old[:150_000] + pack(3, 1000) + old[150_000:])
    write(root, "data/small.txt", b"a small file, edited in 1.1\n")


class ChunkStoreTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="fileherd-chunks-"))
        self.site = self.tmp / "site"
        self.config = self.tmp / "publish.json"
        self.config.write_text(CONFIG)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def build(self, name, fill):
        root = self.tmp / "builds" / name
        root.mkdir(parents=True)
        fill(root)
        return root

    def publish(self, build, version, previous=(), extra=(), expect=0):
        args = [PUBLISHER, "--buildDirectory", str(build), "--gameVersion", version,
                "--outputDirectory", str(self.site), "--config", str(self.config),
                "--diffBinPath", "/usr/bin/bsdiff"]
        for old in previous:
            args += ["--previousVersion", old]
        run = subprocess.run(args + list(extra), capture_output=True, text=True, timeout=300)
        self.assertEqual(run.returncode, expect, run.stdout + run.stderr)
        return run

    def check(self, version, extra=()):
        return subprocess.run([PUBLISHER, "--check", str(self.site / version)] + list(extra),
                              capture_output=True, text=True, timeout=300)

    def chunk_files(self):
        return {p.relative_to(self.site).as_posix(): p.stat().st_ino
                for p in (self.site / "chunks").rglob("*") if p.is_file()}

    def index_of(self, version):
        """The index document and the key both manifests name it by, checked against each other."""
        directory = self.site / version
        keys = [json.loads((directory / name).read_text())["chunks"]
                for name in ("Manifest.hdiffpatch.json", "Manifest.json")]
        self.assertEqual(keys[0], keys[1])
        key = keys[0]
        self.assertEqual(key["index"], "/Chunks.json.zst")
        self.assertFalse(key["only"])
        stored = (directory / "Chunks.json.zst").read_bytes()
        self.assertEqual(key["index_size"], len(stored))
        self.assertEqual(key["index_sha256"], hashlib.sha256(stored).hexdigest())
        return json.loads(unzstd(stored))

    def assert_index_describes(self, version, build):
        index = self.index_of(version)
        self.assertEqual(index["version"], version)
        self.assertEqual(index["chunking"], {
            "algorithm": "fastcdc-gear64", "gear_seed": 0x66696c6568657264,
            "min_size": 4096, "avg_size": 16384, "max_size": 65536})
        manifest = json.loads((self.site / version / "Manifest.hdiffpatch.json").read_text())
        single = sorted(r["destination"] for r in manifest["files"]
                        if r["action"] != "delete" and r.get("uncompressed_sha256"))
        self.assertEqual([f["destination"] for f in index["files"]], single)
        self.assertNotIn("/Apps/Helper.app", single)
        for entry in index["files"]:
            data = (build / entry["destination"][1:]).read_bytes()
            self.assertEqual(entry["size"], len(data), entry["destination"])
            self.assertEqual(entry["sha256"], hashlib.sha256(data).hexdigest())
            self.assertEqual([length for _, length in entry["chunks"]],
                             cut(data, index["chunking"]), entry["destination"])
            rebuilt = b""
            for digest, length in entry["chunks"]:
                content = unzstd((self.site / "chunks" / digest[:2] / digest).read_bytes())
                self.assertEqual(len(content), length)
                self.assertEqual(hashlib.sha256(content).hexdigest(), digest)
                rebuilt += content
            self.assertEqual(rebuilt, data, entry["destination"])
        return index

    def test_the_store_holds_every_file_once_and_a_new_version_adds_only_its_changes(self):
        public, secret = minisign_keys(self.tmp / "keys")
        b10, b11 = self.build("1.0", build_1_0), self.build("1.1", build_1_1)
        first = self.publish(b10, "1.0", extra=["--signingKey", str(secret)])
        index10 = self.assert_index_describes("1.0", b10)
        stored10 = self.chunk_files()
        references = sum(len(f["chunks"]) for f in index10["files"])
        distinct = {d for f in index10["files"] for d, _ in f["chunks"]}
        self.assertEqual(len(stored10), len(distinct))
        match = re.search(r"Chunk store: (\d+) new chunks, (\d+) bytes \((\d+) before compression\), "
                          r"of the version's (\d+) chunks in (\d+) files", first.stdout)
        self.assertIsNotNone(match, first.stdout)
        self.assertEqual(int(match[1]), len(distinct))
        self.assertEqual(int(match[2]), sum((self.site / p).stat().st_size for p in stored10))
        self.assertEqual(int(match[4]), references)
        self.assertEqual(int(match[5]), len(index10["files"]))

        # The index is signed as the manifests are: the real minisign, its trusted comment.
        verified = subprocess.run(["minisign", "-V", "-p", str(public), "-m",
                                   str(self.site / "1.0" / "Chunks.json.zst")],
                                  capture_output=True, text=True)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        self.assertIn("Trusted comment: version:1.0", verified.stdout)

        second = self.publish(b11, "1.1", ["1.0"], extra=["--signingKey", str(secret)])
        self.assert_index_describes("1.1", b11)
        stored11 = self.chunk_files()
        # Nothing stored is written again; the shifted pack costs the chunks around the insertion.
        for name, inode in stored10.items():
            self.assertEqual(stored11.get(name), inode, name)
        added = len(stored11) - len(stored10)
        match = re.search(r"Chunk store: (\d+) new chunks", second.stdout)
        self.assertEqual(int(match[1]), added, second.stdout)
        self.assertGreaterEqual(added, 2)  # the edited small file and the pack's middle
        self.assertLessEqual(added, 4)

        for version in ("1.0", "1.1"):
            run = self.check(version, ["--trustedPublicKey", str(public)])
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertIn("its chunk index is sound", run.stdout)
        # Another key does not sign the index either.
        other, _ = minisign_keys(self.tmp / "keys", "other")
        run = self.check("1.1", ["--trustedPublicKey", str(other)])
        self.assertEqual(run.returncode, 50)
        self.assertIn("Chunks.json.zst", run.stderr)

    def test_check_names_each_damaged_missing_or_foreign_chunk_and_index(self):
        b10 = self.build("1.0", build_1_0)
        self.publish(b10, "1.0")
        index = self.index_of("1.0")
        pak = next(f for f in index["files"] if f["destination"] == "/PackFiles/assets.pak")
        damaged, missing = pak["chunks"][1][0], pak["chunks"][2][0]
        # A valid frame of other bytes under the name, and a chunk gone.
        other = subprocess.run(["zstd", "-q", "-c"], input=b"not the chunk", capture_output=True,
                               check=True).stdout
        (self.site / "chunks" / damaged[:2] / damaged).write_bytes(other)
        (self.site / "chunks" / missing[:2] / missing).unlink()
        run = self.check("1.0")
        self.assertEqual(run.returncode, 50, run.stdout + run.stderr)
        self.assertIn(f"chunks/{damaged[:2]}/{damaged}: ", run.stderr)
        self.assertIn(f"chunks/{missing[:2]}/{missing}: ", run.stderr)
        self.assertIn("(a chunk of /PackFiles/assets.pak)", run.stderr)

        # An index other than the one the manifests name.
        b11 = self.build("1.1", build_1_1)
        self.publish(b11, "1.1")
        shutil.copy(self.site / "1.1" / "Chunks.json.zst", self.site / "1.0" / "Chunks.json.zst")
        run = self.check("1.0")
        self.assertEqual(run.returncode, 50)
        self.assertIn("Chunks.json.zst: not the index the manifests name", run.stderr)
        self.assertIn("version \"1.1\", the manifests say \"1.0\"", run.stderr)

    def test_a_stored_name_is_never_written_again_and_chunks_is_no_version(self):
        # The small file is one chunk, named by its whole content's hash.
        b10 = self.build("1.0", build_1_0)
        digest = hashlib.sha256((b10 / "data/small.txt").read_bytes()).hexdigest()
        planted = self.site / "chunks" / digest[:2] / digest
        planted.parent.mkdir(parents=True)
        planted.write_bytes(b"planted before the release")
        self.publish(b10, "1.0")
        self.assertEqual(planted.read_bytes(), b"planted before the release")
        run = self.check("1.0")
        self.assertEqual(run.returncode, 50)
        self.assertIn(f"chunks/{digest[:2]}/{digest}: not a Zstandard frame", run.stderr)

        for option in (["--gameVersion", "chunks"], ["--gameVersion", "2.0", "--previousVersion",
                                                     "chunks"]):
            args = [PUBLISHER, "--buildDirectory", str(b10), "--outputDirectory", str(self.site)]
            run = subprocess.run(args + option, capture_output=True, text=True)
            self.assertEqual(run.returncode, 10, run.stderr)
            self.assertIn('Invalid ', run.stderr)
            self.assertIn('"chunks"', run.stderr)

    def test_names_the_store_and_the_publisher_use_in_a_version_folder_are_refused(self):
        # A build's ".work" folder was deleted with the diff tool's inputs, its ".chunks" moved
        # into the store, and a top-level "Chunks.json.zst" took the index's place.
        for relative in (".work/a.bin", ".chunks/ab/cd", "Chunks.json.zst",
                         "chunks.json.zst.minisig", ".Work/b.bin"):
            with self.subTest(relative):
                def fill(root, relative=relative):
                    build_1_0(root)
                    write(root, relative, pack(4, 5000))
                build = self.build(relative.replace("/", "_"), fill)
                run = self.publish(build, "1.0", expect=20)
                top = relative.split("/")[0]
                self.assertIn(f"{top}: the name is reserved for fileherd's own use", run.stderr)
                self.assertFalse(self.site.exists() and any(self.site.iterdir()))

    def test_unchanged_files_are_reused_whatever_order_the_previous_versions_come_in(self):
        b10, b11 = self.build("1.0", build_1_0), self.build("1.1", build_1_1)
        self.publish(b10, "1.0")
        self.publish(b11, "1.1", ["1.0"])
        # 1.2 is 1.1 again: two of its files differ from 1.0's, and 1.1, listed after 1.0, lends
        # them all the same; a file is reused from the version that has its content.
        b12 = self.build("1.2", build_1_1)
        run = self.publish(b12, "1.2", ["1.0", "1.1"])
        match = re.search(r"Published version 1\.2 in .*: (\d+) files \((\d+) as archives, (\d+) reused\)",
                          run.stdout)
        self.assertIsNotNone(match, run.stdout)
        files, reused = int(match[1]), int(match[3])
        self.assertEqual(reused, files - 1, run.stdout)  # all but the bundle


def main():
    global PUBLISHER
    parser = argparse.ArgumentParser()
    parser.add_argument("--publisher", required=True)
    parser.add_argument("--fileherd")
    parser.add_argument("--patch-tool")
    args, rest = parser.parse_known_args()
    PUBLISHER = os.path.abspath(args.publisher)
    run_cases(rest)


if __name__ == "__main__":
    main()
