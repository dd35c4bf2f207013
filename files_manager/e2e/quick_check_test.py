"""--quickCheck with the real fileherd over nginx: files trusted by their identity, files changed
behind fileherd's back found anyway, side files that cannot be trusted ignored, and jobs killed
around the side file.

Usage: quick_check_test.py --fileherd PATH --patch-tool PATH [unittest arguments]
"""

import os
import re
import shutil
import signal
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import e2e_test  # noqa: E402
from e2e_test import VARIANT, Case  # noqa: E402
from gamegen import Version, content, crc_of  # noqa: E402
from interrupt_test import Job, last_progress, wait_for  # noqa: E402

MIB = 1024 * 1024
QUICK = ["--quickCheck"]
# How long fileherd waits after a file's last change before it keeps the identity of a file it
# only read: a change within the same timestamp tick would not show.
AT_REST = 2.1


def trusted(run):
    """How many files the run trusted by their identity (its Debug line), or None without one."""
    for _, _, message in run.messages():
        m = re.match(r"Quick check: (\d+) files trusted by their unchanged identity", message)
        if m:
            return int(m.group(1))
    return None


def change_in_place(path, data):
    """Writes `data` into the existing file at `path` and sets its times back, as a program that
    covers its tracks would: the same inode, size and modification time, only the change time
    (which no program can set) tells."""
    before = path.stat()
    with path.open("r+b") as f:
        f.write(data)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    after = path.stat()
    assert (after.st_ino, after.st_size, after.st_mtime_ns) == \
        (before.st_ino, before.st_size, before.st_mtime_ns)


class QuickCase(Case):
    def side_file(self):
        return self.games / (VARIANT + ".identities")

    def game(self):
        """1.0: plain files, a single-file archive and an archive kept for its tree."""
        v = Version(self.site, "1.0")
        for i in range(4):
            v.add_plain(f"/data/f{i}.bin", content(f"f{i}", 64 * 1024))
        v.add_archive("/data/one.zip", {"one.txt": content("one", 32 * 1024)}, "/data/one.txt")
        v.add_archive("/data/tree.zip", {"t/a.txt": content("a", 4096), "t/b.txt": content("b", 4096)},
                      "/data/t", keep_tree=True)
        v.write()
        # What the verification pass looks at: 4 files, one extracted file, one kept archive and
        # its two files.
        return 8

    def requested_files(self, since):
        return [line for line in self.nginx.requests()[since:] if "/1.0/data/" in line]


class QuickCheckTest(QuickCase):
    def test_unchanged_files_are_trusted_and_a_file_changed_with_its_mtime_restored_is_found(self):
        total = self.game()
        run = self.fileherd("1.0", extra=QUICK)
        self.assertSuccess(run)
        self.assertTrue(self.side_file().is_file())

        # What fileherd wrote is trusted on the next run: nothing is read, nothing fetched.
        run = self.fileherd("1.0", extra=QUICK)
        self.assertSuccess(run)
        self.assertEqual(trusted(run), total)

        damaged = self.install_dir / "data/f1.bin"
        change_in_place(damaged, b"X" * 100)
        entry = self.install_dir / "data/t/b.txt"
        change_in_place(entry, b"Y" * 10)
        seen = len(self.nginx.requests())
        run = self.fileherd("1.0", extra=QUICK)
        self.assertSuccess(run)
        # The changed file and the archive whose tree was changed are fetched again.
        self.assertEqual(trusted(run), total - 2)
        fetched = self.requested_files(seen)
        self.assertEqual(len(fetched), 2, fetched)
        self.assertEqual(self.installed("data/f1.bin"), content("f1", 64 * 1024))
        self.assertEqual(self.installed("data/t/b.txt"), content("b", 4096))

        # The repair is trusted now; --verify with the option trusts as well, without it reads all.
        verify = self.fileherd("1.0", verify=True, extra=QUICK)
        self.assertSuccess(verify)
        self.assertEqual(trusted(verify), total)
        change_in_place(damaged, b"Z" * 100)
        verify = self.fileherd("1.0", verify=True, extra=QUICK)
        self.assertEqual(verify.status, 70, verify.out[-2000:])
        full = self.fileherd("1.0", verify=True)
        self.assertEqual(full.status, 70)
        self.assertIsNone(trusted(full))

    def test_files_read_whole_are_kept_once_at_rest_and_runs_without_the_option_write_nothing(self):
        total = self.game()
        self.assertSuccess(self.fileherd("1.0"))
        # Without the option no side file is made, by installs, Ready runs or verifies.
        self.assertSuccess(self.fileherd("1.0"))
        self.assertSuccess(self.fileherd("1.0", verify=True))
        self.assertFalse(self.side_file().exists())
        # A verify writes nothing even with the option.
        self.assertSuccess(self.fileherd("1.0", verify=True, extra=QUICK))
        self.assertFalse(self.side_file().exists())

        # A Ready run reads every file and keeps those at rest; the next one trusts them.
        time.sleep(AT_REST)
        first = self.fileherd("1.0", extra=QUICK)
        self.assertSuccess(first)
        self.assertEqual(trusted(first), 0)
        second = self.fileherd("1.0", extra=QUICK)
        self.assertSuccess(second)
        self.assertEqual(trusted(second), total)

        # A file that changed just before a run is read by it, but not kept: a change in the same
        # timestamp tick as that read would not show next time.
        fresh = self.install_dir / "data/f2.bin"
        fresh.write_bytes(content("f2", 64 * 1024))
        self.assertSuccess(self.fileherd("1.0", extra=QUICK))
        self.assertEqual(trusted(self.fileherd("1.0", extra=QUICK)), total - 1)

        # A run without the option leaves the side file as it was.
        before = self.side_file().read_bytes()
        self.assertSuccess(self.fileherd("1.0"))
        self.assertEqual(self.side_file().read_bytes(), before)

    def test_side_files_that_cannot_be_trusted_are_ignored(self):
        total = self.game()
        self.assertSuccess(self.fileherd("1.0", extra=QUICK))
        good = self.side_file().read_bytes()
        side = self.side_file()
        # At rest, so that a run that reads them keeps them.
        time.sleep(AT_REST)

        def plant_directory():
            side.mkdir()
            (side / "x").write_bytes(good)

        cases = {
            "missing": lambda: None,
            "empty": lambda: side.write_bytes(b""),
            "truncated in its header": lambda: side.write_bytes(good[:20]),
            "truncated in an entry": lambda: side.write_bytes(good[:-7]),
            "one entry short": lambda: side.write_bytes(good[:-48]),
            "one byte more": lambda: side.write_bytes(good + b"\0"),
            "a flipped byte": lambda: side.write_bytes(good[:-3] + bytes([good[-3] ^ 1]) + good[-2:]),
            "garbage": lambda: side.write_bytes(os.urandom(len(good))),
            "text": lambda: side.write_bytes(b'{"version": "1.0"}\n'),
            "oversized": lambda: os.truncate(side.write_bytes(b"") or side, 300 * MIB),
            "a FIFO": lambda: os.mkfifo(side),
            "a directory": plant_directory,
            "a link to a good copy": lambda: (self.tmp.joinpath("copy").write_bytes(good),
                                              side.symlink_to(self.tmp / "copy")),
        }
        for name, plant in cases.items():
            with self.subTest(side_file=name):
                if side.is_dir() and not side.is_symlink():
                    shutil.rmtree(side)
                elif side.exists() or side.is_symlink():
                    side.unlink()
                plant()
                # Found by its content whatever the side file says (the repair is trusted next).
                change_in_place(self.install_dir / "data/f0.bin", b"Q" * 64)
                started = time.monotonic()
                run = self.fileherd("1.0", extra=QUICK)
                self.assertLess(time.monotonic() - started, 60)
                self.assertEqual(run.status, 0, run.out[-3000:] + run.err)
                self.assertEqual(trusted(run), 0)
                self.assertEqual(self.installed("data/f0.bin"), content("f0", 64 * 1024))
                if name != "a directory":
                    # A fresh side file took its place; the next run trusts everything again.
                    self.assertEqual(trusted(self.fileherd("1.0", extra=QUICK)), total)

    def test_a_side_file_of_another_version_is_ignored(self):
        # A job killed after its manifest write and before its side file leaves the side file of
        # the version before. Its identities are still those of the files that both versions
        # share, but it speaks for the old version only: nothing is trusted.
        self.game()
        self.assertSuccess(self.fileherd("1.0", extra=QUICK))
        old_side = self.side_file().read_bytes()
        v2 = Version(self.site, "1.1")
        v2.add_plain("/data/f0.bin", content("f0", 64 * 1024))
        v2.add_plain("/data/new.bin", content("new", 4096))
        v2.write()
        self.assertSuccess(self.fileherd("1.1", extra=QUICK))
        self.assertEqual(trusted(self.fileherd("1.1", extra=QUICK)), 2)
        self.side_file().write_bytes(old_side)
        # At rest, so that the run that reads them keeps them.
        time.sleep(AT_REST)
        run = self.fileherd("1.1", extra=QUICK)
        self.assertSuccess(run)
        self.assertEqual(trusted(run), 0)
        self.assertEqual(trusted(self.fileherd("1.1", extra=QUICK)), 2)


class QuickKillTest(QuickCase):
    def test_a_killed_update_with_the_option_never_leaves_a_torn_file_trusted(self):
        # Killed at points of its batch up to its very end, and once more while it writes its
        # records: whatever the update left, a rerun with the option ends with 1.1 whole, as a full
        # verify then confirms, and a file changed in place after the kill is found too.
        v1, v2 = Version(self.site, "1.0"), Version(self.site, "1.1")
        files = {}
        for i in range(6):
            old, new = content(f"old{i}", 2 * MIB), content(f"new{i}", 2 * MIB)
            path = f"/data/f{i}.bin"
            v1.add_plain(path, old)
            v2.add_plain(path, new)
            files[path] = new
            if i % 2 == 0:
                v2.add_patch("1.0", f"/patches/1.0/f{i}.bin.bsd", old, new, path)
        v1.add_plain("/data/same.bin", content("same", MIB))
        v2.add_plain("/data/same.bin", content("same", MIB))
        files["/data/same.bin"] = content("same", MIB)
        v1.write()
        v2.write()

        def torn():
            return [p for p, data in files.items()
                    if not (self.install_dir / p.lstrip("/")).is_file()
                    or crc_of((self.install_dir / p.lstrip("/")).read_bytes()) != crc_of(data)]

        for point in (5.0, 50.0, 100.0, "records"):
            with self.subTest(point=point):
                shutil.rmtree(self.games)
                self.games.mkdir()
                self.assertSuccess(self.fileherd("1.0", extra=QUICK))
                job = Job(self, "1.1", extra=QUICK + ["--maxDownloadSpeed", "4M"])
                if point == "records":
                    reached = wait_for(lambda: (self.games / "manifest.json").read_text().find('"1.1"') >= 0
                                       or job.process.poll() is not None, 60, step=0.001)
                else:
                    reached = wait_for(lambda: last_progress(job.out_path, "Update") >= point or
                                       job.process.poll() is not None, 60)
                self.assertTrue(reached, f"the update never reached {point}")
                job.signal(signal.SIGKILL)
                job.wait(30)
                change_in_place(self.install_dir / "data/same.bin", b"S" * 128)
                run = self.fileherd("1.1", extra=QUICK)
                self.assertSuccess(run)
                self.assertEqual(self.local_manifest()[VARIANT]["version"], "1.1")
                self.assertEqual(torn(), [])
                self.assertSuccess(self.fileherd("1.1", verify=True))
                self.assertSuccess(self.fileherd("1.1", verify=True, extra=QUICK))


def main():
    e2e_test.main()


if __name__ == "__main__":
    main()
