#!/usr/bin/env python3
"""A fleet of fileherd clients against one nginx origin through a scripted outage.

Usage: fleet.py --fileherd PATH [--clients N] [--outage S] [--retry-window SECONDS] [--json]
                [--files N] [--file-kib N] [--speed RATE] [--outage-after S] [--work DIR]

Starts N real fileherd processes at once (default 50), each installing the same version into a
game directory of its own, each through an endpoint address of its own (nginx listens on
127.0.0.2, 127.0.0.3, ... at one port, so the access log's $server_addr says which client a
request came from, and the clients' connections do not share one address's ports). Each client's
downloads are capped with --maxDownloadSpeed so that the install lasts long enough to meet the
outage: OUTAGE_AFTER seconds after the start the origin answers every request 503 for S seconds
(a flag file that nginx tests), then refuses connections for S seconds (nginx stopped), then
serves again. With --retry-window the clients get `--retryWindow SECONDS`; without it they keep
the escalating schedule of five retries after 1..5 s.

Prints: the clients' exit statuses; completion time percentiles of those that succeeded;
connections per client (distinct nginx $connection numbers per client address, counted apart for
each nginx run; also until the refusal alone, which the 503s must not raise); the bytes the origin sent with 200 and 206 answers against the ideal (one
manifest and every file once per client); the peak retries per 100 ms at the origin (requests
for what the same client asked for before) during the 503 phase and after recovery, also as a
share of the fleet's lanes (10 transfers per client), and the peak of all requests beside them. All
traffic stays on loopback; every wait has a bound.
"""

import argparse
import collections
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import time
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
from server import Nginx  # noqa: E402

VARIANT = "client"
LANES = 10  # transfers a client runs at once at most
LOG = "$msec $server_addr $connection $status $body_bytes_sent $request_uri"


def make_site(site: Path, version: str, files: int, kib: int) -> int:
    """A version of `files` plain files of random bytes; returns the bytes one install fetches."""
    folder = site / version
    folder.mkdir(parents=True, exist_ok=True)
    rng = random.Random(7)
    records = []
    total = 0
    for i in range(files):
        # Sizes from half to one and a half times the mean: files of one size would end in step
        # in every lane of every client, and the fleet's new requests would come in waves.
        data = rng.randbytes(int(kib * 1024 * (0.5 + rng.random())))
        path = f"/PackFiles/f{i:03}.bin"
        (folder / path.lstrip("/")).parent.mkdir(parents=True, exist_ok=True)
        (folder / path.lstrip("/")).write_bytes(data)
        records.append({"action": "install", "path": path, "destination": path, "uncompress": False,
                        "uncompressed_crc32": zlib.crc32(data) & 0xFFFFFFFF,
                        "uncompressed_size": len(data), "os": None, "compressed_crc32": None,
                        "compressed_size": None, "target": None})
        total += len(data)
    document = json.dumps({"version": version, "platform": "OSX", "files": records, "patches": []},
                          indent=2).encode()
    (folder / "Manifest.hdiffpatch.json").write_bytes(document)
    return total + len(document)


def address(i: int) -> str:
    n = i + 2  # 127.0.0.2 upwards
    return f"127.0.{n // 250}.{n % 250 + 2}" if n >= 250 else f"127.0.0.{n}"


def percentile(values, p):
    if not values:
        return None
    ordered = sorted(values)
    k = min(len(ordered) - 1, max(0, round(p / 100 * (len(ordered) - 1))))
    return ordered[k]


def read_log(path: Path, generation: int):
    out = []
    if not path.exists():
        return out
    for line in path.read_text().splitlines():
        parts = line.split()
        if len(parts) < 6:
            continue
        out.append({"at": float(parts[0]), "client": parts[1], "connection": (generation, int(parts[2])),
                    "status": int(parts[3]), "bytes": int(parts[4]), "uri": parts[5]})
    return out


def peak_per_100ms(requests, start, end):
    slots = collections.Counter(int(r["at"] * 10) for r in requests if start <= r["at"] < end)
    return max(slots.values()) if slots else 0


def retries_of(requests):
    """The requests that ask again for what the same client asked for before (in log order)."""
    seen, out = set(), []
    for r in sorted(requests, key=lambda r: r["at"]):
        key = (r["client"], r["uri"])
        if key in seen:
            out.append(r)
        seen.add(key)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--fileherd", required=True)
    parser.add_argument("--patch-tool", default=str(Path(__file__).resolve().parent.parent / "tests/tools/bspatch-tool"))
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--outage", type=float, default=20, help="seconds of 503, then as many of refusal")
    parser.add_argument("--outage-after", type=float, default=5, help="seconds from the start to the outage")
    parser.add_argument("--retry-window", type=int, default=None)
    parser.add_argument("--files", type=int, default=100)
    parser.add_argument("--file-kib", type=int, default=200)
    parser.add_argument("--speed", default="1M", help="each client's --maxDownloadSpeed")
    parser.add_argument("--work", default=None)
    parser.add_argument("--json", action="store_true", help="print the summary as one JSON object")
    opts = parser.parse_args()
    if not 1 <= opts.clients <= 1000:
        parser.error("--clients: 1 to 1000")

    work = Path(opts.work or Path(__file__).resolve().parents[2] / "build" / "bench-fleet")
    shutil.rmtree(work, ignore_errors=True)
    site, games = work / "site", work / "games"
    site.mkdir(parents=True)
    games.mkdir()
    ideal_per_client = make_site(site, "1.0", opts.files, opts.file_kib)
    flag = work / "outage"
    extra = f'if (-f {flag}) {{ return 503 "<html>busy</html>\\n"; }}'
    addresses = [address(i) for i in range(opts.clients)]
    nginx = Nginx(site, work / "nginx", log_format=LOG, server_extra=extra, addresses=addresses)
    nginx.start()
    logs = []  # (path, generation) of each nginx run's access log

    procs = []
    started = time.monotonic()
    wall_start = time.time()
    for i, a in enumerate(addresses):
        args = [opts.fileherd, "--gameFilesEndpoint", f"http://{a}:{nginx.port}", "--gameVersion", "1.0",
                "--gameDirectory", str(games / f"c{i:03}"), "--gameClientVariant", VARIANT,
                "--patchBinPath", opts.patch_tool, "--maxDownloadSpeed", opts.speed, "--logLevel", "error"]
        if opts.retry_window:
            args += ["--retryWindow", str(opts.retry_window)]
        (games / f"c{i:03}").mkdir()
        err = open(work / f"c{i:03}.err", "wb")
        procs.append((subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err), err))

    ended = {}

    def reap():
        for i, (p, _) in enumerate(procs):
            if i not in ended and p.poll() is not None:
                ended[i] = (p.returncode, time.monotonic() - started)

    def sleep_until(t):
        while time.monotonic() < t:
            reap()
            time.sleep(0.05)

    sleep_until(started + opts.outage_after)
    outage_503 = time.time()
    flag.touch()
    sleep_until(time.monotonic() + opts.outage)
    refusal = time.time()
    nginx.stop()
    flag.unlink()
    first_log = work / "nginx" / "access.log"
    first_log.rename(work / "access.0.log")
    logs.append((work / "access.0.log", 0))
    sleep_until(time.monotonic() + opts.outage)
    recovery = time.time()
    nginx.start()
    bound = time.monotonic() + max(600, (opts.retry_window or 0) + 300)
    while len(ended) < len(procs) and time.monotonic() < bound:
        reap()
        time.sleep(0.1)
    for i, (p, err) in enumerate(procs):
        if i not in ended:
            p.kill()
            p.wait()
            ended[i] = ("killed", time.monotonic() - started)
        err.close()
    nginx.stop()
    logs.append((work / "nginx" / "access.log", 1))

    requests = [r for path, gen in logs for r in read_log(path, gen)]
    connections = collections.defaultdict(set)
    for r in requests:
        connections[r["client"]].add(r["connection"])
    per_client = [len(connections.get(a, ())) for a in addresses]
    # Before the refusal: the 503 phase and what led up to it, on one nginx run.
    first_run = [len({c for c in connections.get(a, ()) if c[0] == 0}) for a in addresses]
    origin = sum(r["bytes"] for r in requests if r["status"] in (200, 206))
    ideal = ideal_per_client * opts.clients
    statuses = collections.Counter(str(code) for code, _ in ended.values())
    done = [t for code, t in ended.values() if code == 0]
    lanes = opts.clients * min(LANES, opts.files)
    retries = retries_of(requests)
    peak_outage = peak_per_100ms(retries, outage_503, refusal)
    peak_recovery = peak_per_100ms(retries, recovery, float("inf"))
    all_outage = peak_per_100ms(requests, outage_503, refusal)
    all_recovery = peak_per_100ms(requests, recovery, float("inf"))
    summary = {
        "clients": opts.clients,
        "retryWindow": opts.retry_window,
        "outageSeconds": opts.outage,
        "fileherd": opts.fileherd,
        "exitStatuses": dict(sorted(statuses.items())),
        "completionSeconds": {f"p{p}": (round(percentile(done, p), 1) if done else None) for p in (50, 90, 99, 100)},
        "connectionsPerClient": {"min": min(per_client), "median": statistics.median(per_client),
                                 "max": max(per_client)},
        "connectionsPerClientUntilRefusal": {"min": min(first_run), "median": statistics.median(first_run),
                                             "max": max(first_run)},
        "originBytes": origin,
        "idealBytes": ideal,
        "originOverIdeal": round(origin / ideal, 4) if ideal else None,
        "requests": len(requests),
        "answers503": sum(1 for r in requests if r["status"] == 503),
        "retries": len(retries),
        "peakRetriesPer100msDuring503": peak_outage,
        "peakRetriesPer100msAfterRecovery": peak_recovery,
        "peakRequestsPer100msDuring503": all_outage,
        "peakRequestsPer100msAfterRecovery": all_recovery,
        "lanes": lanes,
        "peakDuring503OfLanes": round(peak_outage / lanes, 3),
        "peakAfterRecoveryOfLanes": round(peak_recovery / lanes, 3),
        "startedAt": wall_start,
    }
    if opts.json:
        print(json.dumps(summary))
    else:
        window = f"--retryWindow {opts.retry_window}" if opts.retry_window else "default schedule"
        print(f"fleet: {opts.clients} clients, {window}, {opts.files} x {opts.file_kib} KiB at {opts.speed}/s each, "
              f"outage {opts.outage:g} s of 503 then {opts.outage:g} s refused, from {opts.outage_after:g} s")
        print(f"  exit statuses:          {summary['exitStatuses']}")
        c = summary["completionSeconds"]
        print(f"  completion (exit 0):    p50 {c['p50']} s, p90 {c['p90']} s, p99 {c['p99']} s, max {c['p100']} s")
        k = summary["connectionsPerClient"]
        print(f"  connections per client: min {k['min']}, median {k['median']}, max {k['max']}")
        k = summary["connectionsPerClientUntilRefusal"]
        print(f"    until the refusal:    min {k['min']}, median {k['median']}, max {k['max']} "
              f"(start and the 503s, one nginx run)")
        print(f"  origin bytes:           {origin} = {summary['originOverIdeal']} x ideal ({ideal})")
        print(f"  requests:               {len(requests)}, of them 503: {summary['answers503']}, "
              f"retries (a client asking again): {len(retries)}")
        print(f"  peak retries / 100 ms:  {peak_outage} during the 503s ({summary['peakDuring503OfLanes']:.1%} of {lanes} lanes), "
              f"{peak_recovery} after recovery ({summary['peakAfterRecoveryOfLanes']:.1%})")
        print(f"  peak requests / 100 ms: {all_outage} during the 503s, {all_recovery} after recovery")
    shutil.rmtree(games, ignore_errors=True)


if __name__ == "__main__":
    main()
