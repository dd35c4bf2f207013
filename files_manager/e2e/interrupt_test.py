"""Stops and restarts: the real fileherd stopped by signals while it downloads or patches, and
two jobs started at once on one game directory.

Usage: interrupt_test.py --fileherd PATH --patch-tool PATH [unittest arguments]
"""

import fcntl
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import e2e_test  # noqa: E402
from e2e_test import VARIANT, Case, Run, partial_of  # noqa: E402
from gamegen import Version, content, crc_of  # noqa: E402
from server import transfers  # noqa: E402

MIB = 1024 * 1024


def wait_for(condition, timeout, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


def live_stat(pid):
    """The fields of /proc/PID/stat after the command name (the state first), or None when
    `pid` does not run (a zombie waiting for its reaper counts as gone)."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None
    return fields if fields and fields[0] not in ("Z", "X") else None


def alive(pid):
    """Whether `pid` runs (a zombie waiting for its reaper counts as gone)."""
    return live_stat(pid) is not None


def group_members(pgid):
    """The live processes of process group `pgid`."""
    members = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        fields = live_stat(entry.name)
        if fields and int(fields[2]) == pgid:
            members.append(int(entry.name))
    return members


def read_int(path):
    try:
        return int(Path(path).read_text().strip())
    except (FileNotFoundError, ValueError):
        return None


class Job:
    """fileherd started in the background, as the launcher starts it."""

    def __init__(self, case, version, patch_tool=None, extra=(), variant=VARIANT, endpoint=None):
        args = e2e_test.fileherd_args(case.games, endpoint or case.nginx.http, version, variant,
                                      patch_tool) + list(extra)
        self.case, self.args = case, args
        self.out_path = case.tmp / f"out-{time.monotonic_ns()}"
        self.err_path = case.tmp / f"err-{time.monotonic_ns()}"
        with self.out_path.open("wb") as out, self.err_path.open("wb") as err:
            self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=err)

    def signal(self, number):
        self.process.send_signal(number)
        return time.monotonic()

    def wait(self, timeout=120):
        self.process.wait(timeout=timeout)
        run = Run(subprocess.CompletedProcess([], self.process.returncode, self.out_path.read_bytes(),
                                              self.err_path.read_bytes()))
        return self.case.checked(run, self.args)


def slow_tool(directory):
    """A patch tool that records its pid, starts a child in its group and waits for ever."""
    tool = directory / "slow-tool"
    tool.write_text(f"""#!/bin/sh
sleep 60 &
echo $! > '{directory}/child.pid'
echo $$ > '{directory}/tool.pid'
wait
""")
    tool.chmod(0o755)
    return tool


def leaving_tool(directory, then):
    """A patch tool that first starts a `sleep` in a session of its own (outside its process
    group), records that pid, then runs `then` (shell text; "$@" is the tool's command line)."""
    tool = directory / "leaving-tool"
    tool.write_text(f"""#!/bin/sh
setsid sleep 600 &
echo $! > '{directory}/leftover.pid'
echo $$ > '{directory}/tool.pid'
{then}
""")
    tool.chmod(0o755)
    return tool


class SignalTest(Case):
    def big_version(self, size=64 * MIB):
        v = Version(self.site, "1.0")
        data = os.urandom(size)
        v.add_plain("/data/big.bin", data)
        v.write()
        return data

    def partial_size(self):
        folder = self.games / (VARIANT + ".partial")
        return sum(p.stat().st_size for p in folder.rglob("*") if p.is_file()) if folder.exists() else 0

    def test_stop_signal_during_a_download_ends_the_job_with_its_report(self):
        self.big_version()
        for number, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT"), (signal.SIGHUP, "SIGHUP")):
            with self.subTest(name):
                shutil.rmtree(self.install_dir, ignore_errors=True)
                shutil.rmtree(self.games / (VARIANT + ".partial"), ignore_errors=True)
                job = Job(self, "1.0", extra=["--maxDownloadSpeed", "8M"])
                self.assertTrue(wait_for(lambda: self.partial_size() > 2 * MIB, 30), "no download started")
                sent = job.signal(number)
                run = job.wait(30)
                took = time.monotonic() - sent
                self.assertEqual(run.status, 128 + number, run.out[-3000:] + run.err)
                self.assertEqual(run.err, f"ErrorCode: Interrupted. Error: Stopped by signal {name}\n")
                self.assertLess(took, 2.0)
                # The batch did not finish: nothing is recorded, nothing installed.
                self.assertIsNone(self.local_manifest())
                self.assertFalse((self.install_dir / "data" / "big.bin").exists())
                self.assertFalse(run.has("Deleting orphaned file"))
                # The items the stop ended are not failures of their own, as with a batch's
                # first-failure cancellation.
                self.assertFalse(run.has("Task error"), run.out[-3000:])

    def test_stop_signal_report_in_json_carries_the_exit_status(self):
        self.big_version()
        job = Job(self, "1.0", extra=["--maxDownloadSpeed", "8M", "--logFormat", "json"])
        self.assertTrue(wait_for(lambda: self.partial_size() > 2 * MIB, 30), "no download started")
        job.signal(signal.SIGTERM)
        run = job.wait(30)
        self.assertEqual(run.status, 128 + signal.SIGTERM, run.out[-3000:] + run.err)
        self.assertEqual(json.loads(run.err), {"event": "error", "schemaVersion": 1, "code": run.status,
                                               "name": "Interrupted", "message": "Stopped by signal SIGTERM",
                                               "causes": []})
        self.assertTrue(all(json.loads(line) for line in run.out.splitlines()))

    def update_with_patch(self, tool):
        v = Version(self.site, "1.0")
        old, new = content("old", 300_000), content("new", 300_000)
        v.add_plain("/data/a.bin", old)
        v.write()
        self.assertSuccess(self.fileherd("1.0"))
        v2 = Version(self.site, "1.1")
        v2.add_plain("/data/a.bin", new)
        v2.add_patch("1.0", "/patches/1.0/a.bin.bsd", old, new, "/data/a.bin")
        v2.write()
        return Job(self, "1.1", patch_tool=str(tool))

    def test_sigterm_while_the_patch_tool_runs_kills_its_group(self):
        tool = slow_tool(self.tmp)
        job = self.update_with_patch(tool)
        self.assertTrue(wait_for(lambda: read_int(self.tmp / "tool.pid"), 30), "the tool never ran")
        tool_pid, child_pid = read_int(self.tmp / "tool.pid"), read_int(self.tmp / "child.pid")
        self.assertEqual(group_members(tool_pid) and sorted(group_members(tool_pid)), sorted([tool_pid, child_pid]))
        sent = job.signal(signal.SIGTERM)
        run = job.wait(30)
        self.assertLess(time.monotonic() - sent, 2.0)
        self.assertEqual(run.status, 143, run.out[-3000:] + run.err)
        self.assertEqual(run.err, "ErrorCode: Interrupted. Error: Stopped by signal SIGTERM\n")
        self.assertTrue(wait_for(lambda: not group_members(tool_pid), 2), group_members(tool_pid))
        self.assertEqual(self.local_manifest(), {VARIANT: {"name": VARIANT, "version": "1.0"}})

    def test_no_session_leader_the_patch_tool_left_outlives_the_job(self):
        for ending in ("SIGTERM", "success"):
            with self.subTest(ending):
                shutil.rmtree(self.install_dir, ignore_errors=True)
                (self.games / "manifest.json").unlink(missing_ok=True)
                for name in ("tool.pid", "leftover.pid"):
                    (self.tmp / name).unlink(missing_ok=True)
                then = "sleep 600" if ending == "SIGTERM" else f"exec '{e2e_test.PATCH_TOOL}' \"$@\""
                job = self.update_with_patch(leaving_tool(self.tmp, then))
                if ending == "SIGTERM":
                    self.assertTrue(wait_for(lambda: read_int(self.tmp / "tool.pid"), 30), "the tool never ran")
                    job.signal(signal.SIGTERM)
                run = job.wait(60)
                leftover = read_int(self.tmp / "leftover.pid")
                self.assertIsNotNone(leftover, run.out[-3000:] + run.err)
                try:
                    if ending == "SIGTERM":
                        self.assertEqual(run.status, 143, run.out[-3000:] + run.err)
                        self.assertEqual(run.err, "ErrorCode: Interrupted. Error: Stopped by signal SIGTERM\n")
                    else:
                        self.assertSuccess(run)
                        # The tool's own work was used, no fallback to the full file.
                        self.assertFalse(run.has("Failed to patch"), run.out[-3000:])
                        self.assertEqual(self.installed("data/a.bin"), content("new", 300_000))
                        self.assertEqual(self.local_manifest(), {VARIANT: {"name": VARIANT, "version": "1.1"}})
                    # Gone by the time fileherd has ended: killed and reaped, not a zombie either.
                    self.assertFalse(alive(leftover), f"sleep {leftover} outlived fileherd")
                finally:
                    if alive(leftover):
                        os.kill(leftover, signal.SIGKILL)

    def test_the_patch_tool_dies_with_a_killed_fileherd(self):
        tool = slow_tool(self.tmp)
        job = self.update_with_patch(tool)
        self.assertTrue(wait_for(lambda: read_int(self.tmp / "tool.pid"), 30), "the tool never ran")
        tool_pid = read_int(self.tmp / "tool.pid")
        job.signal(signal.SIGKILL)
        job.wait(30)
        self.assertTrue(wait_for(lambda: not alive(tool_pid), 2), f"tool {tool_pid} outlived fileherd")
        # What the tool itself started is its own business once both are gone; clean up after it.
        child = read_int(self.tmp / "child.pid")
        if child and alive(child):
            os.kill(child, signal.SIGKILL)


def last_progress(path, kind):
    """The last percentage of the `kind` progress lines written to `path` so far, else 0."""
    found = re.findall(rf"{kind} progress: ([0-9.]+)%", path.read_text(errors="replace"))
    return float(found[-1]) if found else 0.0


class KillTest(Case):
    def files_of(self, version):
        """What a manifest of `version` says the install directory holds: path -> CRC."""
        doc = json.loads((self.site / version / "Manifest.hdiffpatch.json").read_text())
        return {f["destination"]: f["uncompressed_crc32"] for f in doc["files"]}

    def torn(self, files):
        """The files of `files` that are missing or differ from their CRC."""
        bad = []
        for destination, crc in files.items():
            path = self.install_dir / destination.lstrip("/")
            if not path.is_file() or crc_of(path.read_bytes()) != crc:
                bad.append(destination)
        return bad

    def test_a_killed_update_never_records_torn_files_and_a_rerun_repairs(self):
        # Plain files, patched files and an archive's entries change from 1.0 to 1.1; the job is
        # killed at several points of its batch, up to its very end. Whatever it left, the
        # manifest names 1.0 (files of either version on disk) or 1.1 with every file whole, and
        # the next run ends with 1.1 whole.
        v1, v2 = Version(self.site, "1.0"), Version(self.site, "1.1")
        for i in range(6):
            old, new = content(f"old{i}", 2 * MIB), content(f"new{i}", 2 * MIB)
            path = f"/data/f{i}.bin"
            v1.add_plain(path, old)
            v2.add_plain(path, new)
            if i % 2 == 0:
                v2.add_patch("1.0", f"/patches/1.0/f{i}.bin.bsd", old, new, path)
        v1.add_archive("/data/pack.zip", {"a.txt": content("a1", MIB)}, "/data/a.txt")
        v2.add_archive("/data/pack.zip", {"a.txt": content("a2", MIB)}, "/data/a.txt")
        v1.write()
        v2.write()
        self.assertSuccess(self.fileherd("1.0"))
        pristine = self.tmp / "pristine"
        shutil.copytree(self.games, pristine)
        new_files = self.files_of("1.1")

        for point in (5.0, 30.0, 60.0, 90.0, 100.0):
            with self.subTest(point=point):
                shutil.rmtree(self.games)
                shutil.copytree(pristine, self.games)
                job = Job(self, "1.1", extra=["--maxDownloadSpeed", "4M"])
                reached = wait_for(lambda: last_progress(job.out_path, "Update") >= point or
                                   job.process.poll() is not None, 60)
                self.assertTrue(reached, f"the update never reached {point}%")
                job.signal(signal.SIGKILL)
                job.wait(30)
                recorded = (self.local_manifest() or {}).get(VARIANT, {}).get("version")
                self.assertIn(recorded, ("1.0", "1.1"))
                if recorded == "1.1":
                    self.assertEqual(self.torn(new_files), [])
                self.assertSuccess(self.fileherd("1.1"))
                self.assertEqual(self.local_manifest()[VARIANT]["version"], "1.1")
                self.assertEqual(self.torn(new_files), [])


    def test_an_update_whose_files_are_in_place_already_records_the_version(self):
        # What a job killed after its batch and before its record leaves: the new files, the old
        # record. The next run plans nothing and records the new version, so the run after it is
        # Ready rather than the same update again.
        v1, v2 = Version(self.site, "1.0"), Version(self.site, "1.1")
        v1.add_plain("/data/a.bin", content("old", MIB))
        v2.add_plain("/data/a.bin", content("new", MIB))
        v1.write()
        v2.write()
        self.assertSuccess(self.fileherd("1.0"))
        (self.install_dir / "data/a.bin").write_bytes(content("new", MIB))
        run = self.fileherd("1.1")
        self.assertSuccess(run)
        self.assertTrue(run.has("Installation type: Update"))
        self.assertEqual(self.local_manifest()[VARIANT]["version"], "1.1")
        self.assertTrue(self.fileherd("1.1").has("Installation type: Ready"))


class RangeServer:
    """A small HTTP server of the site folder. With `ranges` it answers Range with If-Range on
    its ETag, like nginx; without, it always sends the whole file. `drop_at` (a fraction) ends the
    first response of each file early by closing the connection. It records every request as
    (path, Range header)."""

    def __init__(self, root, ranges=True, drop_at=None):
        import http.server
        import threading
        server = self
        self.root, self.ranges, self.drop_at = Path(root), ranges, drop_at
        self.requests, self.dropped = [], set()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                path = self.path.split("?")[0]
                server.requests.append((path, self.headers.get("Range")))
                target = server.root / path.lstrip("/")
                if not target.is_file():
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                data = target.read_bytes()
                st = target.stat()
                etag = f'"{st.st_mtime_ns:x}-{st.st_size:x}"'
                start = 0
                wanted = self.headers.get("Range")
                if server.ranges and wanted and wanted.startswith("bytes=") and \
                        self.headers.get("If-Range") == etag:
                    start = int(wanted[len("bytes="):].split("-")[0])
                body = data[start:]
                self.send_response(206 if start else 200)
                if server.ranges:
                    self.send_header("ETag", etag)
                    self.send_header("Accept-Ranges", "bytes")
                if start:
                    self.send_header("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if server.drop_at is not None and path not in server.dropped and path.endswith(".bin"):
                    server.dropped.add(path)
                    self.wfile.write(body[: int(len(data) * server.drop_at)])
                    self.wfile.flush()
                    self.close_connection = True
                    return
                try:
                    self.wfile.write(body)
                except ConnectionError:
                    pass  # the client went away (stopped on purpose)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class ResumeTest(Case):
    SIZE = 64 * MIB

    def publish(self, seed=None):
        v = Version(self.site, "1.0")
        data = os.urandom(self.SIZE) if seed is None else content(seed, self.SIZE)
        v.add_plain("/data/big.bin", data)
        v.write()
        return data

    def part(self):
        return partial_of(self.games, self.install_dir / "temp" / "data" / "big.bin")

    def partial(self):
        part = self.part()
        return part.stat().st_size if part.exists() else 0

    def interrupted_run(self, endpoint=None):
        """A run stopped by SIGTERM once more than half of the file is in."""
        extra = ["--maxDownloadSpeed", "24M"]
        job = Job(self, "1.0", extra=extra, endpoint=endpoint)
        self.assertTrue(wait_for(lambda: self.partial() > self.SIZE * 0.55, 60), "the download never got far")
        job.signal(signal.SIGTERM)
        run = job.wait(30)
        self.assertEqual(run.status, 143, run.out[-2000:] + run.err)
        kept = self.partial()
        self.assertGreater(kept, self.SIZE // 2)
        self.assertFalse((self.install_dir / "temp" / "data" / "big.bin").exists())
        return kept

    def test_a_stopped_download_resumes_with_a_range_on_the_next_run(self):
        data = self.publish()
        kept = self.interrupted_run()
        run = self.fileherd("1.0")
        self.assertSuccess(run)
        self.assertEqual(self.installed("data/big.bin"), data)
        resumed = transfers(self.nginx, "/1.0/data/big.bin")[-1]
        self.assertEqual(resumed, (206, self.SIZE - kept))
        self.assertLess(resumed[1], self.SIZE // 2)
        # Nothing of the partial download is left.
        self.assertFalse(self.part().parent.exists())

    def test_a_file_changed_on_the_server_is_fetched_whole(self):
        self.publish("first")
        self.interrupted_run()
        data = self.publish("second")
        # nginx's ETag is the whole-second mtime and the size: another second, another ETag.
        source = self.site / "1.0" / "data" / "big.bin"
        later = source.stat().st_mtime + 2
        os.utime(source, (later, later))
        run = self.fileherd("1.0")
        self.assertSuccess(run)
        self.assertEqual(self.installed("data/big.bin"), data)
        self.assertEqual(transfers(self.nginx, "/1.0/data/big.bin")[-1], (200, self.SIZE))

    def test_a_server_without_ranges_gives_a_full_fetch(self):
        data = self.publish()
        plain = RangeServer(self.site, ranges=False)
        try:
            self.interrupted_run(endpoint=plain.url)
            run = self.fileherd("1.0", endpoint=plain.url)
            self.assertSuccess(run)
            self.assertEqual(self.installed("data/big.bin"), data)
            self.assertIsNone(plain.requests[-1][1])  # no validator kept: nothing to resume on
        finally:
            plain.stop()

    def test_kept_bytes_that_fail_the_crc_are_fetched_whole_once_more(self):
        self.SIZE = 1 * MIB
        data = self.publish()
        server = RangeServer(self.site)
        try:
            # A partial file whose side record matches, but whose bytes are not the file's.
            source = self.site / "1.0" / "data" / "big.bin"
            st = source.stat()
            etag = f'"{st.st_mtime_ns:x}-{st.st_size:x}"'
            part = self.part()
            part.parent.mkdir(parents=True)
            part.write_bytes(b"\0" * (self.SIZE // 2))
            part.with_name(part.name + ".meta").write_text(
                f'path "/data/big.bin"\nsize {self.SIZE}\ncrc {crc_of(data)}\nvalidator {etag}\n')
            run = self.fileherd("1.0", endpoint=server.url)
            self.assertSuccess(run)
            self.assertEqual(self.installed("data/big.bin"), data)
            asked = [r for p, r in server.requests if p == "/1.0/data/big.bin"]
            self.assertEqual(asked, [f"bytes={self.SIZE // 2}-", None])
        finally:
            server.stop()

    def test_a_transfer_reset_at_ninety_percent_is_retried_for_the_rest_only(self):
        self.SIZE = 8 * MIB
        data = self.publish()
        dropping = RangeServer(self.site, drop_at=0.9)
        try:
            run = self.fileherd("1.0", endpoint=dropping.url, extra=["--logFormat", "json"])
            self.assertSuccess(run)
            self.assertEqual(self.installed("data/big.bin"), data)
            asked = [r for p, r in dropping.requests if p == "/1.0/data/big.bin"]
            self.assertEqual(len(asked), 2, asked)
            self.assertIsNone(asked[0])
            self.assertEqual(asked[1], f"bytes={int(self.SIZE * 0.9)}-")
            # Both attempts' bytes came over the network in this run: none of them was kept from
            # an earlier one.
            [record] = [r for r in run.records if r["event"] == "file"]
            self.assertEqual((record["attempts"], record["bytesTransferred"], record["bytesResumed"]),
                             (2, self.SIZE, 0))
            self.assertEqual([r["attempt"] for r in run.records if r["event"] == "retry"], [1])
        finally:
            dropping.stop()


class LockTest(Case):
    def test_a_second_job_on_one_variant_fails_at_once_and_touches_nothing(self):
        v = Version(self.site, "1.0")
        data = os.urandom(16 * MIB)
        v.add_plain("/data/big.bin", data)
        v.write()
        first = Job(self, "1.0", extra=["--maxDownloadSpeed", "8M"])
        part = partial_of(self.games, self.install_dir / "temp" / "data" / "big.bin")
        self.assertTrue(wait_for(lambda: part.exists(), 30), "no download started")
        before = len(self.nginx.requests())
        started = time.monotonic()
        second = self.fileherd("1.0")
        self.assertLess(time.monotonic() - started, 2.0)
        self.assertEqual(second.status, 60, second.out[-3000:] + second.err)
        lock = self.games / f"{VARIANT}.lock"
        self.assertEqual(second.err, "ErrorCode: GameDirectoryBusy. Error: Another job is running for this game "
                                     f"variant\n\nCaused by:\n    {lock}\n")
        self.assertFalse(second.has("Installation type"))
        # No request of its own (the first job's download is one open request).
        self.assertEqual(len(self.nginx.requests()), before)
        run = first.wait(120)
        self.assertSuccess(run)
        self.assertEqual(self.installed("data/big.bin"), data)
        self.assertEqual(self.local_manifest(), {VARIANT: {"name": VARIANT, "version": "1.0"}})
        # Once the first job has ended the variant is free again.
        self.assertSuccess(self.fileherd("1.0"))

    def test_sigterm_while_another_process_holds_the_manifest_lock(self):
        v = Version(self.site, "1.0")
        v.add_plain("/data/a.bin", content("a", 20_000))
        v.write()
        lock = self.games / "manifest.json.lock"
        with lock.open("w") as held:
            # This test process is the other job: it keeps the lock for the whole run.
            fcntl.flock(held, fcntl.LOCK_EX)
            job = Job(self, "1.0")
            waiting = wait_for(lambda: b"Waiting for the lock" in job.out_path.read_bytes(), 30)
            self.assertTrue(waiting, job.out_path.read_text())
            job.signal(signal.SIGTERM)
            # Ignored, the signal would leave the job waiting until its 30 s limit and status 60.
            run = job.wait(20)
            self.assertEqual(run.status, 143, run.out[-3000:] + run.err)
            self.assertEqual(run.err, "ErrorCode: Interrupted. Error: Stopped by signal SIGTERM\n")
            self.assertTrue(run.has(f"Waiting for the lock {json.dumps(str(lock))}"), run.out[-3000:])
            self.assertIsNone(self.local_manifest())
        # The files were in place before the stop; the next run records them.
        self.assertSuccess(self.fileherd("1.0"))
        self.assertEqual(self.local_manifest(), {VARIANT: {"name": VARIANT, "version": "1.0"}})

    def test_lock_paths_that_are_not_regular_files_are_refused(self):
        v = Version(self.site, "1.0")
        v.add_plain("/data/a.bin", content("a", 20_000))
        v.write()
        makers = {
            "link": lambda p: p.symlink_to(self.tmp / "elsewhere"),
            "directory": lambda p: p.mkdir(),
            "fifo": lambda p: os.mkfifo(p),
        }
        what = {"link": "Is a symbolic link", "directory": "Is a directory", "fifo": "Is a FIFO"}
        for lock_name, owner in ((f"{VARIANT}.lock", "this game variant"), ("manifest.json.lock", "the local manifest")):
            for kind, make in makers.items():
                with self.subTest(lock=lock_name, kind=kind):
                    lock = self.games / lock_name
                    shutil.rmtree(self.install_dir, ignore_errors=True)
                    make(lock)
                    before = len(self.nginx.requests())
                    run = self.fileherd("1.0")
                    self.assertEqual(run.status, 60, run.out[-3000:] + run.err)
                    self.assertEqual(run.err, f"ErrorCode: GameDirectoryBusy. Error: The lock file of {owner} is not a "
                                              f"regular file\n\nCaused by:\n    {lock}: {what[kind]}\n")
                    # Nothing is recorded past a lock that guards nothing; the variant's lock is
                    # refused before anything else.
                    self.assertIsNone(self.local_manifest())
                    if lock_name.endswith("manifest.json.lock"):
                        self.assertEqual(self.installed("data/a.bin"), content("a", 20_000))
                    else:
                        self.assertEqual(len(self.nginx.requests()), before)
                        self.assertFalse(run.has("Installation type"))
                    self.assertFalse((self.tmp / "elsewhere").exists())
                    if lock.is_dir() and not lock.is_symlink():
                        lock.rmdir()
                    else:
                        lock.unlink()

    def test_two_variants_at_once_both_keep_their_entries(self):
        v = Version(self.site, "1.0")
        v.add_plain("/data/a.bin", content("a", 20_000))
        v.write()
        for attempt in range(20):
            (self.games / "manifest.json").unlink(missing_ok=True)
            jobs = [Job(self, "1.0", variant=name) for name in ("left", "right")]
            runs = [job.wait(60) for job in jobs]
            for run in runs:
                self.assertSuccess(run)
            self.assertEqual(self.local_manifest(), {name: {"name": name, "version": "1.0"} for name in ("left", "right")},
                             f"attempt {attempt}")


class StreamKillTest(Case):
    def test_a_job_killed_while_it_inflates_an_archive_resumes_and_installs_it_whole(self):
        # A large archive is inflated while it downloads, into a folder beside its partial
        # download. A job killed then has put nothing of it in place; the next run resumes the
        # download, extracts the archive from disk and leaves nothing staged behind.
        words = [b"quill ", b"mere ", b"lantern\n", b"harbour ", b"ember, ", b"the ", b"tide "]
        rng = random.Random(7)
        text = b"".join(rng.choice(words) for _ in range(8 * MIB))[: 40 * MIB]
        v = Version(self.site, "1.0")
        v.add_archive("/data/pack.zip", {"big.txt": text}, "/data/big.txt")
        v.write()
        staging = Path(str(partial_of(self.games, self.install_dir / "temp" / "data" / "pack.zip")) +
                       ".unzip")

        def inflating():
            return staging.is_dir() and any(f.stat().st_size > 0 for f in staging.iterdir())

        job = Job(self, "1.0", extra=["--maxDownloadSpeed", "2M"])
        self.assertTrue(wait_for(inflating, 60), "nothing was inflated while the archive arrived")
        job.signal(signal.SIGKILL)
        job.wait(30)
        self.assertFalse((self.install_dir / "data" / "big.txt").exists())
        run = self.fileherd("1.0")
        self.assertSuccess(run)
        self.assertEqual(self.installed("data/big.txt"), text)
        status, _ = transfers(self.nginx, "/1.0/data/pack.zip")[-1]
        self.assertEqual(status, 206)
        self.assertFalse(staging.parent.parent.exists())

    def test_what_a_killed_job_inflated_does_not_keep_the_next_job_off_a_small_disk(self):
        # The game directory is a 100 MiB tmpfs: the install (40 MiB of files, an archive of
        # about 26 MiB) fits with room to spare. A job killed while it inflates leaves its
        # staging folder behind; the next job resumes the download and must not count what that
        # folder holds against the disk, nor keep it while it extracts.
        if os.geteuid() != 0:
            self.skipTest("needs root: a small tmpfs is mounted for the game directory")
        disk = self.tmp / "small"
        disk.mkdir()
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=100m", "tmpfs", str(disk)],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest(f"a tmpfs cannot be mounted here: {mounted.stderr.strip()}")
        self.addCleanup(shutil.rmtree, disk, ignore_errors=True)
        self.addCleanup(subprocess.run, ["umount", "-l", str(disk)])
        self.games, self.install_dir = disk, disk / VARIANT
        words = [b"quill ", b"mere ", b"lantern\n", b"harbour ", b"ember, ", b"the ", b"tide "]
        rng = random.Random(11)
        text = b"".join(rng.choice(words) for _ in range(5 * MIB))[: 20 * MIB]
        noise = rng.randbytes(20 * MIB)
        v = Version(self.site, "1.0")
        v.add_archive("/data/pack.zip", {"a.txt": text, "b.bin": noise}, "/data/a.txt",
                      keep_tree=True)
        v.write()
        staging = Path(str(partial_of(self.games, self.install_dir / "temp" / "data" / "pack.zip")) +
                       ".unzip")

        def staged():
            try:
                return sum(f.stat().st_size for f in staging.iterdir())
            except FileNotFoundError:
                return 0

        job = Job(self, "1.0", extra=["--maxDownloadSpeed", "2M"])
        self.assertTrue(wait_for(lambda: staged() >= 24 * MIB, 60),
                        f"only {staged()} bytes were inflated while the archive arrived")
        job.signal(signal.SIGKILL)
        job.wait(30)
        self.assertTrue(staging.is_dir())
        run = self.fileherd("1.0")
        self.assertSuccess(run)
        self.assertEqual(self.installed("data/a.txt"), text)
        self.assertEqual(self.installed("data/b.bin"), noise)
        status, _ = transfers(self.nginx, "/1.0/data/pack.zip")[-1]
        self.assertEqual(status, 206)
        self.assertFalse(staging.exists())



if __name__ == "__main__":
    # The shared runner sets the binaries' paths and runs the cases of this file.
    e2e_test.main()
