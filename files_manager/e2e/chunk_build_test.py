"""fileherd building files from the chunk store that fileherd-publish writes beside the versions:
an update from a version that no patch set starts from, and a repair of a few damaged bytes,
fetch only the chunks the installed files lack; a fresh install from a chunks-only endpoint comes
from chunks alone; the installed trees are the build folders.

Usage: chunk_build_test.py --fileherd PATH --publisher PATH --patch-tool PATH [unittest args]
"""

import json
import os
import random
import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import publish_test  # noqa: E402
from gamegen import content  # noqa: E402
from events_check import schema_errors  # noqa: E402
from publish_test import Case, VARIANT, client_bundle, write  # noqa: E402
from server import Nginx  # noqa: E402


def pack(seed: str, size: int, version: int) -> bytes:
    """A pack of many small assets with its table of contents at the end: each version inserts
    an asset near the front, which shifts every later byte, and rewrites the table."""
    assets = [content(f"{seed} asset {i}", 4_000) for i in range(size // 4_000)]
    for v in range(1, version + 1):
        assets.insert(v * 3, content(f"{seed} asset added in {v}", 2_500))
    toc = "".join(f"{i}:{len(a)}\n" for i, a in enumerate(assets)).encode()
    return b"".join(assets) + toc


def build(version: int):
    def make(root: Path):
        client_bundle(root, "1.0")
        write(root, "Apps/Helper.app/Contents/MacOS/Helper", b"#!/bin/sh\necho helper\n", True)
        for name in ("textures", "sounds"):
            write(root, f"PackFiles/{name}.pak", pack(name, 600_000, version))
        write(root, "data/level.dat", content(f"level of {version}", 50_000))
    return make


def body_bytes(nginx, fragment=""):
    """What nginx sent for the requests whose line holds `fragment` (its default log layout)."""
    total = 0
    for line in nginx.requests():
        if fragment in line:
            total += int(line.split('" ', 1)[1].split()[1])
    return total


def indexed(version_folder: Path):
    """The destinations that the version's chunk index lists."""
    index = json.loads(subprocess.run(["zstd", "-dc", str(version_folder / "Chunks.json.zst")],
                                      check=True, capture_output=True).stdout)
    return {f["destination"] for f in index["files"]}


class ChunkBuildTest(Case):
    def setUp(self):
        super().setUp()
        self.builds = [self.build(f"1.{v}", build(v)) for v in range(3)]
        self.publish(self.builds[0], "1.0")
        self.publish(self.builds[1], "1.1", ["1.0"])
        # A studio's release: patches from the version before only.
        self.publish(self.builds[2], "1.2", ["1.1"])
        self.nginx = Nginx(self.site, self.tmp / "nginx")
        self.nginx.start()
        self.games = self.tmp / "games"

    def test_an_update_with_no_patch_set_fetches_only_the_chunks_it_lacks(self):
        self.assertRan(self.fileherd(self.games, "1.0"))
        self.nginx.clear_requests()
        run = self.fileherd(self.games, "1.2")
        self.assertRan(run)
        self.assertInstalled(self.games, self.builds[2])
        self.assertNotIn("fallback", run.stdout)
        fetched = self.requests_since(0)
        for name in ("textures", "sounds"):
            self.assertNotIn(f"GET /1.2/PackFiles/{name}.pak.zip HTTP/1.1", fetched)
            self.assertNotIn(f"GET /1.2/PackFiles/{name}.pak HTTP/1.1", fetched)
        self.assertTrue(any(r.startswith("GET /chunks/") for r in fetched), fetched)
        full = sum((self.site / "1.2" / p).stat().st_size for p in
                   ("PackFiles/textures.pak.zip", "PackFiles/sounds.pak.zip")
                   if (self.site / "1.2" / p).exists()) or 1_200_000
        chunks = body_bytes(self.nginx, "GET /chunks/")
        print(f"update 1.0 -> 1.2: {chunks} bytes of chunks for packs of {full} bytes as published; "
              f"{body_bytes(self.nginx)} bytes in all", file=sys.stderr)
        self.assertLess(chunks, full // 4)

        verify = self.fileherd(self.games, "1.2", verify=True)
        self.assertRan(verify)

    def test_a_repair_of_a_few_damaged_bytes_fetches_their_chunks(self):
        self.assertRan(self.fileherd(self.games, "1.2"))
        damaged = self.games / VARIANT / "PackFiles/textures.pak"
        data = bytearray(damaged.read_bytes())
        data[300_000:300_000 + 4096] = b"\0" * 4096
        damaged.write_bytes(bytes(data))
        self.nginx.clear_requests()
        run, records = self.fileherd_json(self.games, "1.2")
        self.assertRan(run)
        self.assertInstalled(self.games, self.builds[2])
        fetched = self.requests_since(0)
        self.assertNotIn("GET /1.2/PackFiles/textures.pak.zip HTTP/1.1", fetched)
        sent = body_bytes(self.nginx)
        # The file event: the chunks fetched came over the network, the rest from the copy.
        repaired = [r for r in records if r["event"] == "file"]
        self.assertEqual([r["destination"] for r in repaired], ["/PackFiles/textures.pak"])
        self.assertEqual(repaired[0]["bytesTransferred"], body_bytes(self.nginx, "GET /chunks/"))
        self.assertGreater(repaired[0]["bytesReused"], len(data) - 3 * 65536)
        self.assertLess(repaired[0]["bytesReused"], len(data))
        print(f"repair of 4 KiB in a pack of {len(data)} bytes: {sent} bytes in all", file=sys.stderr)
        self.assertLess(sent, 200_000)

    def fileherd_json(self, games, version):
        args = [publish_test.FILEHERD, "--gameFilesEndpoint", self.nginx.http, "--gameVersion", version,
                "--gameDirectory", str(games), "--gameClientVariant", VARIANT,
                "--patchBinPath", publish_test.PATCH_TOOL, "--logFormat", "json"]
        run = subprocess.run(args, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300)
        records = [json.loads(line) for line in run.stdout.splitlines() if line.startswith("{")]
        for record in records:
            self.assertEqual(schema_errors(record), [], record)
        return run, records

    def test_a_fresh_install_from_a_chunks_only_endpoint_comes_from_chunks(self):
        # The same version as a whole-file endpoint serves it, for the bytes it costs.
        self.assertRan(self.fileherd(self.tmp / "whole", "1.2"))
        whole = body_bytes(self.nginx)
        self.publish(self.builds[2], "2.0", extra=["--chunksOnly"])
        listed = indexed(self.site / "2.0")
        self.nginx.clear_requests()
        run, records = self.fileherd_json(self.games, "2.0")
        self.assertRan(run)
        self.assertInstalled(self.games, self.builds[2])
        fetched = self.requests_since(0)
        for destination in listed:
            self.assertFalse((self.site / "2.0" / destination.lstrip("/")).exists(), destination)
            self.assertNotIn(f"GET /2.0{destination} HTTP/1.1", fetched)
        self.assertTrue(any(r.startswith("GET /chunks/") for r in fetched), fetched)
        # (A fresh install warns that no earlier client bundle was there to remove, as always.)
        self.assertFalse([r for r in records if "fallback" in r["message"]], records)
        built = {r["destination"]: r for r in records if r["event"] == "file"}
        for destination in listed:
            self.assertEqual(built[destination]["outcome"], "installed")
            self.assertEqual(built[destination]["bytesReused"], 0, destination)
        # Bundles still come as their archives, and say nothing of chunks.
        bundles = [d for d in built if d not in listed]
        self.assertTrue(bundles)
        for destination in bundles:
            self.assertNotIn("bytesReused", built[destination])
        done = [r for r in records if r["event"] == "done"][0]
        self.assertEqual(done["bytesDownloaded"], sum(f["bytesTransferred"] for f in built.values()))
        sent = body_bytes(self.nginx)
        print(f"fresh install of 1.2's build: {sent} bytes from chunks only, {whole} bytes with "
              f"whole files", file=sys.stderr)
        self.assertLess(sent, whole * 1.2)
        # The installed files are the version's: a check finds nothing to fetch.
        self.assertRan(self.fileherd(self.games, "2.0", verify=True))



class ChunkLeftoverTest(Case):
    def test_a_job_killed_while_it_builds_a_file_does_not_keep_the_next_job_off_a_small_disk(self):
        # The game directory is a 310 MiB tmpfs. The update of one 100 MiB file needs 200 MiB
        # free beside the installed copy, which the disk has. A job killed while it writes the
        # file from chunks leaves the file half built; the next job builds it again from the
        # start, and must not count the half-built copy against the disk.
        if os.geteuid() != 0:
            self.skipTest("needs root: a small tmpfs is mounted for the game directory")
        rng = random.Random(5)
        big = b"".join(rng.randbytes(1 << 20) for _ in range(100))
        changed = bytearray(big)
        changed[1_000:1_100] = b"x" * 100
        changed[70 << 20:(70 << 20) + 100] = b"y" * 100

        def make(data):
            def maker(root: Path):
                client_bundle(root, "1.0")
                write(root, "Apps/Helper.app/Contents/MacOS/Helper", b"#!/bin/sh\n", True)
                write(root, "PackFiles/big.pak", bytes(data))
            return maker

        builds = [self.build("1.0", make(big)), self.build("1.1", make(changed))]
        self.publish(builds[0], "1.0")
        self.publish(builds[1], "1.1")  # no patch set: the update builds from chunks
        self.nginx = Nginx(self.site, self.tmp / "nginx")
        self.nginx.start()
        games = self.tmp / "games"
        games.mkdir()
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=310m", "tmpfs", str(games)],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest(f"a tmpfs cannot be mounted here: {mounted.stderr.strip()}")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.addCleanup(subprocess.run, ["umount", "-l", str(games)])
        chunks = games / f"{VARIANT}.partial" / "chunks"

        def half_built():
            try:
                return any(f.name.startswith("build.") and f.stat().st_size >= 20 << 20
                           for f in chunks.iterdir())
            except FileNotFoundError:
                return False

        # The build takes a moment only: the job is started again until the kill meets it.
        for _ in range(10):
            for item in games.iterdir():
                shutil.rmtree(item) if item.is_dir() else item.unlink()
            self.assertRan(self.fileherd(games, "1.0"))
            job = subprocess.Popen(
                [publish_test.FILEHERD, "--gameFilesEndpoint", self.nginx.http, "--gameVersion",
                 "1.1", "--gameDirectory", str(games), "--gameClientVariant", VARIANT,
                 "--patchBinPath", publish_test.PATCH_TOOL, "--logLevel", "debug"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
            caught = False
            while job.poll() is None:
                if half_built():
                    job.kill()
                    caught = True
                    break
                time.sleep(0.002)
            job.wait()
            if caught:
                break
        else:
            self.fail("no run was caught while it built the file")
        run = self.fileherd(games, "1.1")
        self.assertRan(run)
        self.assertInstalled(games, builds[1])
        self.assertFalse(any(f.name.startswith("build.") for f in chunks.iterdir())
                         if chunks.exists() else False)


if __name__ == "__main__":
    publish_test.main()
