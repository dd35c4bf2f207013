"""A fleet behind a CDN, one client at a time: the origin answers 503 for longer than the
escalating schedule lasts, and a job with --retryWindow rides it out on its few connections,
naming itself in every request.

Usage: outage_test.py --fileherd PATH --patch-tool PATH [unittest arguments]
"""

import json
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import e2e_test  # noqa: E402
from e2e_test import Case, base_version  # noqa: E402
from interrupt_test import Job, wait_for  # noqa: E402
from server import Nginx  # noqa: E402

JSON = ["--logFormat", "json"]
LOG = "$msec $connection $status $request_uri \"$http_user_agent\""


class OutageTest(Case):
    def setUp(self):
        super().setUp()
        self.nginx.stop()
        # While a flag file exists every file (not the manifests) is answered 503, with a
        # Retry-After of one second under the second flag.
        self.busy = self.tmp / "busy"
        self.busy_asking = self.tmp / "busy-asking"
        extra = (f'location ~ "Manifest" {{ }} '
                 f'location / {{ '
                 f'if (-f {self.busy_asking}) {{ add_header Retry-After 1 always; return 503 "busy\\n"; }} '
                 f'if (-f {self.busy}) {{ return 503 "busy\\n"; }} }}')
        self.nginx = Nginx(self.site, self.tmp / "nginx-outage", log_format=LOG, server_extra=extra)
        self.nginx.start()

    def log(self):
        out = []
        for line in self.nginx.requests():
            head, agent = line.split(' "', 1)
            msec, connection, status, uri = head.split()
            out.append({"at": float(msec), "connection": int(connection), "status": int(status),
                        "uri": uri, "agent": agent.rstrip('"')})
        return out

    def test_an_outage_longer_than_the_schedule_is_ridden_out_within_the_window(self):
        v, files = base_version(self.site)
        v.write()
        self.busy.touch()
        job = Job(self, "1.0", extra=JSON + ["--retryWindow", "60"])
        # 18 s of 503s in all, past the 15 s the escalating schedule waits: first without a
        # Retry-After (the jittered backoff), then asking for a second.
        wait_for(lambda: any(r["status"] == 503 for r in self.log()), 10)
        started = time.monotonic()
        time.sleep(9)
        self.busy_asking.touch()
        self.busy.unlink()
        time.sleep(9)
        self.busy_asking.unlink()
        outage = time.monotonic() - started
        run = job.wait(timeout=120)
        self.assertSuccess(run)
        self.assertEqual(self.installed("data/sound.bin"), files["sound"])
        self.assertGreater(outage, 15)

        retries = [r for r in run.records if r["event"] == "retry"]
        self.assertTrue(retries)
        self.assertTrue(all(r["subject"] == "file" for r in retries), retries[:3])
        reasons = {r["waitReason"] for r in retries}
        self.assertEqual(reasons, {"backoff", "retryAfter"})
        for r in retries:
            if r["waitReason"] == "retryAfter":
                self.assertGreaterEqual(r["waitSeconds"], 1, r)
                self.assertLessEqual(r["waitSeconds"], 2, r)
                self.assertEqual(r["error"]["retryAfterSeconds"], 1, r)
            else:
                self.assertLessEqual(r["waitSeconds"], min(30, 2 ** r["attempt"]), r)
        # More retries of one file than the schedule's five; waits that are not the schedule's.
        self.assertGreater(max(r["attempt"] for r in retries), 5)
        backoffs = [r["waitSeconds"] for r in retries if r["waitReason"] == "backoff"]
        self.assertGreater(len(set(backoffs)), len(backoffs) // 2, backoffs)
        # The Debug line names each real wait.
        lines = [r["message"] for r in run.records if r["event"] == "log" and "Retrying in" in r["message"]]
        self.assertEqual(len(lines), len(retries))

        log = self.log()
        self.assertGreater(sum(1 for r in log if r["status"] == 503), 20)
        # Every request names the program and its version.
        self.assertEqual({r["agent"] for r in log}, {"fileherd/" + e2e_version()})
        # Each 503 page is read to its end: the job keeps the connections its lanes opened (at
        # most ten transfers at once, the manifest fetch before them).
        connections = {r["connection"] for r in log}
        self.assertLessEqual(len(connections), 12, f"{len(connections)} connections for {len(log)} requests")

    def test_without_a_window_the_schedule_still_ends_the_job_after_five_retries(self):
        v, _ = base_version(self.site)
        v.write()
        self.busy.touch()
        run = self.fileherd("1.0", extra=JSON)
        self.assertEqual(run.status, 50, run.err)
        retries = [r for r in run.records if r["event"] == "retry"]
        self.assertTrue(retries)
        self.assertTrue(all("waitReason" not in r for r in retries), retries[:3])
        self.assertEqual(sorted({r["waitSeconds"] for r in retries}), [1, 2, 3, 4, 5])
        failed = [r for r in run.records if r["event"] == "file" and r["outcome"] == "failed"]
        self.assertTrue(failed)
        self.assertEqual({r["agent"] for r in self.log()}, {"fileherd/" + e2e_version()})


def e2e_version():
    """The project's version, as `fileherd --version` names it."""
    import subprocess
    text = subprocess.run([e2e_test.FILEHERD, "--version"], capture_output=True, text=True).stderr
    for word in text.replace("\n", " ").split():
        if word[:1].isdigit():
            return word.rstrip(".,")
    raise AssertionError(f"no version in {text!r}")


if __name__ == "__main__":
    e2e_test.main()
