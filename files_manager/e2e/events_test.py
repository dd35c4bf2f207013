"""What a launcher reads: the JSON lines of every kind of job against the event schema, and the
numbers they carry against what the server sent and what the disk holds.

Usage: events_test.py --fileherd PATH --patch-tool PATH [unittest arguments]
"""

import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import unittest
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import e2e_test  # noqa: E402
from e2e_test import VARIANT, Case, base_version  # noqa: E402
from gamegen import Version, content  # noqa: E402
from interrupt_test import MIB, Job, wait_for  # noqa: E402
from server import transfers  # noqa: E402

JSON = ["--logFormat", "json"]


def events(run, name):
    return [r for r in run.records if r["event"] == name]


def one(run, name):
    found = events(run, name)
    assert len(found) == 1, (name, found)
    return found[0]


def transferred_so_far(job):
    """The most bytes a running job's transfer progress records have shown (complete lines only)."""
    most = -1
    for line in job.out_path.read_bytes().splitlines():
        try:
            record = json.loads(line)
        except ValueError:
            continue
        if record.get("event") == "progress" and record.get("phase") == "transfer":
            most = max(most, record["bytesDone"])
    return most


def served(site, version, records):
    """The bytes the endpoint holds for `records`: what a fresh install fetches."""
    return sum((site / version / r["path"].lstrip("/")).stat().st_size for r in records)


class JobKindsTest(Case):
    def platform_records(self, v):
        return [r for r in v.files if r.get("os") in (None, "OSX") and r["action"] == "install"]

    def test_install_verify_repair_and_update_as_json_lines(self):
        v, files = base_version(self.site)
        v.write()
        wanted = self.platform_records(v)

        run = self.fileherd("1.0", level="info", extra=JSON)
        self.assertSuccess(run)
        start = one(run, "start")
        self.assertEqual((start["kind"], start["installationType"], start["installedVersion"]),
                         ("install", "Install", None))
        self.assertEqual((start["requestedVersion"], start["variant"]), ("1.0", VARIANT))
        plan = one(run, "plan")
        self.assertEqual((plan["kind"], plan["filesToDownload"], plan["filesToPatch"]), ("install", len(wanted), 0))
        self.assertEqual(plan["bytesToDownload"], served(self.site, "1.0", wanted))
        # The check's total is fixed at what the records declare, whatever the check found.
        prepare = [r for r in events(run, "progress") if r["kind"] == "Prepare"]
        self.assertEqual(prepare[-1]["bytesTotal"], plan["bytesChecked"])
        self.assertEqual(prepare[-1]["phase"], "check")
        self.assertEqual(plan["filesChecked"], len(v.files))
        fetched = events(run, "file")
        self.assertEqual(sorted(f["path"] for f in fetched), sorted(r["path"] for r in wanted))
        for f in fetched:
            self.assertEqual((f["outcome"], f["attempts"], f["bytesResumed"]), ("installed", 1, 0), f)
            self.assertEqual(f["bytesTransferred"], served(self.site, "1.0", [f]), f)
        done = one(run, "done")
        self.assertEqual((done["kind"], done["filesInstalled"]), ("install", len(wanted)))
        self.assertEqual(done["bytesDownloaded"], served(self.site, "1.0", wanted))
        self.assertEqual(done["bytesDownloaded"], sum(f["bytesTransferred"] for f in fetched))

        run = self.fileherd("1.0", verify=True, extra=JSON)
        self.assertSuccess(run)
        self.assertEqual(one(run, "start")["kind"], "verify")
        self.assertEqual((one(run, "plan")["kind"], one(run, "plan")["files"]), ("verify", []))
        self.assertEqual(one(run, "done")["kind"], "verify")

        # A damaged file: verify names it with its sizes, then a Ready run repairs it.
        (self.install_dir / "deep/a/b/c.bin").write_bytes(b"damaged")
        run = self.fileherd("1.0", verify=True, extra=JSON)
        self.assertEqual(run.status, 70, run.err)
        self.assertEqual(one(run, "plan")["files"], [{"path": "/deep/a/b/c.bin", "destination": "/deep/a/b/c.bin",
                                                      "downloadBytes": 777, "sizeBytes": 777}])
        self.assertEqual(one(run, "error")["name"], "VerifyFoundFilesToDownload")
        # The job's end says what was found too, as the plan counted it.
        done = one(run, "done")
        self.assertEqual({k: done[k] for k in ("filesToDownload", "bytesToDownload", "filesToPatch", "bytesToPatch")},
                         {"filesToDownload": 1, "bytesToDownload": 777, "filesToPatch": 0, "bytesToPatch": 0})

        run = self.fileherd("1.0", level="warn", extra=JSON)
        self.assertSuccess(run)
        # At warn only the job's end is told, and it says what the job turned out to be.
        self.assertEqual([r["event"] for r in run.records], ["done"])
        self.assertEqual((run.records[0]["kind"], run.records[0]["bytesDownloaded"]), ("repair", 777))
        self.assertEqual(self.installed("deep/a/b/c.bin"), files["deep"])

        # An update: one file patched, one whose patch is broken installed in full.
        new_v, new = base_version(self.site, "1.1")
        new_v.add_patch("1.0", "/patches/1.0/a.bin.bsd", files["a"], new["a"], "/data/a.bin")
        bad = new_v.add_patch("1.0", "/patches/1.0/bz.bin.diff.bsd", files["bz"], new["bz"], "/data/bz.bin")
        new_v.write()
        (self.site / "1.1" / bad["path"].lstrip("/")).write_bytes(b"not a patch")
        run = self.fileherd("1.1", extra=JSON)
        self.assertSuccess(run)
        self.assertEqual((one(run, "start")["kind"], one(run, "start")["installedVersion"]), ("update", "1.0"))
        self.assertEqual(one(run, "plan")["filesToPatch"], 2)
        outcomes = {f["destination"]: f for f in events(run, "file")}
        self.assertEqual(outcomes["/data/a.bin"]["outcome"], "patched")
        self.assertEqual(outcomes["/data/a.bin"]["path"], "/patches/1.0/a.bin.bsd")
        self.assertEqual(outcomes["/data/bz.bin"]["outcome"], "fellBack")
        # The broken patch and then the full archive both came over the network.
        full = served(self.site, "1.1", [{"path": "/data/bz.bin.zip"}])
        self.assertEqual(outcomes["/data/bz.bin"]["bytesTransferred"], len(b"not a patch") + full)
        # The fallback is told when it starts, and the batch's total grows by the full file
        # before any progress record counts it: the last record is the plan and the full file.
        [starting] = [r for r in events(run, "file") if r["outcome"] == "fallingBack"]
        # The patch's bytes are not what its record says: its download fails its check.
        self.assertEqual((starting["destination"], starting["path"], starting["error"]["name"]),
                         ("/data/bz.bin", bad["path"], "FileInstallDownload"))
        self.assertIn("CRC mismatch for downloaded file.", starting["reason"])
        changed = one(run, "planChanged")
        self.assertEqual((changed["kind"], changed["reason"], changed["destination"], changed["addedBytes"]),
                         ("Update", "fallback", "/data/bz.bin", full))
        order = [r for r in run.records if r is starting or r is changed or r is outcomes["/data/bz.bin"]]
        self.assertEqual(order, [starting, changed, outcomes["/data/bz.bin"]])
        plan = one(run, "plan")
        last = [r for r in events(run, "progress") if r["kind"] == "Update"][-1]
        self.assertEqual((last["bytesDone"], last["bytesTotal"]),
                         (plan["bytesToDownload"] + plan["bytesToPatch"] + full,) * 2)
        done = one(run, "done")
        self.assertEqual((done["filesInstalled"], done["filesPatched"], done["filesFellBack"]),
                         (len(outcomes), 1, 1))
        self.assertEqual(one(run, "done")["kind"], "update")
        self.assertEqual(self.installed("data/a.bin"), new["a"])


class FailureEventsTest(Case):
    def test_a_file_the_server_lacks_is_retried_with_events_and_its_address_reported(self):
        v = Version(self.site, "1.0")
        v.add_plain("/data/gone.bin", b"soon gone")
        v.write()
        (self.site / "1.0" / "data" / "gone.bin").unlink()
        run = self.fileherd("1.0", extra=JSON)
        self.assertEqual(run.status, 50, run.err)
        retries = events(run, "retry")
        self.assertEqual([(r["subject"], r["attempt"], r["waitSeconds"]) for r in retries],
                         [("file", n, n) for n in range(1, 6)])
        self.assertEqual({(r["path"], r["destination"]) for r in retries}, {("/data/gone.bin", "/data/gone.bin")})
        failed = one(run, "file")
        self.assertEqual((failed["outcome"], failed["attempts"], failed["error"]["name"]),
                         ("failed", 6, "FileInstallDownload"))
        error = one(run, "error")
        self.assertEqual(error["url"], f"{self.nginx.http}/1.0/data/gone.bin")
        self.assertEqual(error["destination"], "/data/gone.bin")
        # The text report stays as it was worded.
        self.assertTrue(run.err.startswith('{"event": "error"'))
        text = self.fileherd("1.0")
        self.assertTrue(text.err.startswith("ErrorCode: FileInstallDownload. Error: Failed to download file. "
                                            "Status: 404"), text.err)

    def test_an_unreachable_endpoint_tells_each_retry_and_its_wait(self):
        run = self.fileherd("1.0", endpoint="http://127.0.0.1:1", level="info", extra=JSON)
        self.assertEqual(run.status, 30)
        retries = events(run, "retry")
        self.assertEqual([(r["subject"], r["attempt"], r["waitSeconds"]) for r in retries],
                         [("manifest", n, n) for n in range(1, 6)])
        self.assertEqual({r["url"] for r in retries}, {"http://127.0.0.1:1/1.0/Manifest.hdiffpatch.json"})
        self.assertEqual(one(run, "error")["url"], "http://127.0.0.1:1/1.0/Manifest.hdiffpatch.json")
        self.assertIsNone(one(run, "done")["kind"])
        self.assertEqual(events(run, "start"), [])

    def test_a_full_disk_reports_the_bytes_needed_and_free(self):
        v = Version(self.site, "1.0")
        v.add_plain("/big.bin", content("big", 300_000))
        v.write()
        mount = ["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o size=128k tmpfs "$0" && exec "$@"', str(self.games)]
        run = self.fileherd("1.0", wrap=mount, extra=JSON)
        self.assertEqual(run.status, 40, run.out + run.err)
        error = one(run, "error")
        self.assertEqual(error["path"], str(self.install_dir))
        self.assertEqual(error["neededBytes"], 600_000)  # the file, and room to download it
        self.assertLessEqual(error["freeBytes"], 128 * 1024)
        self.assertLess(error["freeBytes"], error["neededBytes"])

    def test_sigint_during_a_download_ends_with_error_and_done_records(self):
        v = Version(self.site, "1.0")
        v.add_plain("/data/big.bin", os.urandom(32 * MIB))
        v.write()
        job = Job(self, "1.0", extra=["--maxDownloadSpeed", "8M"] + JSON)
        self.assertTrue(wait_for(lambda: transferred_so_far(job) > 0, 30), "no download started")
        job.signal(signal.SIGINT)
        run = job.wait(30)
        self.assertEqual(run.status, 130, run.err)
        error = one(run, "error")
        self.assertEqual((error["name"], error["code"], error["message"]), ("Interrupted", 130, "Stopped by signal SIGINT"))
        self.assertEqual((one(run, "done")["result"], one(run, "done")["kind"]), ("failure", "install"))


class ReasonsTest(Case):
    def run_with_tool(self, version, tool):
        args = e2e_test.fileherd_args(self.games, self.nginx.http, version, patch_tool=str(tool), level="info") + JSON
        return self.checked(e2e_test.Run(subprocess.run(args, capture_output=True, timeout=300)), args)

    def test_a_refused_option_says_what_would_be_valid_and_the_text_report_stays(self):
        run = self.fileherd("1.0", endpoint="127.0.0.1:23410", extra=JSON)
        self.assertEqual(run.status, 10, run.err)
        report = json.loads(run.err)
        self.assertEqual((report["option"], report["reason"]),
                         ("gameFilesEndpoint", "an absolute http or https URL such as https://cdn.example.com/game"))
        self.assertEqual(report["causes"], ["Invalid gameFilesEndpoint: 127.0.0.1:23410"])
        text = self.fileherd("1.0", endpoint="127.0.0.1:23410")
        self.assertEqual(text.err, "ErrorCode: ParsingArguments. Error: Failed to validate gameFilesEndpoint\n\n"
                                   "Caused by:\n    Invalid gameFilesEndpoint: 127.0.0.1:23410\n")

    def test_a_patch_tool_that_cannot_run_is_told_once_with_what_it_costs(self):
        v, files = base_version(self.site)
        v.write()
        self.assertSuccess(self.fileherd("1.0"))
        new_v, new = base_version(self.site, "1.1")
        new_v.add_patch("1.0", "/patches/1.0/a.bin.bsd", files["a"], new["a"], "/data/a.bin")
        new_v.add_patch("1.0", "/patches/1.0/bz.bin.diff.bsd", files["bz"], new["bz"], "/data/bz.bin")
        new_v.write()
        full = served(self.site, "1.1", [{"path": "/data/a.bin"}, {"path": "/data/bz.bin.zip"}])
        not_runnable = self.tmp / "hpatchz"
        not_runnable.write_text("#!/bin/sh\nexit 0\n")
        not_runnable.chmod(0o644)
        for tool, missing, reason in [
                ("/opt/nope/hpatchz", "/opt/nope", "/opt/nope does not exist"),
                (str(not_runnable), None, f"{not_runnable} is not executable by this user (mode 0644)")]:
            shutil.rmtree(self.install_dir)
            (self.games / "manifest.json").unlink()
            self.assertSuccess(self.fileherd("1.0"))
            run = self.run_with_tool("1.1", tool)
            self.assertSuccess(run)
            told = one(run, "patchTool")
            self.assertEqual((told["level"], told["path"], told["missing"]), ("WARN", tool, missing))
            self.assertTrue(told["reason"].startswith(reason), told)
            self.assertEqual((told["filesFallingBack"], told["bytesFallingBack"]), (2, full))
            # Before the batch, and each patch still falls back on its own.
            self.assertLess(run.records.index(told), run.records.index(one(run, "plan")) + 2)
            self.assertEqual(one(run, "done")["filesFellBack"], 2)
            self.assertEqual(self.installed("data/a.bin"), new["a"])
        # A tool that runs is not told of.
        shutil.rmtree(self.install_dir)
        (self.games / "manifest.json").unlink()
        self.assertSuccess(self.fileherd("1.0"))
        run = self.fileherd("1.1", level="info", extra=JSON)
        self.assertSuccess(run)
        self.assertEqual(events(run, "patchTool"), [])


class StoppedBatchEventsTest(Case):
    def test_sigterm_mid_batch_counts_what_was_installed_and_what_waits_in_partials(self):
        v = Version(self.site, "1.0")
        for n in range(24):
            v.add_plain(f"/data/f{n:02}.bin", os.urandom(MIB))
        v.write()
        job = Job(self, "1.0", extra=["--maxDownloadSpeed", "6M"] + JSON)

        def installed_so_far():
            return job.out_path.read_bytes().count(b'"outcome": "installed"')
        self.assertTrue(wait_for(lambda: installed_so_far() >= 3, 60), "no file got installed")
        job.signal(signal.SIGTERM)
        run = job.wait(30)
        self.assertEqual(run.status, 143, run.err)
        ends = [f for f in events(run, "file")]
        installed = [f for f in ends if f["outcome"] == "installed"]
        stopped = [f for f in ends if f["outcome"] == "stopped"]
        self.assertGreaterEqual(len(installed), 3)
        self.assertTrue(stopped, ends)
        for f in installed:
            self.assertEqual(self.installed(f["destination"].lstrip("/")),
                             (self.site / "1.0" / f["path"].lstrip("/")).read_bytes())
        # Every file the batch started has a record, and they add up to the done record (the
        # sums themselves are checked for every run).
        done = one(run, "done")
        self.assertEqual((done["filesInstalled"], done["filesStopped"], done["filesFailed"]),
                         (len(installed), len(stopped), 0))
        # What the records say waits in partial downloads is what the partial folder holds for a
        # later run to resume: a partial that holds the whole file (a stop during the last
        # draw of the rate limit) is fetched again, so it does not count.
        partials = self.games / f"{VARIANT}.partial"
        on_disk = sum(p.stat().st_size for p in partials.rglob("*")
                      if p.is_file() and p.suffix != ".meta" and p.stat().st_size < MIB)
        self.assertGreater(done["bytesLeftPartial"], 0)
        self.assertEqual(done["bytesLeftPartial"], on_disk)
        self.assertEqual(done["filesLeftPartial"], len([f for f in stopped if f["bytesLeftPartial"] > 0]))
        self.assertEqual(done["bytesDownloaded"], sum(f["bytesTransferred"] for f in ends))

        # The next run resumes them: what it says it resumed is what the stopped run left.
        run = self.fileherd("1.0", extra=JSON)
        self.assertSuccess(run)
        self.assertEqual(one(run, "done")["bytesResumed"], on_disk)
        self.assertEqual(one(run, "done")["filesInstalled"], 24 - len(installed))


class ResumeEventsTest(Case):
    SIZE = 32 * MIB

    def test_a_resumed_download_counts_only_what_came_over_the_network(self):
        v = Version(self.site, "1.0")
        data = os.urandom(self.SIZE)
        v.add_plain("/data/big.bin", data)
        v.write()
        job = Job(self, "1.0", extra=["--maxDownloadSpeed", "16M"] + JSON)

        self.assertTrue(wait_for(lambda: transferred_so_far(job) > self.SIZE * 0.55, 60),
                        "the download never got far")
        job.signal(signal.SIGTERM)
        first = job.wait(30)
        self.assertEqual(first.status, 143, first.err)

        # The rest comes in about 2.5 s, so that the second run's speed shows in several records.
        kept = sum(p.stat().st_size for p in (self.games / f"{VARIANT}.partial").rglob("*")
                   if p.is_file() and p.suffix != ".meta")
        cap = max((self.SIZE - kept) * 2 // 5, 64 * 1024)
        run = self.fileherd("1.0", extra=["--maxDownloadSpeed", str(cap)] + JSON)
        self.assertSuccess(run)
        self.assertEqual(self.installed("data/big.bin"), data)
        status, sent = transfers(self.nginx, "/1.0/data/big.bin")[-1]
        self.assertEqual(status, 206)
        f = one(run, "file")
        self.assertEqual(f["bytesTransferred"], sent)
        self.assertEqual(f["bytesResumed"], self.SIZE - sent)
        self.assertGreater(f["bytesResumed"], self.SIZE // 2)
        done = one(run, "done")
        self.assertEqual((done["bytesDownloaded"], done["bytesResumed"]), (sent, self.SIZE - sent))
        # What the first run kept, it had received itself.
        self.assertGreaterEqual(one(first, "done")["bytesDownloaded"], f["bytesResumed"])
        # The batch's bytes run over the whole file, kept bytes included, to its one 100%.
        install = [r for r in events(run, "progress") if r["kind"] == "Install"]
        self.assertEqual(install[-1]["bytesDone"], self.SIZE)
        # The speed is the network's: the kept half, on disk at the start, does not count.
        speeds = [r["bytesPerSecond"] for r in install if r["bytesPerSecond"] is not None]
        self.assertTrue(speeds, install)
        self.assertLessEqual(max(speeds), cap * 1.5, (cap, speeds))


class ForwardProxy:
    """An HTTP proxy on 127.0.0.1 as companies run them: CONNECT tunnels for https and
    absolute-form requests for http. Records each request line it was given."""

    def __init__(self):
        import socketserver
        import threading
        proxy = self
        self.requests = []

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = self.request.recv(65536)
                    if not chunk:
                        return
                    head += chunk
                head, rest = head.split(b"\r\n\r\n", 1)
                lines = head.decode("latin-1").split("\r\n")
                method, target, version = lines[0].split(" ")
                proxy.requests.append(f"{method} {target}")
                if method == "CONNECT":
                    host, port = target.rsplit(":", 1)
                    upstream = socket.create_connection((host, int(port)))
                    self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                else:
                    url = urllib.parse.urlsplit(target)
                    upstream = socket.create_connection((url.hostname, url.port or 80))
                    # One request per connection keeps the relay simple; the client reconnects.
                    headers = [h for h in lines[1:] if not h.lower().startswith(("connection:", "proxy-"))]
                    path = url.path + (f"?{url.query}" if url.query else "")
                    upstream.sendall("\r\n".join([f"{method} {path} {version}"] + headers +
                                                  ["Connection: close", "", ""]).encode("latin-1"))
                if rest:
                    upstream.sendall(rest)
                relay(self.request, upstream)

        def relay(a, b):
            sockets = [a, b]
            try:
                while True:
                    ready, _, _ = select.select(sockets, [], [], 30)
                    if not ready:
                        return
                    for s in ready:
                        data = s.recv(65536)
                        if not data:
                            return
                        (b if s is a else a).sendall(data)
            finally:
                b.close()

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class TrustTest(Case):
    """HTTPS with a private CA and through a proxy, set up the way curl's own users set them up."""

    def run_with(self, env, extra=(), tls=True):
        endpoint = self.nginx.https if tls else self.nginx.http
        args = e2e_test.fileherd_args(self.games, endpoint, "1.0", level="info") + JSON + list(extra)
        clean = {k: v for k, v in os.environ.items()
                 if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "curl_ca_bundle",
                                      "ssl_cert_file", "ssl_cert_dir")}
        completed = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                   env=dict(clean, **env), timeout=120)
        shutil.rmtree(self.install_dir, ignore_errors=True)
        (self.games / "manifest.json").unlink(missing_ok=True)
        return self.checked(e2e_test.Run(completed), args)

    def publish(self):
        v = Version(self.site, "1.0")
        v.add_plain("/data/a.bin", content("a", 50_000))
        v.write()

    def test_a_private_ca_is_trusted_from_the_option_or_curls_variables(self):
        self.publish()
        ca = str(self.nginx.ca)
        hashed = self.tmp / "certs"
        hashed.mkdir()
        shutil.copy(ca, hashed / "test-ca.pem")
        subprocess.run(["openssl", "rehash", str(hashed)], check=True)
        for name, env, extra in (("--caBundle", {}, ["--caBundle", ca]),
                                 ("CURL_CA_BUNDLE", {"CURL_CA_BUNDLE": ca}, []),
                                 ("SSL_CERT_FILE", {"SSL_CERT_FILE": ca}, []),
                                 ("SSL_CERT_DIR", {"SSL_CERT_DIR": str(hashed)}, []),
                                 # The option wins over a variable that names something else.
                                 ("option first", {"CURL_CA_BUNDLE": "/nonexistent.pem"}, ["--caBundle", ca])):
            with self.subTest(name):
                run = self.run_with(env, extra)
                self.assertSuccess(run)
                self.assertEqual(one(run, "done")["bytesDownloaded"], 50_000)
        # Without it the system's store does not know the CA: the fetch fails, with its address.
        run = self.run_with({})
        self.assertEqual(run.status, 30, run.err)
        self.assertEqual(one(run, "error")["url"], f"{self.nginx.https}/1.0/Manifest.hdiffpatch.json")
        self.assertIn("certificate", " ".join(one(run, "error")["causes"]))
        # A bundle that cannot be read is a bad command line, before any request.
        before = len(self.nginx.requests())
        for bad in (str(self.tmp / "missing.pem"), str(hashed)):
            run = self.run_with({}, ["--caBundle", bad])
            self.assertEqual(run.status, 10, run.err)
            self.assertEqual(run.out, "")
            self.assertEqual(json.loads(run.err)["causes"], [f"Invalid caBundle: {bad}"])
        self.assertEqual(len(self.nginx.requests()), before)

    def test_proxies_from_the_environment_carry_http_and_https(self):
        self.publish()
        proxy = ForwardProxy()
        try:
            run = self.run_with({"http_proxy": proxy.url}, tls=False)
            self.assertSuccess(run)
            self.assertIn(f"GET {self.nginx.http}/1.0/Manifest.hdiffpatch.json", proxy.requests)
            self.assertIn(f"GET {self.nginx.http}/1.0/data/a.bin", proxy.requests)
            tunnel = f"CONNECT 127.0.0.1:{self.nginx.tls_port}"
            run = self.run_with({"https_proxy": proxy.url, "SSL_CERT_FILE": str(self.nginx.ca)})
            self.assertSuccess(run)
            self.assertIn(tunnel, proxy.requests)
            self.assertEqual(one(run, "done")["bytesDownloaded"], 50_000)
            # NO_PROXY sends the job around the proxy.
            seen = len(proxy.requests)
            run = self.run_with({"https_proxy": proxy.url, "NO_PROXY": "127.0.0.1", "SSL_CERT_FILE": str(self.nginx.ca)})
            self.assertSuccess(run)
            self.assertEqual(len(proxy.requests), seen)
        finally:
            proxy.stop()


if __name__ == "__main__":
    e2e_test.main()
