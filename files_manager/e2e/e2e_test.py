"""The real fileherd binary against nginx on 127.0.0.1, as the launcher runs it.

Usage: e2e_test.py --fileherd PATH --patch-tool PATH [unittest arguments]
"""

import argparse
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import events_check  # noqa: E402
from gamegen import Version, content  # noqa: E402
from server import Nginx  # noqa: E402
from runner import run_cases  # noqa: E402

FILEHERD = None
PATCH_TOOL = None
VARIANT = "client"


class Run:
    def __init__(self, completed):
        self.status = completed.returncode
        self.out = completed.stdout.decode("utf-8", "replace")
        self.err = completed.stderr.decode("utf-8", "replace")

    def messages(self):
        """Log messages without timestamp and level padding: 'LEVEL [target] message'."""
        out = []
        for line in self.out.splitlines():
            m = re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (ERROR|WARN |INFO |DEBUG|TRACE) \[([^\]]+)\] (.*)$", line)
            if m:
                out.append((m.group(1).strip(), m.group(2), m.group(3)))
        return out

    def has(self, text):
        return any(text in m for _, _, m in self.messages())

    def progress(self, kind):
        return [m for _, t, m in self.messages() if t == "fileherd::task_runner" and m.startswith(kind + " progress: ")]


def partial_of(games, download_path, variant=VARIANT):
    """Where fileherd keeps the bytes of an unfinished download: the variant's partial folder
    beside its install directory, under the 64-bit FNV-1a hash of the download path's text (in
    the subfolder of its first two digits)."""
    h = 0xcbf29ce484222325
    for b in os.fsencode(str(download_path)):
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    name = f"{h:016x}"
    return games / f"{variant}.partial" / name[:2] / name


def fileherd_args(games, endpoint, version, variant=VARIANT, patch_tool=None, level="debug"):
    """The command line of a fileherd job on `games`, before any further options."""
    return [FILEHERD, "--gameFilesEndpoint", endpoint, "--gameVersion", version,
            "--gameDirectory", str(games), "--gameClientVariant", variant,
            "--patchBinPath", patch_tool or PATCH_TOOL, "--logLevel", level]


def is_json(args):
    """Whether a command line asks for JSON lines (the last --logFormat wins)."""
    wanted = False
    for i, a in enumerate(args):
        if a == "--logFormat" and i + 1 < len(args):
            wanted = args[i + 1].lower() == "json"
        elif a.startswith("--logFormat="):
            wanted = a.split("=", 1)[1].lower() == "json"
    return wanted


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="fileherd-e2e-"))
        self.site = self.tmp / "site"
        self.site.mkdir()
        self.games = self.tmp / "games"
        self.games.mkdir()
        self.install_dir = self.games / VARIANT
        self.nginx = Nginx(self.site, self.tmp / "nginx")
        self.nginx.start()

    def tearDown(self):
        self.nginx.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def fileherd(self, version, tls=False, verify=False, level="debug", endpoint=None, wrap=None, extra=()):
        endpoint = endpoint or (self.nginx.https if tls else self.nginx.http)
        args = fileherd_args(self.games, endpoint, version, level=level)
        if verify:
            args.append("--verify")
        args += list(extra)
        if tls:
            # Trust the test CA for this process only: a private mount namespace in which the
            # system bundle is the test CA. Verification stays on; the program has no option for it.
            args = ["unshare", "-m", "sh", "-c",
                    'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"', str(self.nginx.ca)] + args
        if wrap:
            args = wrap + args
        env = dict(os.environ)
        env.pop("CLICOLOR_FORCE", None)
        run = Run(subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                 env=env, timeout=300))
        return self.checked(run, args)

    def checked(self, run, args):
        """`run`, its JSON lines checked against the event schema when `args` asked for them."""
        if is_json(args):
            run.records = events_check.check_run(self, run)
        return run

    def local_manifest(self):
        p = self.games / "manifest.json"
        return json.loads(p.read_text()) if p.exists() else None

    def installed(self, relative):
        return (self.install_dir / relative).read_bytes()

    def assertSuccess(self, run):
        self.assertEqual(run.status, 0, run.out[-4000:] + run.err)
        self.assertEqual(run.err, "")

    def requested(self, fragment):
        return [line for line in self.nginx.requests() if fragment in line]


def base_version(site, version="1.0", doc_version=None, sha256=False):
    """A version with every kind of record the launcher's game carries (with `sha256`, each record
    carries the SHA-256 of what it downloads and installs too)."""
    v = Version(site, version, doc_version=doc_version, sha256=sha256)
    files = {
        "a": content("a" + version, 3000),
        "sound": content("sound" + version, 200_000),
        "lzma": content("lzma" + version, 70_000),
        "bz": content("bz" + version, 65_536),
        "xz": content("xz" + version, 1000),
        "zipcli": content("zipcli" + version, 5000),
        "pak": content("pak" + version, 4096),
        "deep": content("deep" + version, 777),
    }
    v.add_plain("/data/a.bin", files["a"])
    v.add_archive("/data/sound.bin.zip", {"sound.bin": files["sound"]}, "/data/sound.bin", tool="7z-Deflate64")
    v.add_archive("/data/lzma.bin.zip", {"lzma.bin": files["lzma"]}, "/data/lzma.bin", tool="7z-LZMA")
    v.add_archive("/data/bz.bin.zip", {"bz.bin": files["bz"]}, "/data/bz.bin", tool="7z-BZip2")
    v.add_archive("/data/xz.bin.zip", {"xz.bin": files["xz"]}, "/data/xz.bin", tool="7z-XZ")
    v.add_archive("/data/zipcli.bin.zip", {"zipcli.bin": files["zipcli"]}, "/data/zipcli.bin", tool="zip")
    v.add_archive("/data/tree.zip", {"tree/": None, "tree/x.txt": b"x" * 10, "tree/sub/y.txt": b"y" * 20},
                  "/data/tree", tool="python-deflate", keep_tree=True)
    v.add_plain("/PackFiles/p1.pak", files["pak"])
    # Two levels deep: installed at its destination and found there again.
    v.add_plain("/deep/a/b/c.bin", files["deep"])
    v.add_archive("/QLMClientOSX.zip",
                  {"QLMClient.app/": None, "QLMClient.app/Contents/MacOS/QLMClient": b"#!/bin/sh\necho hi\n",
                   "QLMClient.app/Contents/Info.plist": b"<plist/>"},
                  "/QLMClientOSX", tool="python-stored", keep_tree=True)
    # Another platform's file and a file to delete: neither is ever fetched.
    v.files.append({"action": "install", "path": "/tools/launch.exe", "destination": "/tools/launch.exe",
                    "uncompress": False, "uncompressed_crc32": 1, "os": "WIN"})
    v.files.append({"action": "delete", "path": "/PackFiles/old.pak", "destination": "/PackFiles/old.pak",
                    "uncompress": False, "uncompressed_crc32": 5})
    return v, files


class ConnectionTest(Case):
    """The transfers of one job reuse their connections: nginx logs each request's connection
    serial number ($connection), so the log shows how many connections a whole install opened."""

    def setUp(self):
        super().setUp()
        self.nginx.stop()
        self.nginx = Nginx(self.site, self.tmp / "nginx-counting", http2=True,
                           log_format="$connection $ssl_session_reused $server_protocol $request_uri")
        self.nginx.start()

    def test_install_of_many_files_over_https_opens_few_connections(self):
        v = Version(self.site, "1.0")
        count = 300
        for i in range(count):
            v.add_plain(f"/PackFiles/many/f{i:03}.bin", content(f"many{i}", 100 + i))
        v.write()

        run = self.fileherd("1.0", tls=True)
        self.assertSuccess(run)
        self.assertEqual(self.installed("PackFiles/many/f299.bin"), content("many299", 399))
        lines = [line.split() for line in self.nginx.requests() if line.strip()]
        files = [f for f in lines if "/PackFiles/many/" in f[3]]
        self.assertEqual(len(files), count)
        connections = {f[0] for f in lines}
        # At most 10 transfers run at once; the manifest fetches come before them.
        self.assertLessEqual(len(connections), 12, f"{len(connections)} connections")
        first_request = {}
        for f in lines:
            first_request.setdefault(f[0], f)
        full_handshakes = [f for f in first_request.values() if f[1] != "r"]
        self.assertLessEqual(len(full_handshakes), 12)
        # ALPN chose HTTP/2, which nginx offers on its TLS port.
        self.assertEqual({f[2] for f in lines}, {"HTTP/2.0"})


class InstallTest(Case):
    def test_install_ready_repair_and_verify_over_https(self):
        v, files = base_version(self.site)
        v.write()

        run = self.fileherd("1.0", tls=True)
        self.assertSuccess(run)
        self.assertTrue(run.has("Installation type: Install"))
        self.assertEqual(run.progress("Prepare")[-1], "Prepare progress: 100.00%")
        self.assertEqual(run.progress("Install")[-1], "Install progress: 100.00%")
        # Once per batch, as its last line.
        for kind in ("Prepare", "Install"):
            self.assertEqual(run.progress(kind).count(f"{kind} progress: 100.00%"), 1, kind)
        self.assertTrue(run.has("Time elapsed: "))
        self.assertEqual(self.local_manifest(), {VARIANT: {"name": VARIANT, "version": "1.0"}})
        self.assertEqual(self.installed("data/a.bin"), files["a"])
        for name in ("sound", "lzma", "bz", "xz", "zipcli"):
            self.assertEqual(self.installed(f"data/{name}.bin"), files[name])
        self.assertEqual(self.installed("data/tree/sub/y.txt"), b"y" * 20)
        self.assertEqual(self.installed("deep/a/b/c.bin"), files["deep"])
        client = self.install_dir / "QLMClient.app/Contents/MacOS/QLMClient"
        self.assertEqual(stat.S_IMODE(client.stat().st_mode), 0o755)
        # Archives without an uncompressed CRC stay for later checks; the others are removed.
        self.assertTrue((self.install_dir / "temp/data/tree.zip").exists())
        self.assertFalse((self.install_dir / "temp/data/sound.bin.zip").exists())
        self.assertFalse(self.requested("launch.exe"))
        self.assertFalse(self.requested("old.pak"))

        # The same version again: nothing to do, nothing written.
        manifest_stat = (self.games / "manifest.json").stat()
        run = self.fileherd("1.0", tls=True)
        self.assertSuccess(run)
        self.assertTrue(run.has("Game is up to date."))
        self.assertTrue(run.has("Installation type: Ready"))
        self.assertEqual(run.progress("Install"), [])
        self.assertEqual((self.games / "manifest.json").stat().st_mtime_ns, manifest_stat.st_mtime_ns)

        # Verify on a complete installation, kept tree archives included.
        run = self.fileherd("1.0", verify=True)
        self.assertSuccess(run)
        self.assertEqual(run.progress("Install"), [])

        # Damage a deep file, leave an orphan in PackFiles and a stranger elsewhere; a Ready run
        # whose version differs only in its commit suffix repairs and records that version.
        shutil.copytree(self.site / "1.0", self.site / "1.0_ffff")
        (self.install_dir / "deep/a/b/c.bin").write_bytes(b"damaged")
        (self.install_dir / "PackFiles/orphan.pak").write_bytes(b"o")
        (self.install_dir / "PackFiles/old.pak").write_bytes(b"old")
        (self.install_dir / "keep.txt").write_bytes(b"k")
        run = self.fileherd("1.0_ffff")
        self.assertSuccess(run)
        self.assertTrue(run.has("Installation type: Ready"))
        self.assertEqual(self.installed("deep/a/b/c.bin"), files["deep"])
        self.assertEqual(self.local_manifest(), {VARIANT: {"name": VARIANT, "version": "1.0_ffff"}})
        self.assertFalse((self.install_dir / "PackFiles/orphan.pak").exists())
        self.assertFalse((self.install_dir / "PackFiles/old.pak").exists())
        self.assertTrue((self.install_dir / "PackFiles/p1.pak").exists())
        self.assertTrue((self.install_dir / "keep.txt").exists())
        self.assertTrue(run.has("Deleting orphaned file not in manifest: "))
        files_line = [m for _, _, m in run.messages() if m.startswith("Files to process: ")]
        self.assertEqual(len(files_line), 1)
        self.assertIn("c.bin", files_line[0])

    def test_error_level_prints_nothing_and_verify_on_empty_directory_fails(self):
        v, _ = base_version(self.site)
        v.write()
        run = self.fileherd("1.0", verify=True, level="info")
        self.assertEqual(run.status, 70)
        self.assertEqual(run.err, "ErrorCode: VerifyFoundFilesToDownload. Error: Found files to download in verify mode\n")
        self.assertFalse(run.has("Files to process: "))
        self.assertIsNone(self.local_manifest())
        self.assertFalse((self.install_dir / "data").exists())

        run = self.fileherd("1.0", level="error")
        self.assertSuccess(run)
        self.assertEqual(run.out, "")
        self.assertEqual(self.local_manifest()[VARIANT]["version"], "1.0")

    def test_empty_plan_of_an_install_records_the_variant(self):
        # Nothing to download, but the (empty) installation is now that version's: recorded, so
        # the next run is Ready, and a Ready run with nothing to do writes nothing.
        Version(self.site, "3.0").write()
        run = self.fileherd("3.0")
        self.assertSuccess(run)
        self.assertTrue(run.has("Installation type: Install"))
        self.assertTrue(run.has("Time elapsed: "))
        self.assertEqual(self.local_manifest(), {VARIANT: {"name": VARIANT, "version": "3.0"}})
        manifest_stat = (self.games / "manifest.json").stat()
        run = self.fileherd("3.0")
        self.assertSuccess(run)
        self.assertTrue(run.has("Installation type: Ready"))
        self.assertEqual((self.games / "manifest.json").stat().st_mtime_ns, manifest_stat.st_mtime_ns)


class UpdateTest(Case):
    def install_base(self):
        # Installed with a commit suffix; its documents are published under that text.
        v, files = base_version(self.site, "1.0_abc1", doc_version="1.0")
        v.write()
        self.assertSuccess(self.fileherd("1.0_abc1"))
        return files

    def test_update_with_patches_and_fallbacks(self):
        old = self.install_base()
        new_v, new = base_version(self.site, "1.1")
        # A plain patch (named like its full file with two extensions, as patches pair by name),
        # a patch archive with and without uncompressed CRC, a patch whose tool
        # fails (falls back), and a patch the server no longer has (falls back too).
        new_v.add_patch("1.0", "/patches/1.0/a.bin.bsd", old["a"], new["a"], "/data/a.bin")
        new_v.add_patch("1.0", "/patches/1.0/sound.bin.diff.zip", old["sound"], new["sound"], "/data/sound.bin",
                        as_archive=True)
        new_v.add_patch("1.0", "/patches/1.0/lzma.bin.diff.zip", old["lzma"], new["lzma"], "/data/lzma.bin",
                        as_archive=True, with_crc=False)
        bad = new_v.add_patch("1.0", "/patches/1.0/bz.bin.diff.bsd", old["bz"], new["bz"], "/data/bz.bin")
        gone = new_v.add_patch("1.0", "/patches/1.0/xz.bin.diff.bsd", old["xz"], new["xz"], "/data/xz.bin")
        # A patch set for another version is never used.
        new_v.add_patch("0.9", "/patches/0.9/deep.diff.bsd", b"x", new["deep"], "/deep/a/b/c.bin")
        new_v.write()
        (self.site / "1.1" / bad["path"].lstrip("/")).write_bytes(b"not a patch")
        (self.site / "1.1" / gone["path"].lstrip("/")).unlink()

        run = self.fileherd("1.1")
        self.assertSuccess(run)
        self.assertTrue(run.has("Game needs to be updated."))
        self.assertTrue(run.has("Installation type: Update"))
        self.assertEqual(run.progress("Update")[-1], "Update progress: 100.00%")
        for name in ("sound", "lzma", "bz", "xz"):
            self.assertEqual(self.installed(f"data/{name}.bin"), new[name], name)
        self.assertEqual(self.installed("data/a.bin"), new["a"])
        self.assertEqual(self.installed("deep/a/b/c.bin"), new["deep"])
        # Patched files never fetched in full; the failed ones were.
        self.assertTrue(self.requested("/1.0_abc1/Manifest.hdiffpatch.json"))
        for full in ("/1.1/data/a.bin ", "/1.1/data/sound.bin.zip", "/1.1/data/lzma.bin.zip"):
            self.assertFalse(self.requested(full), full)
        for full in ("/1.1/data/bz.bin.zip", "/1.1/data/xz.bin.zip"):
            self.assertTrue(self.requested(full), full)
        self.assertFalse(self.requested("/patches/0.9/"))
        warnings = [m for lvl, _, m in run.messages() if lvl == "WARN" and m.startswith("Failed to patch - fallback")]
        self.assertEqual(len(warnings), 2, warnings)
        self.assertEqual(self.local_manifest(), {VARIANT: {"name": VARIANT, "version": "1.1"}})

    def test_update_without_previous_manifest_uses_full_files(self):
        old = self.install_base()
        new_v, new = base_version(self.site, "1.1")
        new_v.add_patch("1.0", "/patches/1.0/a.bin.bsd", old["a"], new["a"], "/data/a.bin")
        new_v.write()
        shutil.rmtree(self.site / "1.0_abc1")
        run = self.fileherd("1.1")
        self.assertSuccess(run)
        self.assertTrue(run.has("Installation type: Update"))
        self.assertEqual(self.installed("data/a.bin"), new["a"])
        self.assertTrue(self.requested("/1.1/data/a.bin "))
        self.assertFalse(self.requested("/patches/"))
        # Both documents of the installed version were tried six times each.
        self.assertEqual(len([r for r in self.requested("/1.0_abc1/Manifest.hdiffpatch.json") if '" 404 ' in r]), 6)
        self.assertEqual(len([r for r in self.requested("/1.0_abc1/Manifest.json") if '" 404 ' in r]), 6)


class FailureTest(Case):
    def test_unreachable_endpoint(self):
        run = self.fileherd("1.0", endpoint="http://127.0.0.1:1")
        self.assertEqual(run.status, 30)
        self.assertTrue(run.err.startswith("ErrorCode: RemoteManifestFetch. Error: Failed to fetch manifest\n\nCaused by:\n"), run.err)
        self.assertFalse(run.has("Time elapsed: "))
        retries = [m for _, t, m in run.messages() if t == "fileherd::utils"]
        self.assertEqual([re.sub(r"^.*Iteration: (\d)\. Retrying in (\w+)\.\.\.$", r"\1 \2", m) for m in retries],
                         ["1 1s", "2 2s", "3 3s", "4 4s", "5 5s"])

    def test_endpoint_without_http_scheme_is_never_requested(self):
        # "localhost:PORT" is an absolute URL whose scheme is "localhost"; an HTTP client would
        # guess plain http for it. A live server on that port must see nothing.
        v, _ = base_version(self.site)
        v.write()
        run = self.fileherd("1.0", endpoint=f"localhost:{self.nginx.port}")
        self.assertEqual(run.status, 30, run.out[-2000:] + run.err)
        self.assertTrue(run.err.startswith("ErrorCode: RemoteManifestFetch. Error: Failed to fetch manifest\n\nCaused by:\n"), run.err)
        self.assertIn('Unsupported URL scheme "localhost"', run.err)
        self.assertEqual(len([m for _, t, m in run.messages() if t == "fileherd::utils"]), 5)
        self.assertFalse([m for _, t, m in run.messages() if t == "fileherd::http"])
        self.assertEqual(self.nginx.requests(), [])

    def test_unsafe_record_fails_without_touching_anything_outside(self):
        v = Version(self.site, "1.0")
        v.add_plain("/x.bin", b"fine")
        v.add_plain("/evil.bin", b"evil", destination="/../escape.bin")
        v.write()
        run = self.fileherd("1.0")
        self.assertEqual(run.status, 50)
        self.assertEqual(run.err, 'ErrorCode: FileInstallDownload. Error: Unsafe path in manifest. File: "/../escape.bin"\n')
        self.assertTrue(run.has("Time elapsed: "))
        self.assertFalse((self.games / "escape.bin").exists())
        self.assertFalse(self.requested("evil.bin"))
        self.assertIsNone(self.local_manifest())

    def test_not_enough_disk_space(self):
        v = Version(self.site, "1.0")
        v.add_plain("/big.bin", content("big", 300_000))
        v.write()
        self.games.mkdir(exist_ok=True)
        mount = ["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o size=128k tmpfs "$0" && exec "$@"', str(self.games)]
        run = self.fileherd("1.0", wrap=mount)
        self.assertEqual(run.status, 40, run.out + run.err)
        self.assertEqual(run.err, "ErrorCode: DiskNotEnoughSpace. Error: Not enough disk space\n")
        self.assertFalse(self.requested("big.bin"))


LINE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (ERROR|WARN |INFO |DEBUG|TRACE) \[([^\]]+)\] (.*)$")


def json_lines(run):
    """Every stdout line as a JSON object (fails the test on the first line that is not one)."""
    return [json.loads(line) for line in run.out.splitlines()]


def comparable(lines):
    """Log lines with the times and durations taken out, sorted, and progress lines reduced to
    the last line per kind: how many progress lines appear, and where the parallel tasks' own
    lines fall among them and each other, depends on timing."""
    out, last_progress = [], {}
    for line in lines:
        line = re.sub(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", "TIME", line)
        line = re.sub(r"Time elapsed: .*$", "Time elapsed: D", line)
        m = re.match(r"^TIME INFO  \[fileherd::task_runner\] (\w+) progress: ", line)
        if m:
            last_progress[m.group(1)] = line
            continue
        out.append(line)
    return sorted(out) + sorted(last_progress.values())


class JsonFormatTest(Case):
    def test_install_as_json_lines_and_the_same_run_as_text(self):
        v, files = base_version(self.site)
        v.write()
        run = self.fileherd("1.0", level="info", extra=["--logFormat", "json"])
        self.assertSuccess(run)
        records = json_lines(run)
        for r in records:
            self.assertRegex(r["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
            self.assertIn(r["level"], ("ERROR", "WARN", "INFO", "DEBUG"))
            self.assertTrue(r["target"].startswith("fileherd"))
        progress = [r for r in records if r.get("event") == "progress"]
        install = [r for r in progress if r["kind"] == "Install"]
        self.assertTrue(install)
        percents = [r["percent"] for r in install]
        self.assertEqual(percents, sorted(percents))
        self.assertEqual(percents[-1], 100)
        last = install[-1]
        self.assertEqual(last["message"], "Install progress: 100.00%")
        self.assertEqual(last["bytesDone"], last["bytesTotal"])
        # Every archive and plain file of this platform was fetched: the bytes are the server's.
        fetched = sum((self.site / "1.0" / rec["path"].lstrip("/")).stat().st_size
                      for rec in v.files if rec.get("os") in (None, "OSX") and rec["action"] == "install")
        self.assertEqual(last["bytesDone"], fetched)
        self.assertEqual(last["filesDone"], last["filesTotal"])
        for r in install:
            for key in ("bytesPerSecond", "etaSeconds"):
                self.assertTrue(r[key] is None or r[key] >= 0, r)
        done = [r for r in records if r.get("event") == "done"]
        self.assertEqual(len(done), 1)
        self.assertIs(records[-1], done[0])
        self.assertEqual(done[0]["bytesDownloaded"], fetched)
        self.assertEqual(done[0]["filesInstalled"], last["filesTotal"])
        self.assertGreater(done[0]["elapsedSeconds"], 0)

        # The same run as text: exactly the lines the JSON records say, nothing more.
        shutil.rmtree(self.install_dir)
        (self.games / "manifest.json").unlink()
        text = self.fileherd("1.0", level="info")
        self.assertSuccess(text)
        for line in text.out.splitlines():
            self.assertRegex(line, LINE)
        expected = [f"{r['time']} {r['level']:<5} [{r['target']}] {r['message']}" for r in records
                    if r["event"] not in events_check.JSON_ONLY]
        self.assertEqual(comparable(text.out.splitlines()), comparable(expected))
        self.assertFalse(text.has("Done"))

    def test_failing_run_reports_one_json_object(self):
        v = Version(self.site, "1.0")
        v.add_plain("/data/x.bin", b"fine")
        v.write()
        # A file where the temporary directory belongs: every attempt fails with an I/O cause.
        self.install_dir.mkdir()
        (self.install_dir / "temp").write_bytes(b"in the way")
        run = self.fileherd("1.0", extra=["--logFormat", "json"])
        self.assertEqual(run.status, 50, run.err)
        records = json_lines(run)  # multi-line messages stay one line each
        self.assertTrue(any(r["level"] == "ERROR" and "\nCaused by:\n" in r["message"] for r in records))
        # The job's end is a record too: the failure, then the done record that says so.
        self.assertEqual([r["event"] for r in records[-2:]], ["error", "done"])
        self.assertEqual(records[-1]["result"], "failure")
        self.assertEqual(len(run.err.splitlines()), 1)
        report = json.loads(run.err)
        self.assertEqual(report["code"], run.status)
        self.assertEqual(report["name"], "FileInstallDownload")
        directory = self.install_dir / "temp" / "data"
        self.assertEqual(report["message"], f'Failed to create file download dir: "{directory}"')
        self.assertEqual(report["causes"], ["Not a directory"])
        # Where it happened: the address of the file and the place it was to be written.
        self.assertEqual(report["url"], f"{self.nginx.http}/1.0/data/x.bin")
        self.assertEqual(report["path"], str(self.install_dir / "temp" / "data" / "x.bin"))
        self.assertEqual(report["destination"], "/data/x.bin")

        text = self.fileherd("1.0")
        self.assertEqual(text.status, 50)
        self.assertEqual(text.err, "ErrorCode: FileInstallDownload. Error: " + report["message"] +
                         "\n\nCaused by:\n    Not a directory\n")

        # A bad command line in JSON form too; its code is the exit status.
        bad = self.fileherd("1.0", extra=["--logFormat", "json", "--maxDownloadSpeed", "fast"])
        self.assertEqual(bad.status, 10)
        self.assertEqual(bad.out, "")
        self.assertEqual(json.loads(bad.err), {"event": "error", "schemaVersion": 1, "code": 10,
                                               "name": "ParsingArguments",
                                               "message": "Failed to validate maxDownloadSpeed",
                                               "causes": ["Invalid maxDownloadSpeed: fast"],
                                               "option": "maxDownloadSpeed",
                                               "reason": "a whole number of bytes per second with an "
                                                         "optional K, M or G suffix (powers of 1024), "
                                                         "such as 4M; 0 for no limit"})


class SpeedLimitTest(Case):
    def test_one_limit_for_all_parallel_transfers(self):
        # 16 MiB in ten files, fetched ten at a time: at 4 MiB/s for the whole job that takes about
        # four seconds (a limit per transfer would let it end in well under one).
        v = Version(self.site, "1.0")
        for i in range(10):
            v.add_plain(f"/data/f{i}.bin", os.urandom(16 * 1024 * 1024 // 10 + 1))
        v.write()

        def timed_install(extra):
            shutil.rmtree(self.install_dir, ignore_errors=True)
            (self.games / "manifest.json").unlink(missing_ok=True)
            start = time.monotonic()
            run = self.fileherd("1.0", extra=extra)
            elapsed = time.monotonic() - start
            self.assertSuccess(run)
            records = json_lines(run)
            install = [r for r in records if r.get("event") == "progress" and r["kind"] == "Install"]
            self.assertEqual(install[-1]["message"], "Install progress: 100.00%")
            self.assertEqual(install[-1]["bytesDone"], 10 * (16 * 1024 * 1024 // 10 + 1))
            self.assertEqual(len([r for r in records if r["message"].startswith("Spawning new task")]), 10 + 10)
            return elapsed, install

        limited, install = timed_install(["--maxDownloadSpeed", "4M", "--logFormat", "json"])
        self.assertGreaterEqual(limited, 3.5)
        # The speed over the last seconds shows the limit (with room for the bucket's first
        # tenth of a second and the reporter's timing), and the ETA follows from it.
        speeds = [r["bytesPerSecond"] for r in install if r["bytesPerSecond"] is not None]
        self.assertTrue(speeds)
        self.assertLessEqual(max(speeds), 6 * 1024 * 1024)
        self.assertTrue([r for r in install if r["etaSeconds"] is not None and r["etaSeconds"] > 0])
        unlimited, _ = timed_install(["--logFormat", "json"])
        print(f"16 MiB in 10 files: {limited:.2f}s at 4M, {unlimited:.2f}s unlimited", file=sys.stderr)
        self.assertLess(unlimited, limited / 3, (limited, unlimited))
        for i in range(10):
            self.assertEqual(self.installed(f"data/f{i}.bin"), (self.site / "1.0" / f"data/f{i}.bin").read_bytes())

    def test_bad_rate_fails_validation(self):
        run = self.fileherd("1.0", extra=["--maxDownloadSpeed", "4MB"])
        self.assertEqual(run.status, 10)
        self.assertEqual(run.out, "")
        self.assertEqual(run.err, "ErrorCode: ParsingArguments. Error: Failed to validate maxDownloadSpeed\n\n"
                                  "Caused by:\n    Invalid maxDownloadSpeed: 4MB\n")
        self.assertEqual(self.nginx.requests(), [])


def main():
    global FILEHERD, PATCH_TOOL
    parser = argparse.ArgumentParser()
    parser.add_argument("--fileherd", required=True)
    parser.add_argument("--patch-tool", required=True)
    args, rest = parser.parse_known_args()
    FILEHERD, PATCH_TOOL = os.path.abspath(args.fileherd), os.path.abspath(args.patch_tool)
    run_cases(rest)


if __name__ == "__main__":
    main()
