"""Resuming a large download: fileherd is killed (SIGKILL) once half of a file is in, then run
again; the second run should fetch only the missing half. nginx on loopback serves the file and
its access log tells how many body bytes each request took.

Usage: resume_bench.py --fileherd PATH [--size-mib 1024] [--rate 200M]
Prints the share of the file the second run transferred and fails when it is above 55%.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

E2E = Path(__file__).resolve().parent.parent / "e2e"
sys.path.insert(0, str(E2E))
from e2e_test import partial_of  # noqa: E402
from gamegen import Version  # noqa: E402
from server import Nginx, transfers  # noqa: E402

VARIANT = "client"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fileherd", required=True)
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--rate", default="200M", help="--maxDownloadSpeed of the first run")
    args = parser.parse_args()
    size = args.size_mib * 1024 * 1024

    tmp = Path(tempfile.mkdtemp(prefix="fileherd-resume-bench-"))
    nginx = None
    try:
        site, games = tmp / "site", tmp / "games"
        site.mkdir()
        games.mkdir()
        v = Version(site, "1.0")
        # Incompressible, so neither side can shortcut it; written in pieces to bound memory.
        data = bytearray()
        for _ in range(args.size_mib):
            data += os.urandom(1024 * 1024)
        v.add_plain("/data/big.bin", data)  # a bytearray serves as it is: no second copy
        del data
        v.write()
        nginx = Nginx(site, tmp / "nginx")
        nginx.start()

        command = [args.fileherd, "--gameFilesEndpoint", nginx.http, "--gameVersion", "1.0",
                   "--gameDirectory", str(games), "--gameClientVariant", VARIANT,
                   "--patchBinPath", "/bin/false", "--logLevel", "error"]
        part = partial_of(games, games / VARIANT / "temp" / "data" / "big.bin")
        first = subprocess.Popen(command + ["--maxDownloadSpeed", args.rate], stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 600
        while time.monotonic() < deadline and (not part.exists() or part.stat().st_size < size // 2):
            time.sleep(0.01)
        first.send_signal(signal.SIGKILL)
        first.wait()
        kept = part.stat().st_size if part.exists() else 0

        started = time.monotonic()
        second = subprocess.run(command, stdin=subprocess.DEVNULL)
        elapsed = time.monotonic() - started
        if second.returncode != 0:
            print(f"second run failed with {second.returncode}", file=sys.stderr)
            return 1
        if (games / VARIANT / "data" / "big.bin").read_bytes() != (site / "1.0" / "data" / "big.bin").read_bytes():
            print("installed file differs", file=sys.stderr)
            return 1
        status, transferred = transfers(nginx, "/1.0/data/big.bin")[-1]
        share = transferred / size
        print(f"{args.size_mib} MiB, killed with {kept / size:.1%} kept: the second run took {status} "
              f"with {transferred} bytes ({share:.1%} of the file) in {elapsed:.2f}s")
        return 0 if share <= 0.55 else 1
    finally:
        if nginx:
            nginx.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
