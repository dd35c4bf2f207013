"""The real fileherd binary against hostile servers and disks: endless documents, links planted
in its directories, colliding paths, disks that fill up, non-regular files.

Usage: hostile_test.py --fileherd PATH --patch-tool PATH [unittest arguments]
"""

import json
import os
import shutil
import socket
import stat
import struct
import subprocess
import sys
import threading
import time
import warnings
import zipfile
import zlib
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import e2e_test  # noqa: E402
from e2e_test import VARIANT, Case, Run, partial_of  # noqa: E402
from gamegen import Version, content, crc_of  # noqa: E402
from server import transfers  # noqa: E402


class EndlessServer:
    """Answers every request on 127.0.0.1 with `head` and `body`, then blanks until the client hangs up."""

    def __init__(self, body: bytes):
        self.body = body
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.requests = 0
        self.stopped = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.listener.getsockname()[1]}"

    def serve(self):
        blanks = b" " * (1 << 20)
        while not self.stopped:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.requests += 1
            with conn:
                try:
                    conn.recv(65536)
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + self.body)
                    while not self.stopped:
                        conn.sendall(blanks)
                except OSError:
                    pass

    def stop(self):
        self.stopped = True
        self.listener.close()




class DocumentTest(Case):
    def test_endless_manifest_body_ends_in_30_with_bounded_memory(self):
        server = EndlessServer(b'{"version": "1.0", "platform": "p", "files": [], "patches": []}\n')
        try:
            args = e2e_test.fileherd_args(self.games, server.url, "1.0")
            env = dict(os.environ)
            env.pop("CLICOLOR_FORCE", None)
            proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL, env=env)
            # Read both pipes while waiting with wait4, which gives the child's peak RSS.
            outs = {}
            readers = [threading.Thread(target=lambda n, f: outs.__setitem__(n, f.read()), args=(n, f))
                       for n, f in (("out", proc.stdout), ("err", proc.stderr))]
            for r in readers:
                r.start()
            _, status, usage = os.wait4(proc.pid, 0)
            for r in readers:
                r.join()
            proc.returncode = os.waitstatus_to_exitcode(status)
        finally:
            server.stop()
        err = outs["err"].decode()
        self.assertEqual(proc.returncode, 30, err)
        self.assertEqual(err, "ErrorCode: RemoteManifestFetch. Error: Failed to fetch manifest\n\n"
                              "Caused by:\n    document too large: more than 536870912 bytes\n")
        self.assertEqual(server.requests, 6)
        # The body is not held: the peak stays within 64 MiB of the same program's peak in a job
        # that ends before any body (the sanitizers alone take about that much again).
        baseline = self.peak_of(e2e_test.fileherd_args(self.games, "http://127.0.0.1:1", "1.0") +
                                ["--gameClientVariant", "../not-a-name"])
        self.assertLess(usage.ru_maxrss * 1024 - baseline, 64 << 20)

    def peak_of(self, args):
        """The peak resident bytes of a run of `args` (which must end without a request)."""
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                stdin=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 10)
        return usage.ru_maxrss * 1024


class RecordTest(Case):
    def test_install_run_whose_files_are_all_in_place_records_the_variant(self):
        # The files are there but manifest.json lost its entry (an earlier write failed, say):
        # the Install run finds nothing to fetch and still records the version, so the next run
        # is an update that uses patches.
        old_v, old = e2e_test.base_version(self.site)
        old_v.write()
        self.assertSuccess(self.fileherd("1.0"))
        (self.games / "manifest.json").unlink()
        run = self.fileherd("1.0")
        self.assertSuccess(run)
        self.assertTrue(run.has("Installation type: Install"))
        self.assertEqual(run.progress("Install"), [])
        self.assertEqual(self.local_manifest(), {VARIANT: {"name": VARIANT, "version": "1.0"}})

        new_v, new = e2e_test.base_version(self.site, "1.1")
        new_v.add_patch("1.0", "/patches/1.0/a.bin.bsd", old["a"], new["a"], "/data/a.bin")
        new_v.write()
        run = self.fileherd("1.1")
        self.assertSuccess(run)
        self.assertTrue(run.has("Installation type: Update"))
        self.assertEqual(self.installed("data/a.bin"), new["a"])
        self.assertTrue(self.requested("/1.1/patches/1.0/a.bin.bsd"))
        self.assertFalse(self.requested("/1.1/data/a.bin "))


class NonRegularTest(Case):
    def test_fifo_and_dev_zero_destinations_are_needed_and_replaced_within_seconds(self):
        v, files = e2e_test.base_version(self.site)
        v.write()
        self.assertSuccess(self.fileherd("1.0"))
        (self.install_dir / "data/a.bin").unlink()
        os.mkfifo(self.install_dir / "data/a.bin")
        (self.install_dir / "data/sound.bin").unlink()
        os.symlink("/dev/zero", self.install_dir / "data/sound.bin")
        started = time.monotonic()
        run = self.fileherd("1.0", verify=True)
        self.assertEqual(run.status, 70, run.out[-3000:] + run.err)
        run = self.fileherd("1.0")
        self.assertSuccess(run)
        self.assertLess(time.monotonic() - started, 30)
        for name in ("data/a.bin", "data/sound.bin"):
            self.assertTrue(stat.S_ISREG((self.install_dir / name).lstat().st_mode), name)
        self.assertEqual(self.installed("data/a.bin"), files["a"])
        self.assertEqual(self.installed("data/sound.bin"), files["sound"])
        self.assertSuccess(self.fileherd("1.0", verify=True))

    def test_fifo_manifest_json_is_unreadable(self):
        Version(self.site, "1.0").write()
        os.mkfifo(self.games / "manifest.json")
        run = self.fileherd("1.0")
        self.assertEqual(run.status, 21, run.out[-3000:] + run.err)
        self.assertEqual(run.err, "ErrorCode: LocalManifestRead. Error: Failed to read file content\n\n"
                                  "Caused by:\n    Not a regular file\n")


class CleanupTest(Case):
    def test_archive_unpacked_into_packfiles_survives_its_run_and_a_rerun(self):
        v = Version(self.site, "1.0")
        v.add_archive("/PackFiles/paks.zip", {"a.pak": b"a" * 100, "b.pak": b"b" * 200}, "/PackFiles/paks",
                      keep_tree=True)
        v.add_plain("/data/x.bin", b"x" * 10)
        v.write()
        for attempt in ("install", "repair"):
            run = self.fileherd("1.0")
            self.assertSuccess(run)
            self.assertFalse(run.has("Deleting orphaned file not in manifest"), attempt)
            self.assertEqual(self.installed("PackFiles/a.pak"), b"a" * 100, attempt)
            self.assertEqual(self.installed("PackFiles/b.pak"), b"b" * 200, attempt)
            self.assertSuccess(self.fileherd("1.0", verify=True))
            # Something to repair, so the next run has a batch and cleans up again.
            (self.install_dir / "data/x.bin").write_bytes(b"damaged")
        # An orphan beside them still goes.
        (self.install_dir / "PackFiles/orphan.pak").write_bytes(b"o")
        run = self.fileherd("1.0")
        self.assertSuccess(run)
        self.assertTrue(run.has("Deleting orphaned file not in manifest"))
        self.assertFalse((self.install_dir / "PackFiles/orphan.pak").exists())
        self.assertTrue((self.install_dir / "PackFiles/a.pak").exists())


class FrameworkTest(Case):
    def test_framework_packed_with_links_installs_and_verifies(self):
        src = self.tmp / "fw" / "QLMClient.app" / "Contents" / "Frameworks" / "Foo.framework"
        (src / "Versions" / "A").mkdir(parents=True)
        (src / "Versions" / "A" / "Foo").write_bytes(b"framework binary")
        os.symlink("A", src / "Versions" / "Current")
        os.symlink("Versions/Current/Foo", src / "Foo")
        archive = self.tmp / "QLMClientOSX.zip"
        subprocess.run(["zip", "-q", "-r", "-y", str(archive), "QLMClient.app"], cwd=self.tmp / "fw", check=True)
        v = Version(self.site, "1.0")
        data = archive.read_bytes()
        (self.site / "1.0" / "QLMClientOSX.zip").write_bytes(data)
        v.files.append({"action": "install", "path": "/QLMClientOSX.zip", "destination": "/QLMClientOSX",
                        "uncompress": True, "compressed_crc32": zlib.crc32(data), "compressed_size": len(data)})
        v.write()
        self.assertSuccess(self.fileherd("1.0"))
        fw = self.install_dir / "QLMClient.app" / "Contents" / "Frameworks" / "Foo.framework"
        self.assertEqual(os.readlink(fw / "Versions" / "Current"), "A")
        self.assertEqual(os.readlink(fw / "Foo"), "Versions/Current/Foo")
        self.assertEqual((fw / "Foo").read_bytes(), b"framework binary")
        self.assertSuccess(self.fileherd("1.0", verify=True))
        # The bundle is replaced as a whole by the next install of the client, links included.
        (fw / "Foo").unlink()
        (fw / "Foo").write_bytes(b"framework binary")
        self.assertEqual(self.fileherd("1.0", verify=True).status, 70)
        self.assertSuccess(self.fileherd("1.0"))
        self.assertEqual(os.readlink(fw / "Foo"), "Versions/Current/Foo")
        self.assertSuccess(self.fileherd("1.0", verify=True))


class CollisionTest(Case):
    def converge(self, check):
        self.assertSuccess(self.fileherd("1.0"))
        check()
        self.assertSuccess(self.fileherd("1.0", verify=True))
        return check

    def test_downloads_sharing_a_temporary_path_do_not_meet(self):
        # Both keep only "common/x.bin" of their paths; fetched at once, they used to share it.
        v = Version(self.site, "1.0")
        a, b = content("a-side", 3_000_000), content("b-side", 3_000_000)
        v.add_plain("/a/common/x.bin", a, destination="/a/x.bin")
        v.add_plain("/b/common/x.bin", b, destination="/b/x.bin")
        v.write()

        def check():
            self.assertEqual(self.installed("a/x.bin"), a)
            self.assertEqual(self.installed("b/x.bin"), b)
        self.converge(check)
        (self.install_dir / "a/x.bin").write_bytes(b"damaged")
        (self.install_dir / "b/x.bin").unlink()
        self.converge(check)

    def test_kept_archives_sharing_a_temporary_path_each_verify(self):
        v = Version(self.site, "1.0")
        v.add_archive("/en/data/voice.zip", {"voice/hello.ogg": b"hello" * 100}, "/en/voice", keep_tree=True)
        v.add_archive("/fr/data/voice.zip", {"voice/hello.ogg": b"bonjour" * 100}, "/fr/voice", keep_tree=True)
        v.write()

        def check():
            self.assertEqual(self.installed("en/voice/hello.ogg"), b"hello" * 100)
            self.assertEqual(self.installed("fr/voice/hello.ogg"), b"bonjour" * 100)
            self.assertTrue((self.install_dir / "temp/en/data/voice.zip").exists())
            self.assertTrue((self.install_dir / "temp/fr/data/voice.zip").exists())
        self.converge(check)
        (self.install_dir / "fr/voice/hello.ogg").write_bytes(b"damaged")
        self.assertEqual(self.fileherd("1.0", verify=True).status, 70)
        self.converge(check)


class PartialTest(Case):
    """Partial downloads wait in the variant's own folder, beside its lock: no record's download,
    destination or kept archive can ever be one of them, whatever the records are called."""

    def fresh(self):
        shutil.rmtree(self.games, ignore_errors=True)
        self.games.mkdir()
        self.nginx.requests()  # the log so far belongs to earlier cases

    def test_a_record_never_meets_another_records_partial_in_either_order(self):
        x = content("x", 300_000)
        x_part = partial_of(self.games, self.install_dir / "temp" / "data" / "x")
        # The names a partial of /data/x had or has: beside its download path, and its hash.
        others = {
            ".part kept archive": lambda v: v.add_archive(
                "/data/x.part", {"inner/y.bin": b"y" * 5000}, "/data/unpacked", keep_tree=True),
            ".part.meta plain": lambda v: v.add_plain("/data/x.part.meta", content("meta", 73)),
            "hashed name plain": lambda v: v.add_plain("/data/" + x_part.name, content("h", 9000)),
        }
        for name, add_other in others.items():
            for other_first in (False, True):
                with self.subTest(name, other_first=other_first):
                    self.fresh()
                    v = Version(self.site, "1.0")
                    if other_first:
                        add_other(v)
                    v.add_plain("/data/x", x)
                    if not other_first:
                        add_other(v)
                    v.write()
                    run = self.fileherd("1.0")
                    self.assertSuccess(run)
                    self.assertEqual(self.installed("data/x"), x)
                    other = [f for f in v.files if f["path"] != "/data/x"][0]
                    if other["uncompress"]:
                        self.assertEqual(self.installed("data/inner/y.bin"), b"y" * 5000)
                        # The kept archive stays where verification looks for it.
                        kept = self.install_dir / "temp" / "data" / "x.part"
                        self.assertEqual(crc_of(kept.read_bytes()), other["compressed_crc32"])
                    else:
                        self.assertEqual(crc_of(self.installed(other["path"].lstrip("/"))),
                                         other["uncompressed_crc32"])
                    self.assertSuccess(self.fileherd("1.0", verify=True))
                    before = len(self.nginx.requests())
                    self.assertSuccess(self.fileherd("1.0"))
                    self.assertEqual([r for r in self.nginx.requests()[before:] if "/1.0/data/" in r], [])

    def test_names_of_every_legal_length_install_and_resume(self):
        v = Version(self.site, "1.0")
        names = {n: ("n" * (n - 4)) + ".bin" for n in range(250, 256)}
        data = {n: content(str(n), 200_000 + n) for n in names}
        for n, name in names.items():
            v.add_plain("/data/" + name, data[n])
        v.write()
        # Half of each file kept from an earlier run, with its side record: the next run asks for
        # the rest only.
        for n, name in names.items():
            source = self.site / "1.0" / "data" / name
            st = source.stat()
            etag = f'"{int(st.st_mtime):x}-{st.st_size:x}"'
            part = partial_of(self.games, self.install_dir / "temp" / "data" / name)
            part.parent.mkdir(parents=True, exist_ok=True)
            half = len(data[n]) // 2
            part.write_bytes(data[n][:half])
            part.with_name(part.name + ".meta").write_text(
                f'path "/data/{name}"\nsize {len(data[n])}\ncrc {crc_of(data[n])}\nvalidator {etag}\n')
        run = self.fileherd("1.0")
        self.assertSuccess(run)
        for n, name in names.items():
            self.assertEqual(self.installed("data/" + name), data[n], n)
            self.assertEqual(transfers(self.nginx, "/1.0/data/" + name),
                             [(206, len(data[n]) - len(data[n]) // 2)], n)
        self.assertFalse((self.games / (VARIANT + ".partial")).exists())
        self.assertSuccess(self.fileherd("1.0", verify=True))

    def test_directory_swapped_for_a_link_during_installs_puts_nothing_outside(self):
        v = Version(self.site, "1.0")
        for i in range(150):
            v.add_plain(f"/data/f{i:03}.bin", content(f"f{i}", 2000), destination=f"/data/sub/f{i:03}.bin")
        v.add_archive("/pack.zip", {f"data/sub/z{i:03}.txt": b"z" * 300 for i in range(100)},
                      "/pack", keep_tree=True)
        v.write()
        outside = self.tmp / "outside"
        outside.mkdir()
        (outside / "mine.txt").write_bytes(b"mine")
        for attempt in range(20):
            with self.subTest(attempt=attempt):
                shutil.rmtree(self.install_dir, ignore_errors=True)
                shutil.rmtree(self.games / (VARIANT + ".partial"), ignore_errors=True)
                (self.install_dir / "data" / "sub").mkdir(parents=True)
                done = threading.Event()
                # Set when a swap could not be undone (fileherd made a new `data` while the real
                # one stood aside): files it placed then sit in `data.aside`, moved there by this
                # "attacker", and a later verify rightly misses them.
                disturbed = threading.Event()

                def swap():
                    # A few hundred swaps over the first part of the run: the failures they cause
                    # are retried after the swapping ends, so each run still converges quickly.
                    data, aside = self.install_dir / "data", self.install_dir / "data.aside"
                    for _ in range(300):
                        if done.is_set():
                            break
                        try:
                            os.rename(data, aside)
                        except OSError:
                            continue
                        try:
                            os.symlink(outside, data)
                            time.sleep(0.0005)
                            os.unlink(data)
                            os.rename(aside, data)
                        except OSError:
                            disturbed.set()
                            break
                swapper = threading.Thread(target=swap)
                swapper.start()
                try:
                    run = self.fileherd("1.0", level="warn")
                finally:
                    done.set()
                    swapper.join()
                self.assertIn(run.status, (0, 50, 51, 52, 53), run.err)
                self.assertEqual(sorted(os.listdir(outside)), ["mine.txt"], run.err)
                self.assertEqual((outside / "mine.txt").read_bytes(), b"mine")
                # A run that says it installed everything did: nothing went astray.
                if run.status == 0 and not disturbed.is_set():
                    self.assertSuccess(self.fileherd("1.0", verify=True, level="warn"))


class LinkTest(Case):
    def plant(self, kind, at, target):
        at.parent.mkdir(parents=True, exist_ok=True)
        if at.exists() or at.is_symlink():
            at.unlink()
        (os.symlink if kind == "symlink" else os.link)(target, at)

    def test_links_planted_at_temporary_paths_are_replaced_not_written_through(self):
        # A plain download, a kept archive and the patch tool's output: each temporary path gets a
        # symbolic link, then a hard link, to a file outside; that file must never change.
        old_v, old = e2e_test.base_version(self.site)
        old_v.write()
        self.assertSuccess(self.fileherd("1.0"))
        new_v, new = e2e_test.base_version(self.site, "1.1")
        new_v.add_patch("1.0", "/patches/1.0/a.bin.bsd", old["a"], new["a"], "/data/a.bin")
        new_v.write()
        outside = self.tmp / "outside.bin"
        temp = self.install_dir / "temp"
        for kind in ("symlink", "hardlink"):
            outside.write_bytes(b"precious")
            # An archive's download, a kept archive, a plain download, the patch tool's output.
            for p in ("data/sound.bin.zip", "data/tree.zip", "b/c.bin", "1.0/a.bin"):
                self.plant(kind, temp / p, outside)
            run = self.fileherd("1.1")
            self.assertSuccess(run)
            self.assertEqual(outside.read_bytes(), b"precious", kind)
            self.assertEqual(os.stat(outside).st_nlink, 1, kind)
            self.assertEqual(self.installed("data/a.bin"), new["a"], kind)
            self.assertEqual(self.installed("data/sound.bin"), new["sound"], kind)
            self.assertEqual(self.installed("deep/a/b/c.bin"), new["deep"], kind)
            self.assertFalse((self.install_dir / "data/sound.bin").is_symlink(), kind)
            self.assertSuccess(self.fileherd("1.1", verify=True))
            # Back to 1.0 for the next kind of link.
            shutil.rmtree(self.install_dir)
            (self.games / "manifest.json").unlink()
            self.assertSuccess(self.fileherd("1.0"))

    def test_directory_entry_through_a_linked_directory_chmods_nothing_outside(self):
        outside = self.tmp / "outside-dir"
        outside.mkdir()
        (outside / "mine.txt").write_bytes(b"mine")
        os.chmod(outside, 0o700)
        v = Version(self.site, "1.0")
        v.add_archive("/pack.zip", {"data/": None, "data/x.txt": b"x" * 10}, "/pack", tool="zip", keep_tree=True)
        v.write()
        self.install_dir.mkdir(parents=True)
        os.symlink(outside, self.install_dir / "data")
        run = self.fileherd("1.0")
        self.assertEqual(run.status, 51, run.out[-3000:] + run.err)
        self.assertIn("Symbolic link in the path: " + json.dumps(str(self.install_dir / "data")), run.err)
        self.assertEqual(stat.S_IMODE(os.stat(outside).st_mode), 0o700)
        self.assertEqual(sorted(os.listdir(outside)), ["mine.txt"])
        self.assertEqual((outside / "mine.txt").read_bytes(), b"mine")

    def test_client_bundle_behind_a_linked_directory_is_not_removed(self):
        outside = self.tmp / "outside-bin"
        (outside / "QLMClient.app" / "Contents").mkdir(parents=True)
        (outside / "QLMClient.app" / "Contents" / "Info.plist").write_bytes(b"theirs")
        v = Version(self.site, "1.0")
        v.add_archive("/bin/QLMClientOSX.zip", {"QLMClient.app/Contents/Info.plist": b"<plist/>"},
                      "/bin/QLMClientOSX", tool="python-stored", keep_tree=True)
        v.write()
        self.install_dir.mkdir(parents=True)
        os.symlink(outside, self.install_dir / "bin")
        run = self.fileherd("1.0")
        self.assertEqual(run.status, 51, run.out[-3000:] + run.err)
        self.assertIn("Symbolic link in the path: " + json.dumps(str(self.install_dir / "bin")), run.err)
        self.assertTrue(run.has("Failed to remove old QLMClientOSX directory: "))
        self.assertEqual((outside / "QLMClient.app" / "Contents" / "Info.plist").read_bytes(), b"theirs")


class DiskFullTest(Case):
    """Each case runs inside one private mount namespace with a small tmpfs as the game directory:
    a hostile server first, then the same server fixed, then a verification."""

    def run_on_small_disk(self, fix):
        script = self.tmp / "runs.sh"
        args = lambda extra: " ".join(f"'{a}'" for a in e2e_test.fileherd_args(
            self.games, self.nginx.http, "1.0", level="info") + extra)
        script.write_text(
            f"mount -t tmpfs -o size=2m tmpfs '{self.games}' || exit 99\n"
            f"{args([])} > '{self.tmp}/out1' 2>&1; echo $? > '{self.tmp}/status1'\n"
            f"df -k '{self.games}' | tail -1 > '{self.tmp}/df1'\n"
            f"{fix}\n"
            f"{args([])} > '{self.tmp}/out2' 2>&1; echo $? > '{self.tmp}/status2'\n"
            f"{args(['--verify'])} > '{self.tmp}/out3' 2>&1; echo $? > '{self.tmp}/status3'\n")
        completed = subprocess.run(["unshare", "-m", "sh", str(script)], timeout=280,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(completed.returncode, 0, completed.stdout)
        statuses = [int((self.tmp / f"status{i}").read_text()) for i in (1, 2, 3)]
        outputs = [(self.tmp / f"out{i}").read_text(errors="replace") for i in (1, 2, 3)]
        used_kib = int((self.tmp / "df1").read_text().split()[2])
        return statuses, outputs, used_kib

    def test_body_far_longer_than_declared_leaves_nothing_and_a_fixed_server_recovers(self):
        v = Version(self.site, "1.0")
        good = content("good", 1000)
        v.add_plain("/data/a.bin", good)
        v.write()
        served = self.site / "1.0" / "data" / "a.bin"
        served.write_bytes(b"\0" * (4 << 20))  # far more than the 2 MiB disk, and than declared
        (self.tmp / "good.bin").write_bytes(good)
        statuses, outputs, used_kib = self.run_on_small_disk(f"cp '{self.tmp}/good.bin' '{served}'")
        self.assertEqual(statuses[0], 50, outputs[0][-2000:])
        self.assertIn("Failed to write chunk into file: ", outputs[0])
        self.assertIn("No space left on device", outputs[0])
        self.assertLess(used_kib, 256, "the failed attempts left their debris")
        self.assertEqual(statuses[1:], [0, 0], outputs[1][-2000:] + outputs[2][-2000:])

    def test_entry_inflating_far_past_its_size_leaves_nothing_and_a_fixed_server_recovers(self):
        v = Version(self.site, "1.0")
        v.add_archive("/data/bomb.bin.zip", {"bomb.bin": b"\0" * (4 << 20)}, "/data/bomb.bin", keep_tree=True)
        v.files[-1]["uncompressed_size"] = 1000
        v.write()
        good = Version(self.site, "1.0-fixed", doc_version="1.0")
        good.add_archive("/data/bomb.bin.zip", {"bomb.bin": b"fine" * 100}, "/data/bomb.bin", keep_tree=True)
        good.write()
        served = self.site / "1.0"
        fixed = self.site / "1.0-fixed"
        statuses, outputs, used_kib = self.run_on_small_disk(
            f"cp '{fixed}/data/bomb.bin.zip' '{served}/data/bomb.bin.zip' && "
            f"cp '{fixed}/Manifest.hdiffpatch.json' '{served}/Manifest.hdiffpatch.json'")
        self.assertEqual(statuses[0], 51, outputs[0][-2000:])
        # The entry's room is set aside before its first byte, and the disk has not that much:
        # the same failure as a write that finds the disk full.
        self.assertIn("Failed to unzip file: " + json.dumps(str(self.games / VARIANT / "data" / "bomb.bin")), outputs[0])
        self.assertIn("No space left on device", outputs[0])
        self.assertLess(used_kib, 256, "the failed attempts left their debris")
        self.assertEqual(statuses[1:], [0, 0], outputs[1][-2000:] + outputs[2][-2000:])


class PatchToolLeftoverTest(Case):
    def test_a_descendant_left_by_one_patch_tool_cannot_write_after_its_check_while_another_runs(self):
        """The tool patching a.bin leaves a process in a session of its own, holding the output
        open to write into it a second later; the tool patching b.bin is still running then. The
        leftover is ended before a.bin's output is checked, so nothing is written after."""
        old_v, old = e2e_test.base_version(self.site)
        old_v.add_plain("/data/b.bin", content("b 1.0", 4000))
        old_v.write()
        self.assertSuccess(self.fileherd("1.0"))
        new_v, new = e2e_test.base_version(self.site, "1.1")
        new_b = content("b 1.1", 4000)
        new_v.add_plain("/data/b.bin", new_b)
        new_v.add_patch("1.0", "/patches/1.0/a.bin.bsd", old["a"], new["a"], "/data/a.bin")
        new_v.add_patch("1.0", "/patches/1.0/b.bin.bsd", content("b 1.0", 4000), new_b, "/data/b.bin")
        new_v.write()
        tool = self.tmp / "leaving-tool"
        tool.write_text(
            "#!/bin/sh\n"
            f"'{e2e_test.PATCH_TOOL}' \"$@\" || exit $?\n"
            'case "$2" in\n'
            "  *a.bin*) setsid sh -c 'exec 3<>\"$0\"; sleep 1; echo overwritten >&3' \"$3\" "
            "</dev/null >/dev/null 2>&1 & ;;\n"
            "  *) sleep 3 ;;\n"
            "esac\n")
        tool.chmod(0o755)
        args = e2e_test.fileherd_args(self.games, self.nginx.http, "1.1", patch_tool=str(tool))
        run = subprocess.run(args, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout[-3000:] + run.stderr)
        self.assertNotIn("Failed to patch", run.stdout)
        time.sleep(2)  # past the leftover's write, had it lived
        self.assertEqual(self.installed("data/a.bin"), new["a"])
        self.assertEqual(self.installed("data/b.bin"), new_b)
        self.assertSuccess(self.fileherd("1.1", verify=True))


class VariantNameTest(Case):
    def test_variants_that_would_be_another_variants_lock_or_partial_folder_are_refused(self):
        v, _ = e2e_test.base_version(self.site)
        v.write()
        self.assertSuccess(self.fileherd("1.0"))
        before = sorted(p.name for p in self.games.iterdir())
        for variant in (VARIANT + ".partial", VARIANT + ".lock", VARIANT + ".Partial", "manifest.json"):
            args = e2e_test.fileherd_args(self.games, self.nginx.http, "1.0", variant=variant)
            run = subprocess.run(args, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120)
            self.assertEqual(run.returncode, 10, variant + run.stderr)
            self.assertTrue(run.stderr.startswith("ErrorCode: ParsingArguments. Error: Failed to validate "
                                                  "gameClientVariant\n"), run.stderr)
            self.assertIn(f"Invalid gameClientVariant: {variant}\n", run.stderr)
        self.assertEqual(sorted(p.name for p in self.games.iterdir()), before)
        self.assertSuccess(self.fileherd("1.0", verify=True))


class ErrorTextTest(Case):
    """What a failure names: the status of an HTTP failure, the folder that could not be made,
    the lock that could not be created."""

    def test_failed_file_download_carries_its_http_status_in_the_report(self):
        v = Version(self.site, "1.0")
        v.add_plain("/data/gone.bin", b"published, then lost")
        v.write()
        (self.site / "1.0/data/gone.bin").unlink()
        run = self.fileherd("1.0", extra=["--logFormat", "json"])
        self.assertEqual(run.status, 50, run.err)
        report = json.loads(run.err)
        self.assertEqual(report["httpStatus"], 404, run.err)
        self.assertTrue(report["message"].startswith("Failed to download file. Status: 404."), run.err)

    def read_only_game_directory(self, lock_writable, extra="", partial_writable=False):
        """A run on a game directory mounted read-only, in a mount namespace of its own; the
        install directory (and, if asked, the variant's lock and its partial folder) stays
        writable."""
        writable = self.tmp / "writable"
        (writable / VARIANT).mkdir(parents=True, exist_ok=True)
        (writable / (VARIANT + ".lock")).touch()
        (self.games / VARIANT).mkdir(exist_ok=True)
        (self.games / (VARIANT + ".lock")).touch()
        binds = f"mount --bind '{writable}/{VARIANT}' '{self.games}/{VARIANT}' && "
        if lock_writable:
            binds += f"mount --bind '{writable}/{VARIANT}.lock' '{self.games}/{VARIANT}.lock' && "
        if partial_writable:
            (writable / (VARIANT + ".partial")).mkdir(exist_ok=True)
            (self.games / (VARIANT + ".partial")).mkdir(exist_ok=True)
            binds += f"mount --bind '{writable}/{VARIANT}.partial' '{self.games}/{VARIANT}.partial' && "
        args = " ".join(f"'{a}'" for a in e2e_test.fileherd_args(self.games, self.nginx.http, "1.0")) + extra
        script = (f"mount --bind '{self.games}' '{self.games}' && mount -o remount,bind,ro '{self.games}' && "
                  f"{binds}exec {args}")
        run = subprocess.run(["unshare", "-m", "sh", "-c", script], capture_output=True, text=True,
                             stdin=subprocess.DEVNULL, timeout=280)
        return run

    def test_read_only_game_directory_names_what_cannot_be_made(self):
        v, _ = e2e_test.base_version(self.site)
        v.write()
        # The lock cannot be opened for writing: no job runs unguarded.
        run = self.read_only_game_directory(lock_writable=False)
        self.assertEqual(run.returncode, 60, run.stdout[-3000:] + run.stderr)
        lock = self.games / (VARIANT + ".lock")
        self.assertEqual(run.stderr, "ErrorCode: GameDirectoryBusy. Error: The lock file of this game variant "
                                     f"cannot be created\n\nCaused by:\n    {lock}: Read-only file system\n")
        # A verify job writes nothing and needs no lock.
        run = self.read_only_game_directory(lock_writable=False, extra=" --verify")
        self.assertEqual(run.returncode, 70, run.stdout[-3000:] + run.stderr)
        # With its lock, the job fails where the partial folder is to be made, and says so.
        run = self.read_only_game_directory(lock_writable=True)
        self.assertEqual(run.returncode, 50, run.stdout[-3000:] + run.stderr)
        partial = self.games / (VARIANT + ".partial")
        self.assertIn(f'Error: Failed to create file download dir: "{partial}"\n\nCaused by:\n    '
                      "Read-only file system\n", run.stderr)

    def test_a_manifest_lock_that_cannot_be_created_is_refused_like_the_variants(self):
        v, _ = e2e_test.base_version(self.site)
        v.write()
        # The files install; recording the version needs the manifest's lock, which cannot be
        # made: the job says so rather than rewrite the manifest unguarded.
        run = self.read_only_game_directory(lock_writable=True, partial_writable=True)
        self.assertEqual(run.returncode, 60, run.stdout[-3000:] + run.stderr)
        lock = self.games / "manifest.json.lock"
        self.assertEqual(run.stderr, "ErrorCode: GameDirectoryBusy. Error: The lock file of the local manifest "
                                     f"cannot be created\n\nCaused by:\n    {lock}: Read-only file system\n")
        self.assertFalse(lock.exists())
        self.assertIsNone(self.local_manifest())
        # A verify job records nothing and needs no lock of the manifest: it finds the files the
        # refused job installed.
        run = self.read_only_game_directory(lock_writable=True, partial_writable=True, extra=" --verify")
        self.assertEqual(run.returncode, 0, run.stdout[-3000:] + run.stderr)
        self.assertEqual(run.stderr, "")
        self.assertFalse(lock.exists())


class ZipContradictionTest(Case):
    """A kept archive (no uncompressed CRC, so verification reads it again) whose central
    directory contradicts itself, made with Python's zipfile and patched."""

    def archive_with(self, write, patch=None):
        archive = self.tmp / "made.zip"
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # zipfile warns of a duplicate name, and writes it
            with zipfile.ZipFile(archive, "w", compression=zipfile.ZIP_DEFLATED) as z:
                z.writestr("keep.txt", b"kept")
                write(z)
        data = bytearray(archive.read_bytes())
        if patch:
            patch(data, data.rfind(b"PK\x05\x06"))
        return bytes(data)

    def publish(self, data):
        v = Version(self.site, "1.0")
        v.add_plain("/data/plain.bin", content("plain", 1000))
        v._publish("/data/pack.zip", data)
        v.files.append({
            "action": "install", "path": "/data/pack.zip", "destination": "/data/pack/keep.txt",
            "uncompress": True, "uncompressed_crc32": None, "uncompressed_size": 100, "os": None,
            "compressed_crc32": zlib.crc32(data), "compressed_size": len(data), "target": None})
        v.write()

    def assert_refused_by_install_and_verify(self, message):
        run = self.fileherd("1.0", level="info")
        self.assertEqual(run.status, 51, run.out[-3000:] + run.err)
        self.assertEqual(run.err, f"ErrorCode: FileInstallUnzip. Error: invalid Zip archive: {message}\n")
        # Refused before any entry: nothing of the archive is installed, nothing recorded.
        self.assertFalse((self.install_dir / "data" / "pack").exists())
        self.assertIsNone(self.local_manifest())
        verify = self.fileherd("1.0", verify=True, level="info")
        self.assertEqual(verify.status, 70, verify.out[-3000:] + verify.err)

    def test_a_link_and_a_file_of_one_name_are_refused(self):
        def link_then_file(z):
            link = zipfile.ZipInfo("x")
            link.create_system = 3
            link.external_attr = 0o120777 << 16
            z.writestr(link, "keep.txt")
            z.writestr("x", b"a file")
        self.publish(self.archive_with(link_then_file))
        self.assert_refused_by_install_and_verify('more than one entry for "x"')

    def test_an_end_record_counting_fewer_entries_is_refused(self):
        def more(z):
            z.writestr("b.txt", b"b")
            z.writestr("c.txt", b"c")
        self.publish(self.archive_with(more, lambda b, e: struct.pack_into("<HH", b, e + 8, 2, 2)))
        self.assert_refused_by_install_and_verify(
            "the end record counts fewer entries than the central directory holds")


if __name__ == "__main__":
    # The shared runner sets the binaries' paths and runs the cases of this file.
    e2e_test.main()
