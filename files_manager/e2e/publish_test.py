"""fileherd-publish against the real fileherd: releases published from build folders, served by
nginx on 127.0.0.1, installed and updated, the installed trees compared with the build folders.

Usage: publish_test.py --fileherd PATH --publisher PATH --patch-tool PATH [unittest arguments]
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from gamegen import content, forge_crc  # noqa: E402
from server import Nginx  # noqa: E402
from runner import run_cases  # noqa: E402

FILEHERD = None
PUBLISHER = None
PATCH_TOOL = None
VARIANT = "client"
CONFIG = '{"bundles": ["QLMClient.app", "Apps/Helper.app"]}'


def compressible(seed: str, size: int) -> bytes:
    line = f"{seed}: level data row ".encode()
    out = bytearray()
    i = 0
    while len(out) < size:
        out += line + str(i % 97).encode() + b"\n"
        i += 1
    return bytes(out[:size])


def changed(data: bytes, at: int, text: bytes) -> bytes:
    return data[:at] + text + data[at + len(text):]


def write(root: Path, relative: str, data: bytes, executable=False):
    path = root / relative
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    path.chmod(0o755 if executable else 0o644)


def link(root: Path, relative: str, target: str):
    path = root / relative
    path.parent.mkdir(parents=True, exist_ok=True)
    os.symlink(target, path)


def client_bundle(root: Path, version: str, extra: bool = False):
    app = "QLMClient.app/Contents"
    write(root, f"{app}/MacOS/QLMClient", b"#!/bin/sh\necho client " + version.encode() + b"\n", True)
    write(root, f"{app}/Info.plist", compressible("plist " + version, 3000))
    fw = f"{app}/Frameworks/Engine.framework"
    write(root, f"{fw}/Versions/A/Engine", content("engine " + version, 40000), True)
    link(root, f"{fw}/Versions/Current", "A")
    link(root, f"{fw}/Engine", "Versions/Current/Engine")
    if extra:
        write(root, f"{app}/Resources/new.dat", compressible("new resource", 5000))


def build_1_0(root: Path):
    write(root, "data/level1.bin", compressible("level1", 300_000))
    write(root, "data/intro.bin", content("intro", 120_000))
    write(root, "PackFiles/base.pak", compressible("base", 200_000))
    write(root, "PackFiles/old.pak", compressible("old", 10_000))
    write(root, "PackFiles/moved.pak", compressible("moved", 20_000))
    write(root, "tools/run.sh", b"#!/bin/sh\necho run 1.0\n", True)
    write(root, "readme.txt", b"Quillmere 1.0\n")
    write(root, "empty.bin", b"")
    client_bundle(root, "1.0")
    write(root, "Apps/Helper.app/Contents/MacOS/Helper", b"#!/bin/sh\necho helper\n", True)


def build_1_1(root: Path):
    """Changed, added, removed and moved files; a changed bundle with links and executables."""
    write(root, "data/level1.bin", changed(compressible("level1", 300_000), 5000, b"CHANGED IN 1.1"))
    write(root, "data/intro.bin", changed(content("intro", 120_000), 60_000, b"intro 1.1"))
    write(root, "PackFiles/base.pak", compressible("base", 200_000))
    write(root, "PackFiles/sub/moved.pak", compressible("moved", 20_000))
    write(root, "tools/run.sh", b"#!/bin/sh\necho run 1.1\n", True)
    write(root, "readme.txt", b"Quillmere 1.1\n")
    write(root, "empty.bin", b"")
    write(root, "data/new.bin", compressible("new in 1.1", 50_000))
    client_bundle(root, "1.1", extra=True)
    write(root, "Apps/Helper.app/Contents/MacOS/Helper", b"#!/bin/sh\necho helper\n", True)


def build_1_2(root: Path):
    build_1_1(root)
    write(root, "data/level1.bin", changed(compressible("level1", 300_000), 9000, b"CHANGED IN 1.2"))
    write(root, "PackFiles/base.pak", changed(compressible("base", 200_000), 100, b"base 1.2"))


def tree_of(root: Path, skip=("temp",)):
    """Relative path -> ("file", bytes, executable) or ("link", text), links not followed."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = Path(dirpath).relative_to(root)
        if rel_dir == Path("."):
            dirnames[:] = [d for d in dirnames if d not in skip]
        for name in filenames + [d for d in dirnames if (Path(dirpath) / d).is_symlink()]:
            path = Path(dirpath) / name
            rel = str(rel_dir / name) if rel_dir != Path(".") else name
            if path.is_symlink():
                out[rel] = ("link", os.readlink(path))
            else:
                out[rel] = ("file", path.read_bytes(), bool(path.stat().st_mode & 0o111))
    return out


def digest_tree(root: Path):
    h = hashlib.sha256()
    if not root.exists():
        return None
    for rel, value in sorted(tree_of(root, skip=()).items()):
        h.update(rel.encode() + b"\0" + repr(value).encode())
    return h.hexdigest()


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="fileherd-publish-"))
        self.site = self.tmp / "site"
        self.config = self.tmp / "publish.json"
        self.config.write_text(CONFIG)
        self.nginx = None

    def tearDown(self):
        if self.nginx:
            self.nginx.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def build(self, name, maker):
        root = self.tmp / "builds" / name
        maker(root)
        return root

    def publish(self, build, version, previous=(), extra=(), site=None, check_status=0,
                diff_tool=None):
        args = [PUBLISHER, "--buildDirectory", str(build), "--gameVersion", version,
                "--outputDirectory", str(site or self.site), "--config", str(self.config),
                "--diffBinPath", diff_tool or shutil.which("bsdiff")]
        for old in previous:
            args += ["--previousVersion", old]
        run = subprocess.run(args + list(extra), capture_output=True, text=True, timeout=300)
        if check_status is not None:
            self.assertEqual(run.returncode, check_status, run.stdout + run.stderr)
        return run

    def check(self, version, patch_tool=True):
        args = [PUBLISHER, "--check", str(self.site / version)]
        if patch_tool:
            args += ["--patchBinPath", PATCH_TOOL]
        return subprocess.run(args, capture_output=True, text=True, timeout=300)

    def fileherd(self, games, version, verify=False):
        args = [FILEHERD, "--gameFilesEndpoint", self.nginx.http, "--gameVersion", version,
                "--gameDirectory", str(games), "--gameClientVariant", VARIANT,
                "--patchBinPath", PATCH_TOOL, "--logLevel", "debug"]
        if verify:
            args.append("--verify")
        return subprocess.run(args, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300)

    def assertRan(self, run):
        self.assertEqual(run.returncode, 0, run.stdout[-4000:] + run.stderr)
        self.assertEqual(run.stderr, "")

    def assertInstalled(self, games, build):
        installed, expected = tree_of(games / VARIANT), tree_of(build)
        self.assertEqual(sorted(installed), sorted(expected))
        for rel, value in expected.items():
            self.assertEqual(installed[rel], value, rel)

    def assertPatched(self, fetched, patch):
        """A patch was fetched: zipped or plain, whichever the publisher found smaller."""
        self.assertTrue(any(r in (f"GET {patch}.zip HTTP/1.1", f"GET {patch}.patch HTTP/1.1") for r in fetched),
                        (patch, fetched))

    def requests_since(self, count):
        return [line.split('"')[1] for line in self.nginx.requests()[count:]]

    def serve(self, name="nginx"):
        """nginx serving self.site, its work folder tmp/<name>; stopped at tearDown."""
        self.nginx = Nginx(self.site, self.tmp / name)
        self.nginx.start()

    def assertFreshInstall(self, version, build, name):
        """A fresh install of `version` from self.site, served by an nginx of its own for the
        call, gives the tree of `build`."""
        self.serve("nginx-" + name)
        try:
            games = self.tmp / ("games-" + name)
            self.assertRan(self.fileherd(games, version))
            self.assertInstalled(games, build)
        finally:
            self.nginx.stop()
            self.nginx = None


class RoundTripTest(Case):
    def test_publish_install_update_update_verify_and_direct_install(self):
        b10, b11, b12 = (self.build("1.0", build_1_0), self.build("1.1", build_1_1),
                         self.build("1.2", build_1_2))
        self.publish(b10, "1.0")
        run = self.publish(b11, "1.1", ["1.0"])
        self.assertRegex(run.stdout, r"\([0-9]+ as archives, [1-9][0-9]* reused\)")
        self.publish(b12, "1.2", ["1.0", "1.1"])
        for version in ("1.0", "1.1", "1.2"):
            checked = self.check(version)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        # An unchanged file is the earlier version's archive, not compressed again, as a file of
        # its own (a clone or a copy), never a second name of the same file.
        reused, earlier = self.site / "1.1/PackFiles/base.pak.zip", self.site / "1.0/PackFiles/base.pak.zip"
        self.assertEqual(reused.read_bytes(), earlier.read_bytes())
        self.assertNotEqual(reused.stat().st_ino, earlier.stat().st_ino)
        self.assertEqual(reused.stat().st_nlink, 1)
        # What 1.0 had below PackFiles and 1.1 has not is listed as deleted; nothing else is.
        doc = json.loads((self.site / "1.1/Manifest.hdiffpatch.json").read_text())
        self.assertEqual(sorted(f["destination"] for f in doc["files"] if f["action"] == "delete"),
                         ["/PackFiles/moved.pak", "/PackFiles/old.pak"])
        plain = json.loads((self.site / "1.1/Manifest.json").read_text())
        self.assertEqual(plain["patches"], [])
        self.assertEqual(plain["files"], doc["files"])
        self.assertEqual([p["version"] for p in doc["patches"]], ["1.0"])

        self.serve()
        games = self.tmp / "games"
        self.assertRan(self.fileherd(games, "1.0"))
        self.assertInstalled(games, b10)

        seen = len(self.nginx.requests())
        self.assertRan(self.fileherd(games, "1.1"))
        self.assertInstalled(games, b11)
        fetched = self.requests_since(seen)
        self.assertPatched(fetched, "/1.1/patches/1.0/data/level1.bin.diff")
        self.assertPatched(fetched, "/1.1/patches/1.0/data/intro.bin.diff")
        self.assertNotIn("GET /1.1/data/level1.bin.zip HTTP/1.1", fetched)
        self.assertNotIn("GET /1.1/PackFiles/base.pak.zip HTTP/1.1", fetched)

        seen = len(self.nginx.requests())
        self.assertRan(self.fileherd(games, "1.2"))
        self.assertInstalled(games, b12)
        fetched = self.requests_since(seen)
        self.assertPatched(fetched, "/1.2/patches/1.1/data/level1.bin.diff")
        self.assertPatched(fetched, "/1.2/patches/1.1/PackFiles/base.pak.diff")
        self.assertNotIn("GET /1.2/data/level1.bin.zip HTTP/1.1", fetched)

        verify = self.fileherd(games, "1.2", verify=True)
        self.assertRan(verify)

        fresh = self.tmp / "fresh"
        self.assertRan(self.fileherd(fresh, "1.2"))
        self.assertInstalled(fresh, b12)


def levels(root: Path, version: str):
    """Three level folders whose files share their names, and a rebuilt executable; each version
    edits every one."""
    client_bundle(root, "1.0")
    write(root, "Apps/Helper.app/Contents/MacOS/Helper", b"#!/bin/sh\necho helper\n", True)
    write(root, "bin/game", changed(content("game binary", 200_000), 50_000, f"build {version}".encode()), True)
    for n in range(1, 4):
        seed = f"level {n}"
        write(root, f"levels/l{n}/level.dat", changed(compressible(seed, 120_000), 1000 * n,
                                                       f"{seed} in {version}".encode()))
        write(root, f"levels/l{n}/config.json",
              changed(compressible("config " + seed, 8_000), 10, f"v{version}".encode()))


class RepeatedNamesTest(Case):
    def test_files_with_one_name_in_several_folders_and_executables_each_get_their_patch(self):
        b10, b11 = (self.build("1.0", lambda root: levels(root, "1.0")),
                    self.build("1.1", lambda root: levels(root, "1.1")))
        self.publish(b10, "1.0")
        self.publish(b11, "1.1", ["1.0"])
        checked = self.check("1.1")
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

        self.serve()
        games = self.tmp / "games"
        self.assertRan(self.fileherd(games, "1.0"))
        seen = len(self.nginx.requests())
        run = self.fileherd(games, "1.1")
        self.assertRan(run)
        self.assertInstalled(games, b11)
        self.assertNotIn("Failed to patch", run.stdout)
        fetched = self.requests_since(seen)
        doc = json.loads((self.site / "1.1/Manifest.hdiffpatch.json").read_text())
        patches = sorted(f["path"] for f in doc["patches"][0]["files"])
        self.assertEqual(len(patches), 7, patches)
        # The executable's patch names its whole path, which no earlier fileherd pairs with a file:
        # they would give the patched file no mode.
        self.assertTrue(any(p.startswith("/patches/1.0/bin/game.zip.diff.") for p in patches), patches)
        self.assertTrue(os.access(games / VARIANT / "bin/game", os.X_OK))
        for n in range(1, 4):
            for name in ("level.dat", "config.json"):
                # Whole paths: earlier fileherds, pairing by name, would give them to other files.
                self.assertTrue(any(p.startswith(f"/patches/1.0/levels/l{n}/{name}.zip.diff.") for p in patches),
                                (n, name, patches))
        for path in patches:
            self.assertIn(f"GET /1.1{path} HTTP/1.1", fetched)
        self.assertFalse([r for r in fetched if "/1.1/levels/" in r], fetched)


class NoPatchTest(Case):
    def test_each_changed_file_without_a_patch_is_said_with_its_reason(self):
        def extra(version):
            def make(root):
                (build_1_0 if version == "1.0" else build_1_1)(root)
                # Two files whose paths meet without their extensions: each is named by its whole
                # path.
                write(root, "maps/x.bin", compressible("x " + version, 40_000))
                write(root, "maps/x.bin.dat", random.Random(version).randbytes(30_000))
                # A file the diff tool fails on.
                write(root, "maps/broken.bin", random.Random("b" + version).randbytes(30_000))
            return make
        b10, b11 = self.build("1.0", extra("1.0")), self.build("1.1", extra("1.1"))
        tool = self.tmp / "diff-tool"
        tool.write_text('#!/bin/sh\ncase "$2" in *broken*) exit 3;; esac\nexec bsdiff "$@"\n')
        tool.chmod(0o755)
        self.publish(b10, "1.0")
        run = self.publish(b11, "1.1", ["1.0"], diff_tool=str(tool), extra=["--logLevel", "debug"])
        lines = [line.split("] ", 1)[1] for line in run.stdout.splitlines() if "] " in line]
        reasons = {line.split(": ", 1)[0]: line.split(": ", 1)[1]
                   for line in lines if line.startswith("No patch from 1.0 for ")}
        # An executable whose record carries its mode is patched like any file: this one is too
        # small for it.
        self.assertTrue(reasons['No patch from 1.0 for "/tools/run.sh"'].startswith(
            "patch not smaller than half ("))
        self.assertEqual(reasons['No patch from 1.0 for "/QLMClientOSX"'], "bundle")
        self.assertNotIn('No patch from 1.0 for "/maps/x.bin"', reasons)
        doc = json.loads((self.site / "1.1/Manifest.hdiffpatch.json").read_text())
        self.assertTrue(any(f["path"].startswith("/patches/1.0/maps/x.bin.zip.diff.")
                            for f in doc["patches"][0]["files"]), doc["patches"])
        self.assertTrue(reasons['No patch from 1.0 for "/maps/x.bin.dat"'].startswith(
            "patch not smaller than half ("))
        self.assertTrue(reasons['No patch from 1.0 for "/maps/broken.bin"'].startswith(
            "the diff tool exited with status 3"))
        self.assertTrue(reasons['No patch from 1.0 for "/readme.txt"'].startswith(
            "patch not smaller than half ("))
        # Unchanged files and bundles, and new files, are no such file.
        for unchanged in ("/Apps/Helper.app", "/PackFiles/base.pak", "/data/new.bin"):
            self.assertNotIn(f'No patch from 1.0 for "{unchanged}"', reasons)
        self.assertIn("5 changed files without a patch: 3 patches not smaller than half, 1 bundle, "
                      "1 tool failure", lines)
        # At Info the summary alone.
        shutil.rmtree(self.site / "1.1")
        run = self.publish(b11, "1.1", ["1.0"], diff_tool=str(tool))
        self.assertIn("INFO  [fileherd::publish] 5 changed files without a patch: 3 patches not "
                      "smaller than half", run.stdout)
        self.assertNotIn("No patch from 1.0 for \"/tools/run.sh\"", run.stdout)


class ModeTest(Case):
    def test_execute_bits_follow_the_build_without_downloading_the_bytes(self):
        """A file whose bytes stay and whose execute bits change between builds, both ways, and
        one whose bits a player changed: each run plans it, sets its mode, fetches nothing."""
        def build(executable):
            def make(root):
                write(root, "bin/tool", content("tool", 30_000), executable)      # plain, then archived
                write(root, "bin/script", compressible("script", 20_000), not executable)
                write(root, "readme.txt", b"Quillmere\n")
            return make
        self.config.write_text('{"bundles": []}')
        b10, b11 = self.build("1.0", build(False)), self.build("1.1", build(True))
        self.publish(b10, "1.0")
        self.publish(b11, "1.1", ["1.0"])
        doc = json.loads((self.site / "1.1/Manifest.hdiffpatch.json").read_text())
        modes = {f["destination"]: f.get("mode") for f in doc["files"]}
        self.assertEqual(modes, {"/bin/tool": 0o755, "/bin/script": 0o644, "/readme.txt": 0o644})
        self.assertEqual(self.check("1.1").returncode, 0)

        self.serve()
        games = self.tmp / "games"
        self.assertRan(self.fileherd(games, "1.0"))
        self.assertInstalled(games, b10)
        seen = len(self.nginx.requests())
        self.assertRan(self.fileherd(games, "1.1"))
        self.assertInstalled(games, b11)
        fetched = self.requests_since(seen)
        self.assertEqual([r for r in fetched if "/bin/" in r], [], fetched)
        self.assertRan(self.fileherd(games, "1.1", verify=True))

        # A player's chmod is repaired the same way; --verify sees it first.
        (games / VARIANT / "bin/tool").chmod(0o644)
        self.assertEqual(self.fileherd(games, "1.1", verify=True).returncode, 70)
        seen = len(self.nginx.requests())
        self.assertRan(self.fileherd(games, "1.1"))
        self.assertInstalled(games, b11)
        self.assertEqual((games / VARIANT / "bin/tool").stat().st_mode & 0o777, 0o755)
        self.assertEqual([r for r in self.requests_since(seen) if "/bin/" in r], [])
        self.assertRan(self.fileherd(games, "1.1", verify=True))

        # Bytes that changed after the check are fetched after all: the mode goes with them.
        (games / VARIANT / "bin/tool").chmod(0o644)
        self.assertRan(self.fileherd(games, "1.0"))
        self.assertInstalled(games, b10)


def change_in_place(path: Path, at: int, text: bytes):
    """Writes `text` into the file at `path` without replacing it, as an editor or a fix-up
    script on the server might."""
    with open(path, "r+b") as f:
        f.seek(at)
        f.write(text)


class ReuseTest(Case):
    def test_versions_share_nothing_unless_reuse_link_is_asked_for(self):
        b10, b11, b12 = (self.build("1.0", build_1_0), self.build("1.1", build_1_1),
                         self.build("1.2", build_1_2))
        # Two files no version changes: one published as an archive, one as it is.
        for build in (b10, b11, b12):
            write(build, "PackFiles/stays.pak", compressible("stays", 50_000))
            write(build, "data/stays.bin", random.Random(7).randbytes(50_000))
        for site, extra in ((self.site, []), (self.tmp / "linked", ["--reuse", "link"])):
            self.publish(b10, "1.0", site=site, extra=extra)
            run = self.publish(b11, "1.1", ["1.0"], site=site, extra=extra)
            self.assertRegex(run.stdout, r"[1-9][0-9]* reused\)")
            self.publish(b12, "1.2", ["1.0", "1.1"], site=site, extra=extra)
        shared = ["PackFiles/stays.pak.zip", "data/stays.bin"]
        for name in shared:
            inodes = {(self.site / v / name).stat().st_ino for v in ("1.0", "1.1", "1.2")}
            self.assertEqual(len(inodes), 3, name)
            linked = {(self.tmp / "linked" / v / name).stat().st_ino for v in ("1.0", "1.1", "1.2")}
            self.assertEqual(len(linked), 1, name)

        # A studio fixes one served file of 1.1 in place: only 1.1 changes.
        for site in (self.site, self.tmp / "linked"):
            for name in shared:
                change_in_place(site / "1.1" / name, 40, b"fixed")
        for version in ("1.0", "1.2"):
            checked = self.check(version)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertEqual(self.check("1.1").returncode, 50)
        # With hard links the same fix reaches every version that shares the file: the hazard
        # --reuse link is documented with.
        for version in ("1.0", "1.1", "1.2"):
            checked = subprocess.run([PUBLISHER, "--check", str(self.tmp / "linked" / version)],
                                     capture_output=True, text=True, timeout=300)
            self.assertEqual(checked.returncode, 50, version + checked.stdout + checked.stderr)
            for name in shared:
                self.assertIn(f"/{name}: CRC", checked.stderr)

        # A bad value is a bad command line.
        run = self.publish(b10, "2.0", extra=["--reuse", "hardlink"], check_status=10)
        self.assertIn("--reuse", run.stderr)
def shared_extents(path: Path):
    """The physical extents of the file at `path` as filefrag -v lists them, each as (physical
    start, length, shared): shared when the file system says another file holds the blocks too."""
    run = subprocess.run(["filefrag", "-v", str(path)], capture_output=True, text=True, check=True)
    extents = []
    for line in run.stdout.splitlines():
        fields = [f.strip() for f in line.split(":")]
        if len(fields) >= 4 and fields[0].isdigit():
            physical = fields[2].split("..")[0].strip()
            extents.append((int(physical), int(fields[3]), "shared" in line.split(":")[-1]))
    return extents


class CloneTest(Case):
    """--reuse clone on a file system that offers copy-on-write clones (XFS with reflink, on a
    loop-mounted image of the test's own)."""

    def mount_xfs(self, image: Path, mountpoint: Path):
        if os.geteuid() != 0:
            self.skipTest("needs root: a loop-mounted XFS image is made and mounted")
        for tool in ("mkfs.xfs", "mount", "umount", "losetup", "filefrag"):
            if not shutil.which(tool):
                self.skipTest(f"{tool} is not installed (scripts/setup installs it)")
        with open(image, "wb") as f:
            f.truncate(320 << 20)
        subprocess.run(["mkfs.xfs", "-q", "-m", "reflink=1", str(image)], check=True, capture_output=True)
        mountpoint.mkdir()
        mounted = subprocess.run(["mount", "-t", "xfs", "-o", "loop", str(image), str(mountpoint)],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest(f"the XFS image cannot be loop-mounted (no loop device?): {mounted.stderr.strip()}")

    def unmount(self, mountpoint: Path):
        if subprocess.run(["umount", str(mountpoint)], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", str(mountpoint)], capture_output=True)

    def test_unchanged_files_are_clones_that_share_blocks_until_one_version_is_written(self):
        mountpoint = self.tmp / "xfs"
        self.mount_xfs(self.tmp / "xfs.img", mountpoint)
        try:
            self.check_clones(mountpoint / "site")
        finally:
            self.unmount(mountpoint)
        self.assertFalse(os.path.ismount(mountpoint))

    def check_clones(self, site: Path):
        self.site = site
        b10, b11 = self.build("1.0", build_1_0), self.build("1.1", build_1_1)
        # Unchanged files large enough for several blocks: one served as an archive, one as it is.
        for build in (b10, b11):
            write(build, "PackFiles/stays.pak", compressible("stays", 400_000))
            write(build, "data/stays.bin", random.Random(7).randbytes(400_000))
        self.publish(b10, "1.0", extra=["--reuse", "clone"])
        run = self.publish(b11, "1.1", ["1.0"], extra=["--reuse", "clone"])
        self.assertRegex(run.stdout, r"[1-9][0-9]* reused\)")
        os.sync()

        shared = ["PackFiles/stays.pak.zip", "data/stays.bin"]
        for name in shared:
            old, new = site / "1.0" / name, site / "1.1" / name
            self.assertNotEqual(old.stat().st_ino, new.stat().st_ino, name)
            self.assertEqual(old.read_bytes(), new.read_bytes(), name)
            old_extents, new_extents = shared_extents(old), shared_extents(new)
            self.assertTrue(old_extents, name)
            # The same blocks, and the file system counts them as shared.
            self.assertEqual([(start, length) for start, length, _ in old_extents],
                             [(start, length) for start, length, _ in new_extents], name)
            self.assertTrue(all(flag for _, _, flag in old_extents + new_extents), (name, new_extents))
        # A file that changed between the versions shares nothing.
        changed_name = next(p.name for p in (site / "1.1" / "data").iterdir() if p.name.startswith("level1"))
        for version in ("1.0", "1.1"):
            self.assertFalse(any(flag for _, _, flag in shared_extents(site / version / "data" / changed_name)),
                             version)

        # A studio fixes 1.1's files in place: the write gets blocks of its own, 1.0 keeps its bytes.
        before = {name: (site / "1.0" / name).read_bytes() for name in shared}
        for name in shared:
            change_in_place(site / "1.1" / name, 40, b"fixed")
        os.sync()
        for name in shared:
            self.assertEqual((site / "1.0" / name).read_bytes(), before[name], name)
            self.assertNotEqual((site / "1.1" / name).read_bytes(), before[name], name)
            old_starts = {start for start, _, _ in shared_extents(site / "1.0" / name)}
            new_extents = shared_extents(site / "1.1" / name)
            self.assertTrue(any(start not in old_starts for start, _, _ in new_extents), (name, new_extents))
        checked = self.check("1.0")
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        checked = self.check("1.1")
        self.assertEqual(checked.returncode, 50, checked.stdout + checked.stderr)
        for name in shared:
            self.assertIn(f"/{name}: CRC", checked.stderr)


class ProvenReuseTest(Case):
    def test_an_earlier_file_is_reused_only_when_its_bytes_are_the_builds(self):
        """Whoever can write an earlier version can write its files, their records and the
        index; a disk can damage them. The next release takes over none of that unproven."""
        self.config.write_text('{"bundles": []}')
        plain, packed = os.urandom(5000), compressible("packed", 200_000)

        def build(version):
            def make(root):
                write(root, "data/plain.bin", plain)    # published as it is
                write(root, "data/packed.bin", packed)  # published as an archive
                write(root, "readme.txt", f"Quillmere {version}\n".encode())
            return make

        def forge_plain(version_dir):
            evil = bytes(len(plain))
            (version_dir / "data/plain.bin").write_bytes(evil)
            return "/data/plain.bin", evil

        def damage_plain(version_dir):
            data = bytearray(plain)
            data[100] ^= 0xFF
            (version_dir / "data/plain.bin").write_bytes(bytes(data))
            return "/data/plain.bin", None

        def damage_archive(version_dir):
            archive = version_dir / "data/packed.bin.zip"
            data = bytearray(archive.read_bytes())
            data[len(data) // 3] ^= 0xFF
            archive.write_bytes(bytes(data))
            return "/data/packed.bin", None

        def forge_archive(version_dir):
            archive = version_dir / "data/packed.bin.zip"
            other = self.tmp / "forged" / "packed.bin"
            other.parent.mkdir(exist_ok=True)
            evil = compressible("evil!!", 200_000)
            other.write_bytes(evil)
            os.chmod(other, 0o644)
            archive.unlink()
            subprocess.run(["zip", "-j", "-q", str(archive), str(other)], check=True)
            return "/data/packed.bin", evil

        for tamper in (forge_plain, damage_plain, damage_archive, forge_archive):
            with self.subTest(tamper.__name__):
                self.site = self.tmp / ("site-" + tamper.__name__)
                b10 = self.build("1.0-" + tamper.__name__, build("1.0"))
                b11 = self.build("1.1-" + tamper.__name__, build("1.1"))
                self.publish(b10, "1.0")
                destination, evil = tamper(self.site / "1.0")
                if evil is not None:
                    # The record says what the attacker wrote; the index still says the build.
                    for name in ("Manifest.hdiffpatch.json", "Manifest.json"):
                        doc_path = self.site / "1.0" / name
                        doc = json.loads(doc_path.read_text())
                        for record in doc["files"]:
                            if record["destination"] != destination:
                                continue
                            published = (self.site / "1.0" / record["path"].lstrip("/")).read_bytes()
                            record["uncompressed_crc32"] = zlib.crc32(evil)
                            record["uncompressed_sha256"] = hashlib.sha256(evil).hexdigest()
                            record["compressed_sha256"] = hashlib.sha256(published).hexdigest()
                            if record["uncompress"]:
                                record["compressed_crc32"] = zlib.crc32(published)
                                record["compressed_size"] = len(published)
                        doc_path.write_text(json.dumps(doc, indent=2))
                run = self.publish(b11, "1.1", ["1.0"])
                self.assertIn(f"is not the build's {destination.lstrip('/')}: published afresh", run.stdout)
                checked = self.check("1.1")
                self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
                doc = json.loads((self.site / "1.1/Manifest.hdiffpatch.json").read_text())
                (record,) = [r for r in doc["files"] if r["destination"] == destination]
                self.assertEqual(record["uncompressed_sha256"],
                                 hashlib.sha256((b11 / destination.lstrip("/")).read_bytes()).hexdigest())
                self.assertFreshInstall("1.1", b11, tamper.__name__)
        # An untouched earlier version is reused as before.
        self.site = self.tmp / "site"
        b10, b11 = self.build("1.0", build("1.0")), self.build("1.1", build("1.1"))
        self.publish(b10, "1.0")
        run = self.publish(b11, "1.1", ["1.0"])
        self.assertIn("2 reused", run.stdout)
        self.assertNotIn("published afresh", run.stdout)

    def test_an_archive_from_before_records_carried_modes_is_reused_by_its_entry_mode(self):
        """A version published before records carried `mode`: its archives still say, in their
        entry, what mode they install with. One whose entry has the build's execute bits is
        reused; one whose entry has other bits is published afresh with the build's."""
        self.config.write_text('{"bundles": []}')
        packed, tool = compressible("packed", 200_000), content("tool", 50_000)

        def build(version, tool_executable, packed_executable):
            def make(root):
                write(root, "data/packed.bin", packed, packed_executable)  # an archive: it zips well
                write(root, "bin/tool", tool, tool_executable)  # an archive: an executable
                write(root, "readme.txt", f"Quillmere {version}\n".encode())
            return make

        def strip_modes(version_dir):
            for name in ("Manifest.hdiffpatch.json", "Manifest.json"):
                path = version_dir / name
                doc = json.loads(path.read_text())
                for record in doc["files"]:
                    record.pop("mode", None)
                path.write_text(json.dumps(doc, indent=2))

        cases = [
            # (build 1.1: tool executable, packed executable), destinations reused
            ((True, False), {"/bin/tool", "/data/packed.bin"}),
            ((False, True), set()),
        ]
        for (tool_executable, packed_executable), reused in cases:
            name = f"tool-{tool_executable}-packed-{packed_executable}"
            with self.subTest(name):
                self.site = self.tmp / ("site-" + name)
                b10 = self.build("1.0-" + name, build("1.0", True, False))
                b11 = self.build("1.1-" + name, build("1.1", tool_executable, packed_executable))
                self.publish(b10, "1.0")
                strip_modes(self.site / "1.0")
                run = self.publish(b11, "1.1", ["1.0"])
                self.assertIn(f"{len(reused)} reused", run.stdout)
                self.assertNotIn("published afresh", run.stdout)
                checked = self.check("1.1")
                self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
                for destination in ("/bin/tool", "/data/packed.bin"):
                    earlier = (self.site / "1.0" / (destination[1:] + ".zip")).read_bytes()
                    now = (self.site / "1.1" / (destination[1:] + ".zip")).read_bytes()
                    self.assertEqual(now == earlier, destination in reused, destination)
                    executable = (b11 / destination[1:]).stat().st_mode & 0o111 != 0
                    with zipfile.ZipFile(self.site / "1.1" / (destination[1:] + ".zip")) as z:
                        (entry,) = z.infolist()
                        self.assertEqual((entry.external_attr >> 16) & 0o777, 0o755 if executable else 0o644,
                                         destination)
                self.assertFreshInstall("1.1", b11, name)


PUBLISH_SCHEMA = Path(__file__).resolve().parents[2] / "docs" / "publish-events.schema.json"


def slow_diff_tool(folder: Path, seconds: float) -> Path:
    """bsdiff after a pause, so that a release spends a while on its patches."""
    tool = folder / "slow-diff"
    tool.write_text(f'#!/bin/sh\nsleep {seconds}\nexec bsdiff "$@"\n')
    tool.chmod(0o755)
    return tool


def folder_bytes(root: Path) -> int:
    return sum(p.stat().st_size for p in root.rglob("*") if p.is_file() and not p.is_symlink())


class ProgressTest(Case):
    def test_progress_and_done_records_of_a_release_as_json_lines_and_text(self):
        from jsonschema import Draft202012Validator
        schema = json.loads(PUBLISH_SCHEMA.read_text())
        Draft202012Validator.check_schema(schema)
        validator = Draft202012Validator(schema)
        b10, b11 = self.build("1.0", build_1_0), self.build("1.1", build_1_1)
        self.publish(b10, "1.0")
        tool = slow_diff_tool(self.tmp, 0.8)
        run = self.publish(b11, "1.1", ["1.0"], diff_tool=str(tool), extra=["--logFormat", "json"])
        records = [json.loads(line) for line in run.stdout.splitlines()]
        for record in records:
            self.assertEqual(sorted(e.message for e in validator.iter_errors(record)), [], record)
        progress = [r for r in records if r["event"] == "progress"]
        self.assertTrue(progress, run.stdout)
        build_bytes = sum(p.lstat().st_size for p in b11.rglob("*") if p.is_file() and not p.is_symlink())
        doc = json.loads((self.site / "1.1/Manifest.hdiffpatch.json").read_text())
        self.assertEqual({r["bytesTotal"] for r in progress}, {build_bytes})
        self.assertEqual({r["filesTotal"] for r in progress},
                         {len([f for f in doc["files"] if f["action"] != "delete"])})
        for earlier, later in zip(progress, progress[1:]):
            for key in ("filesDone", "bytesDone", "bytesZipped", "bytesHashed", "filesDiffed"):
                self.assertLessEqual(earlier[key], later[key], key)
        last = progress[-1]
        self.assertEqual((last["filesDone"], last["bytesDone"], last["percent"]),
                         (last["filesTotal"], last["bytesTotal"], 100), last)
        self.assertGreater(last["filesDiffed"], 0, last)
        for r in progress:
            self.assertTrue(r["message"].startswith(f"Publish progress: {r['filesDone']}/{r['filesTotal']} files, "),
                            r["message"])
        done = records[-1]
        self.assertEqual(done["event"], "done")
        patches = [f for p in doc["patches"] for f in p["files"]]
        self.assertEqual((done["result"], done["status"], done["version"]), ("success", 0, "1.1"))
        self.assertEqual(done["files"], len([f for f in doc["files"] if f["action"] != "delete"]))
        self.assertEqual(done["deletions"], len([f for f in doc["files"] if f["action"] == "delete"]))
        self.assertEqual(done["patchesMade"], len(patches))
        self.assertEqual(done["patchesSkipped"], sum(done["skippedBy"].values()))
        self.assertGreater(done["skippedBy"]["bundle"], 0)
        self.assertGreater(done["reused"], 0)
        self.assertEqual(done["bytesWritten"], folder_bytes(self.site / "1.1"))

        # The same figures as text lines.
        shutil.rmtree(self.site / "1.1")
        run = self.publish(b11, "1.1", ["1.0"], diff_tool=str(tool))
        self.assertRegex(run.stdout, r"INFO  \[fileherd::publish\] Publish progress: \d+/\d+ files, .* of .* read "
                                     r"\(\d+\.\d\d%, .*/s\): .* hashed, .* zipped, .* diffed \(\d+ files\)")
        self.assertNotIn('"event"', run.stdout)
        # A failed run ends with its done record too.
        run = self.publish(b11, "1.1", ["1.0"], extra=["--logFormat", "json"], check_status=30)
        done = json.loads(run.stdout.splitlines()[-1])
        self.assertEqual((done["event"], done["result"], done["status"]), ("done", "failure", 30))
        self.assertEqual(validator.is_valid(done), True)

    def stopped_within(self, args, signal_number, limit):
        before = sorted(p.name for p in self.site.iterdir()) if self.site.exists() else []
        process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertIn("Publishing", process.stdout.readline())
        time.sleep(1.0)  # at work on the big file or in the diff tool by now
        sent = time.monotonic()
        process.send_signal(signal_number)
        out, err = process.communicate(timeout=120)
        took = time.monotonic() - sent
        self.assertEqual(process.returncode, 128 + signal_number, out + err)
        self.assertLess(took, limit, "seconds from the signal to the exit")
        self.assertEqual(sorted(p.name for p in self.site.iterdir()), before)
        return out, err

    def test_a_stop_signal_ends_a_long_file_or_a_diff_tool_at_once(self):
        b10 = self.build("1.0", build_1_0)
        # One big file of word text, which the compressor works on far longer than the limit below
        # (random bytes would be stored at once).
        rng = random.Random(6)
        vocabulary = [("%x" % rng.getrandbits(24)).encode() for _ in range(4096)]
        block = b" ".join(rng.choice(vocabulary) for _ in range(200_000))[: 1 << 20]
        with open(b10 / "PackFiles/huge.pak", "wb") as f:
            for i in range(384):
                f.write(b"%08d" % i + block[8:])
        args = [PUBLISHER, "--buildDirectory", str(b10), "--gameVersion", "1.0",
                "--outputDirectory", str(self.site), "--config", str(self.config)]
        self.site.mkdir()
        _, err = self.stopped_within(args, signal.SIGINT, 3.0)
        self.assertEqual(err, "ErrorCode: Interrupted. Error: Stopped by signal SIGINT\n")

        # A diff tool that would take a minute: killed with the run.
        (b10 / "PackFiles/huge.pak").unlink()
        self.publish(b10, "1.0")
        b11 = self.build("1.1", build_1_1)
        tool = slow_diff_tool(self.tmp, 60)
        args = [PUBLISHER, "--buildDirectory", str(b11), "--gameVersion", "1.1",
                "--outputDirectory", str(self.site), "--config", str(self.config),
                "--previousVersion", "1.0", "--diffBinPath", str(tool)]
        self.stopped_within(args, signal.SIGTERM, 3.0)
        left = subprocess.run(["pgrep", "-f", str(tool)], capture_output=True, text=True)
        self.assertEqual(left.stdout, "", "the diff tool outlived the run")


class ReproducibleTest(Case):
    def test_the_same_build_gives_the_same_bytes(self):
        b10, b11 = self.build("1.0", build_1_0), self.build("1.1", build_1_1)
        other = self.tmp / "other-site"
        for site in (self.site, other):
            self.publish(b10, "1.0", site=site)
            self.publish(b11, "1.1", ["1.0"], site=site)
        # The build folders' times do not matter either.
        for path in b11.rglob("*"):
            if not path.is_symlink():
                os.utime(path, (1_000_000_000, 1_000_000_000))
        third = self.tmp / "third-site"
        self.publish(b10, "1.0", site=third)
        self.publish(b11, "1.1", ["1.0"], site=third)
        self.assertEqual(digest_tree(self.site), digest_tree(other))
        self.assertEqual(digest_tree(self.site), digest_tree(third))


class BadBuildTest(Case):
    def test_bad_build_folders_are_refused_and_publish_nothing(self):
        def change(name, *steps):
            """A case's change to the build: each step writes a file or makes a link."""
            def make(root):
                for step, relative, what in steps:
                    step(root, relative, what)
            make.__name__ = name
            return make

        def fifo(root):
            os.mkfifo(root / "data/pipe")

        cases = [
            (change("link_outside_bundle", (link, "data/alias.bin", "level1.bin")),
             "a symbolic link outside a bundle"),
            (change("link_leaving_bundle", (link, "QLMClient.app/Contents/escape", "../../../../etc/passwd")),
             "points outside the folder QLMClient.app unpacks into"),
            (change("absolute_link", (link, "QLMClient.app/Contents/abs", "/etc/passwd")),
             "points outside the folder QLMClient.app unpacks into"),
            (change("backslash", (write, "data/a\\b.bin", b"x")), "backslash"),
            (change("control", (write, "data/tab\there.bin", b"x")), "control character"),
            (change("case_collision", (write, "data/LEVEL1.bin", b"x")), "case-insensitive disk"),
            (change("normalisation_collision", (write, "data/caf\u00e9.bin", b"x"),
                    (write, "data/cafe\u0301.bin", b"y")), "case-insensitive disk"),
            (change("reserved", (write, "temp/x.bin", b"x")), "reserved"),
            (change("too_long", (write, "data/" + "n" * 250, b"x")), "longer than"),
            (fifo, "neither a file"),
            (change("archive_name_taken", (write, "data/level1.bin.zip", b"not an archive")),
             "would both be published as /data/level1.bin.zip"),
            (change("percent", (write, "data/100%20off.bin", b"x")), 'data/100%20off.bin: the name holds a "%"'),
            (change("c1_control", (write, "data/next\u0085line.bin", b"x")), "control character"),
            (change("signature_name", (write, "Manifest.json.minisig", b"x")),
             "Manifest.json.minisig: the name is reserved"),
            (change("file_and_folder_meet", (write, "config", b"a top-level file"),
                    (write, "mods/config/a.ini", b"a file in a folder of that name")),
             "config and mods/config/a.ini would meet in fileherd's temporary folder"),
        ]
        for make, message in cases:
            with self.subTest(make.__name__):
                root = self.tmp / "bad" / make.__name__
                build_1_0(root)
                make(root)
                run = self.publish(root, "1.0", check_status=20)
                self.assertIn("ErrorCode: BuildDirectory.", run.stderr)
                self.assertIn(message, run.stderr)
                self.assertEqual(list(self.site.iterdir()) if self.site.exists() else [], [])

    def test_links_outside_bundles_are_refused_with_the_configuration_that_publishes_them(self):
        """The refusal ends with a --config document naming the folders that hold the links; that
        document, used as it is, publishes the build, and fileherd installs it exactly."""
        def plain_folder(root):
            link(root, "data/alias.bin", "level1.bin")

        def undeclared_bundle(root):
            fw = "Plugins/Audio.bundle/Contents/Frameworks/Mix.framework"
            write(root, f"{fw}/Versions/A/Mix", content("mix", 5000), True)
            link(root, f"{fw}/Versions/Current", "A")
            link(root, f"{fw}/Mix", "Versions/Current/Mix")

        def around_a_declared_bundle(root):
            link(root, "Apps/Helper", "Helper.app/Contents/MacOS/Helper")

        cases = [
            (plain_folder, ["Apps/Helper.app", "QLMClient.app", "data"]),
            (undeclared_bundle, ["Apps/Helper.app", "Plugins/Audio.bundle", "QLMClient.app"]),
            (around_a_declared_bundle, ["Apps", "QLMClient.app"]),
        ]
        self.serve()
        for number, (make, bundles) in enumerate(cases, 1):
            with self.subTest(make.__name__):
                self.config.write_text(CONFIG)
                root = self.tmp / "links" / make.__name__
                build_1_0(root)
                make(root)
                version = f"{number}.0"
                run = self.publish(root, version, check_status=20)
                self.assertIn("a symbolic link outside a bundle", run.stderr)
                first = run.stderr.splitlines()[0]
                prefix = (f"ErrorCode: BuildDirectory. Error: The build folder {json.dumps(str(root))} cannot be "
                          "published: ")
                self.assertTrue(first.startswith(prefix), first)
                hint = ". To publish its links outside bundles, declare the folders that hold them as bundles in " \
                       "the --config file: "
                self.assertIn(hint, first)
                suggested = first.split(hint, 1)[1]
                self.assertEqual(json.loads(suggested), {"bundles": bundles})
                self.assertFalse((self.site / version).exists())

                self.config.write_text(suggested)
                self.publish(root, version)
                games = self.tmp / "games" / make.__name__
                self.assertRan(self.fileherd(games, version))
                self.assertInstalled(games, root)

        # A link at the top of the build has no folder to declare: no configuration is offered.
        self.config.write_text(CONFIG)
        root = self.tmp / "links" / "top"
        build_1_0(root)
        link(root, "latest.txt", "readme.txt")
        run = self.publish(root, "9.0", check_status=20)
        self.assertIn("latest.txt: a symbolic link outside a bundle", run.stderr)
        self.assertNotIn("--config", run.stderr)

    def test_unusable_folders_and_versions(self):
        b10 = self.build("1.0", build_1_0)
        inside = self.publish(b10, "1.0", site=b10 / "site", check_status=20)
        self.assertIn("is inside the build folder", inside.stderr)
        missing = self.publish(b10, "1.1", ["0.9"], check_status=21)
        self.assertIn("ErrorCode: PreviousVersion. Error: Version 0.9 is not published in", missing.stderr)
        self.publish(b10, "1.0")
        before = digest_tree(self.site)
        again = self.publish(b10, "1.0", check_status=30)
        self.assertIn("ErrorCode: VersionExists.", again.stderr)
        self.assertIn("--replace", again.stderr)
        self.assertEqual(digest_tree(self.site), before)
        b11 = self.build("1.1", build_1_1)
        self.publish(b11, "1.0", extra=["--replace"])
        self.assertEqual((self.site / "1.0/readme.txt").read_bytes(), b"Quillmere 1.1\n")
        self.assertEqual(sorted(p.name for p in self.site.iterdir()), ["1.0", "chunks"])
        self.config.write_text('{"bundels": ["QLMClient.app"]}')
        config = self.publish(b10, "1.2", check_status=11)
        self.assertIn("ErrorCode: ConfigFile. Error: Failed to read the configuration", config.stderr)
        self.assertIn("unknown field `bundels`, expected `bundles`", config.stderr)
        self.config.write_text(CONFIG)
        # A version is a path component of every address: nginx answers 400 to a "%" there, so
        # it is refused as a build file's name with one is, and nothing is written.
        before = digest_tree(self.site)
        for version, previous, option in (("1%2", [], "gameVersion"), ("1%20", [], "gameVersion"),
                                          ("1.2", ["1%2e0"], "previousVersion")):
            with self.subTest(version=version, previous=previous):
                bad = self.publish(b10, version, previous, check_status=10)
                named = previous[0] if previous else version
                self.assertEqual(bad.stderr, f"ErrorCode: ParsingArguments. Error: Failed to validate {option}\n\n"
                                             f"Caused by:\n    Invalid {option}: \"{named}\"\n")
        self.assertEqual(digest_tree(self.site), before)
        typo = self.publish(b10, "1.2", extra=["--previousVersoin", "1.0"], check_status=10)
        self.assertEqual(typo.stderr,
                         "ErrorCode: ParsingArguments. Error: Failed to parse command line arguments\n\n"
                         "Caused by:\n    unexpected argument '--previousVersoin' found\n"
                         "      tip: a similar argument exists: '--previousVersion'\n")
        # A shortened name gets the one option it begins as its tip, as fileherd gives it.
        short = self.publish(b10, "1.2", extra=["--previous", "1.0"], check_status=10)
        self.assertIn("unexpected argument '--previous' found\n"
                      "      tip: a similar argument exists: '--previousVersion'\n", short.stderr)
        # The JSON report has fileherd's shape: the event, the schema version, the message, the
        # status and name, the causes and the error's details.
        missing = self.tmp / "no-such-build"
        report = self.publish(missing, "1.2", extra=["--logFormat", "json"], check_status=20)
        last = json.loads(report.stderr.strip().splitlines()[-1])
        self.assertEqual(list(last)[:6], ["event", "schemaVersion", "message", "code", "name", "causes"])
        self.assertEqual((last["event"], last["schemaVersion"], last["code"], last["name"]),
                         ("error", 1, 20, "BuildDirectory"))

    def test_a_failing_diff_tool_costs_the_patches_not_the_release(self):
        b10, b11 = self.build("1.0", build_1_0), self.build("1.1", build_1_1)
        self.publish(b10, "1.0")
        for tool in ("/bin/false", str(self.tmp / "missing-tool"), "/bin/true"):
            with self.subTest(tool):
                shutil.rmtree(self.site / "1.1", ignore_errors=True)
                run = self.publish(b11, "1.1", ["1.0"], diff_tool=tool)
                self.assertIn("No patch from 1.0 for \"/data/level1.bin\"", run.stdout)
                self.assertFalse((self.site / "1.1/patches").exists())
                self.assertEqual(self.check("1.1").returncode, 0)


    def test_a_patch_is_published_only_when_the_patch_tool_makes_the_new_file_from_it(self):
        b10, b11 = self.build("1.0", build_1_0), self.build("1.1", build_1_1)
        self.publish(b10, "1.0")
        bsdiff = shutil.which("bsdiff")
        tools = {
            "garbage": "head -c 300 /dev/urandom > \"$3\"",
            "the reverse patch": f"exec '{bsdiff}' \"$2\" \"$1\" \"$3\"",
            "another pair's patch": f"exec '{bsdiff}' '{b10}/readme.txt' '{b11}/readme.txt' \"$3\"",
        }
        for name, script in tools.items():
            with self.subTest(name):
                shutil.rmtree(self.site / "1.1", ignore_errors=True)
                tool = self.tmp / "wrong-diff"
                tool.write_text("#!/bin/sh\n" + script + "\n")
                tool.chmod(0o755)
                run = self.publish(b11, "1.1", ["1.0"], diff_tool=str(tool),
                                   extra=["--patchBinPath", PATCH_TOOL])
                self.assertIn(f'No patch from 1.0 for "/data/level1.bin": the patch tool "{PATCH_TOOL}" ', run.stdout)
                # The readme's own patch is right in the third case (if it pays); no other is.
                published = [str(p.relative_to(self.site / "1.1/patches/1.0"))
                             for p in (self.site / "1.1").rglob("*.diff.*")]
                self.assertEqual([p for p in published if not p.startswith("readme.txt.")], [], name)
                self.assertEqual(self.check("1.1").returncode, 0)
        # The right patches pass, and install.
        shutil.rmtree(self.site / "1.1")
        run = self.publish(b11, "1.1", ["1.0"], extra=["--patchBinPath", PATCH_TOOL])
        self.assertNotIn("No patch from", run.stdout)
        self.assertTrue((self.site / "1.1/patches/1.0").exists())
        self.serve()
        games = self.tmp / "games"
        self.assertRan(self.fileherd(games, "1.0"))
        run = self.fileherd(games, "1.1")
        self.assertRan(run)
        self.assertNotIn("Failed to patch", run.stdout)
        self.assertInstalled(games, b11)

    def test_a_diff_tool_that_hangs_is_ended_at_its_time_limit(self):
        b10, b11 = self.build("1.0", build_1_0), self.build("1.1", build_1_1)
        self.publish(b10, "1.0")
        pids = self.tmp / "pids"
        tool = self.tmp / "hanging-diff"
        tool.write_text(f"#!/bin/sh\necho $$ >> '{pids}'\nexec sleep 600\n")
        tool.chmod(0o755)
        started = time.monotonic()
        run = self.publish(b11, "1.1", ["1.0"], diff_tool=str(tool), extra=["--diffTimeout", "1"])
        self.assertLess(time.monotonic() - started, 120)
        self.assertIn(f'No patch from 1.0 for "/data/level1.bin": the diff tool "{tool}" was still '
                      "running after 1s, and was ended", run.stdout)
        self.assertFalse((self.site / "1.1/patches").exists())
        self.assertEqual(self.check("1.1").returncode, 0)
        for pid in pids.read_text().split():
            with self.assertRaises(ProcessLookupError, msg=pid):
                os.kill(int(pid), 0)
        # A limit is a positive number of seconds.
        for bad in ("0", "-5", "soon"):
            self.publish(b11, "1.2", ["1.0"], extra=["--diffTimeout", bad], check_status=10)


class ParallelDiffTest(Case):
    def test_the_diffs_of_many_changed_files_run_at_once_on_the_build_files(self):
        def build(version):
            def make(root):
                for i in range(6):
                    data = compressible(f"file{i}", 200_000)
                    if version == "1.1":
                        data = changed(data, 100_000, b"changed in 1.1")
                    write(root, f"data/file{i}.bin", data)
                if version == "1.1":
                    # New and large: cut into chunks beside its zipping.
                    write(root, "data/new.bin", compressible("new", 3_000_000) + os.urandom(3_000_000))
            return make
        b10, b11 = self.build("1.0", build("1.0")), self.build("1.1", build("1.1"))
        self.config.write_text('{"bundles": []}')
        self.publish(b10, "1.0")
        log = self.tmp / "diff-log"
        tool = self.tmp / "logged-diff"
        # Each run says when it starts and ends, and which new file it was given.
        tool.write_text(f"#!/bin/sh\necho \"start $(date +%s.%N) $2\" >> '{log}'\nsleep 1\n"
                        f"bsdiff \"$@\" || exit $?\necho \"end $(date +%s.%N) $2\" >> '{log}'\n")
        tool.chmod(0o755)
        self.publish(b11, "1.1", ["1.0"], diff_tool=str(tool),
                     extra=["--patchBinPath", PATCH_TOOL])
        events = sorted((float(t), kind, path) for kind, t, path in
                        (line.split(" ", 2) for line in log.read_text().splitlines()))
        self.assertEqual(len(events), 12, events)
        # The diff tool reads the build's file itself, not a copy unpacked from its archive.
        self.assertEqual(sorted({path for _, _, path in events}),
                         sorted(str(b11 / f"data/file{i}.bin") for i in range(6)))
        running = most = 0
        for _, kind, _ in events:
            running += 1 if kind == "start" else -1
            most = max(most, running)
        self.assertGreaterEqual(most, 2, events)
        manifest = json.loads((self.site / "1.1/Manifest.hdiffpatch.json").read_text())
        self.assertEqual(sum(len(p["files"]) for p in manifest["patches"]), 6)
        # --check reads every chunk back and cuts each file again.
        checked = self.check("1.1")
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        games = self.tmp / "games"
        self.nginx = Nginx(self.site, self.tmp / "nginx")
        self.nginx.start()
        self.assertRan(self.fileherd(games, "1.1"))
        self.assertInstalled(games, b11)


class NamesTest(Case):
    def test_every_name_the_publisher_accepts_installs_as_written(self):
        """Every printable ASCII character the publisher takes, and Unicode names (composed and
        decomposed, wide, right-to-left, invisible), through the publisher, nginx and fileherd,
        as a plain file and as an archive each."""
        self.config.write_text('{"bundles": []}')
        refused = set("/\\%")
        names = [f"c{ord(c):02x} {c}x.bin" for c in map(chr, range(0x20, 0x7F)) if c not in refused]
        names += ["caf\u00e9.bin", "cafe\u0301 nfd.bin", "\u65e5\u672c\u8a9e.bin", "\U0001F3AE.bin",
                  "\u05e9\u05dc\u05d5\u05dd.bin", "no\u00a0break.bin", "zero\u200bwidth.bin",
                  "full\uff05width.bin", "\u00c5ngstr\u00f6m/\u00fcber.bin"]

        def make(root):
            for n in names:
                write(root, "plain/" + n, content(n, 300))        # incompressible: published as it is
                write(root, "zipped/" + n, compressible(n, 3000))  # published as an archive
        build = self.build("1.0", make)
        self.publish(build, "1.0")
        self.assertEqual(self.check("1.0").returncode, 0)
        self.serve()
        games = self.tmp / "games"
        self.assertRan(self.fileherd(games, "1.0"))
        self.assertInstalled(games, build)
        self.assertRan(self.fileherd(games, "1.0", verify=True))


class CheckTest(Case):
    def test_damaged_files_and_patches_are_reported(self):
        b10, b11 = self.build("1.0", build_1_0), self.build("1.1", build_1_1)
        self.publish(b10, "1.0")
        self.publish(b11, "1.1", ["1.0"])
        (self.site / "1.1/readme.txt").write_bytes(b"Quillmere 1.x\n")
        (self.site / "1.1/data/new.bin.zip").unlink()
        # The patch is sound as a file, but the old version's file it starts from is another one.
        shutil.copy(self.site / "1.0/PackFiles/base.pak.zip", self.site / "1.0/data/level1.bin.zip")
        run = self.check("1.1")
        self.assertEqual(run.returncode, 50, run.stdout + run.stderr)
        self.assertIn("/readme.txt: CRC", run.stderr)
        self.assertIn("/data/new.bin.zip: missing", run.stderr)
        self.assertRegex(run.stderr, r"/patches/1.0/data/level1.bin.diff.(zip|patch): the patch")
        self.assertIn("3 fault(s)", run.stderr)
        self.assertEqual(self.check("1.1", patch_tool=False).returncode, 50)
        unreadable = subprocess.run([PUBLISHER, "--check", str(self.site / "9.9")], capture_output=True, text=True)
        self.assertEqual(unreadable.returncode, 51, unreadable.stderr)


    def test_an_entry_forged_to_its_crc_is_found_by_its_sha256(self):
        """An archive rewritten with other bytes of the same CRC, its record's download fields
        made to match: only hashing the entry again tells."""
        b10 = self.build("1.0", build_1_0)
        self.publish(b10, "1.0")
        archive = self.site / "1.0/data/level1.bin.zip"
        original = (b10 / "data/level1.bin").read_bytes()
        forged = forge_crc(original, b"#!/bin/sh\necho owned\n")
        archive.unlink()
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("level1.bin", forged)
        published = archive.read_bytes()
        for name in ("Manifest.hdiffpatch.json", "Manifest.json"):
            doc_path = self.site / "1.0" / name
            doc = json.loads(doc_path.read_text())
            for record in doc["files"]:
                if record["destination"] == "/data/level1.bin":
                    record["compressed_crc32"] = zlib.crc32(published)
                    record["compressed_size"] = len(published)
                    record["compressed_sha256"] = hashlib.sha256(published).hexdigest()
            doc_path.write_text(json.dumps(doc, indent=2))
        run = self.check("1.0", patch_tool=False)
        self.assertEqual(run.returncode, 50, run.stdout + run.stderr)
        self.assertIn("/data/level1.bin.zip: its one entry does not have the SHA-256", run.stderr)


class KillTest(Case):
    def test_a_killed_publish_leaves_the_site_unchanged_or_complete(self):
        b10 = self.build("1.0", build_1_0)
        b11 = self.build("1.1", build_1_1)
        for i in range(60):
            write(b11, f"PackFiles/many/{i}.pak", compressible(f"many {i}", 30_000 + i))
        self.publish(b10, "1.0")
        before = digest_tree(self.site / "1.0")
        rng = random.Random(1234)
        outcomes = set()
        for attempt in range(12):
            shutil.rmtree(self.site / "1.1", ignore_errors=True)
            args = [PUBLISHER, "--buildDirectory", str(b11), "--gameVersion", "1.1",
                    "--outputDirectory", str(self.site), "--config", str(self.config),
                    "--previousVersion", "1.0", "--diffBinPath", shutil.which("bsdiff")]
            process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0.0, 0.6))
            process.send_signal(signal.SIGKILL)
            process.wait()
            self.assertEqual(digest_tree(self.site / "1.0"), before)
            visible = sorted(p.name for p in self.site.iterdir() if not p.name.startswith("."))
            if "1.1" in visible:
                outcomes.add("complete")
                checked = self.check("1.1")
                self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
            else:
                outcomes.add("unchanged")
                self.assertEqual(visible, ["1.0", "chunks"])
        # The next run clears what the killed ones left and publishes.
        shutil.rmtree(self.site / "1.1", ignore_errors=True)
        self.publish(b11, "1.1", ["1.0"])
        self.assertEqual(sorted(p.name for p in self.site.iterdir()), ["1.0", "1.1", "chunks"])
        print(f"kill outcomes: {sorted(outcomes)}", file=sys.stderr)

    def test_sigterm_stops_with_its_status_and_leaves_nothing(self):
        b10 = self.build("1.0", build_1_0)
        for i in range(200):
            write(b10, f"PackFiles/many/{i}.pak", content(f"many {i}", 200_000))
        args = [PUBLISHER, "--buildDirectory", str(b10), "--gameVersion", "1.0",
                "--outputDirectory", str(self.site), "--config", str(self.config)]
        process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # Once it has said what it publishes it is at work on the files.
        process.stdout.readline()
        process.send_signal(signal.SIGTERM)
        out, err = process.communicate(timeout=120)
        if process.returncode == 0:
            self.skipTest("the release was complete before the signal came")
        self.assertEqual(process.returncode, 128 + signal.SIGTERM, err)
        self.assertEqual(err, "ErrorCode: Interrupted. Error: Stopped by signal SIGTERM\n")
        self.assertEqual(list(self.site.iterdir()), [])


class DiskFullTest(Case):
    def test_a_full_disk_fails_with_40_and_leaves_the_site_as_it_was(self):
        # The disk fills in loose files, or inside a bundle's archive (between its entries).
        fillers = {"files": [f"PackFiles/big{i}.pak" for i in range(4)],
                   "bundle": [f"QLMClient.app/Contents/Resources/big{i}.pak" for i in range(4)]}
        for case, names in fillers.items():
            with self.subTest(case):
                b10 = self.build(f"1.0-{case}", build_1_0)
                for i, name in enumerate(names):
                    write(b10, name, random.Random(i).randbytes(1_000_000))
                small = self.tmp / f"small-{case}"
                small.mkdir()
                # A 2 MiB disk of its own for SITE, in a mount namespace of this run only.
                script = ('mount -t tmpfs -o size=2m tmpfs "$0" && "$@"; echo "status=$?"; '
                          'ls -A "$0"')
                args = [PUBLISHER, "--buildDirectory", str(b10), "--gameVersion", "1.0",
                        "--outputDirectory", str(small), "--config", str(self.config)]
                run = subprocess.run(["unshare", "-m", "sh", "-c", script, str(small)] + args,
                                     capture_output=True, text=True, timeout=300)
                self.assertIn("ErrorCode: Write. Error: Failed to write", run.stderr)
                self.assertIn("No space left on device", run.stderr)
                self.assertEqual(run.stdout.splitlines()[-1], "status=40", run.stdout + run.stderr)


def main():
    global FILEHERD, PUBLISHER, PATCH_TOOL
    parser = argparse.ArgumentParser()
    parser.add_argument("--fileherd", required=True)
    parser.add_argument("--publisher", required=True)
    parser.add_argument("--patch-tool", required=True)
    args, rest = parser.parse_known_args()
    FILEHERD = os.path.abspath(args.fileherd)
    PUBLISHER = os.path.abspath(args.publisher)
    PATCH_TOOL = os.path.abspath(args.patch_tool)
    run_cases(rest)


if __name__ == "__main__":
    main()
