"""A walkthrough on a small sample game served from 127.0.0.1: install 1.0, update to 1.1 with a
patch, verify, damage a file and repair it.

Usage: demo.py --fileherd PATH --patch-tool PATH --publisher PATH --sample DIR
"""

import argparse
import hashlib
import json
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from server import Nginx  # noqa: E402


def noise(seed: str, size: int) -> bytes:
    """Bytes that do not compress, as packed game data does not."""
    out, block = bytearray(), seed.encode()
    while len(out) < size:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:size])


def level(version_text: bytes) -> bytes:
    """Level data that compresses well, as real level files do."""
    rows = b"".join(b"row %05d: tiles 0 0 1 1 2 2 3 3\n" % i for i in range(7_000))
    return rows[:100_000] + version_text + rows[100_000:]


def publish(site: Path, builds: Path, publisher: str):
    """Two build folders, published with fileherd-publish: 1.1 with patches from 1.0."""
    old = {"data/intro.bin": noise("intro-1.0", 40_000), "data/level1.bin": level(b""),
           "PackFiles/base.pak": noise("pak-1.0", 20_000)}
    new = dict(old, **{"data/level1.bin": level(b"new level data")})
    for version, files, previous in (("1.0", old, []), ("1.1", new, ["--previousVersion", "1.0"])):
        build = builds / version
        for relative, data in files.items():
            (build / relative).parent.mkdir(parents=True, exist_ok=True)
            (build / relative).write_bytes(data)
        cmd = [publisher, "--buildDirectory", str(build), "--gameVersion", version,
               "--outputDirectory", str(site), "--diffBinPath", shutil.which("bsdiff"),
               "--logLevel", "warn", *previous]
        print("$ " + shlex.join(cmd))
        subprocess.run(cmd, check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fileherd", required=True)
    parser.add_argument("--patch-tool", required=True)
    parser.add_argument("--publisher", required=True)
    parser.add_argument("--sample", required=True)
    args = parser.parse_args()
    args.fileherd = str(Path(args.fileherd).resolve())
    args.patch_tool = str(Path(args.patch_tool).resolve())
    sample = Path(args.sample).resolve()
    if sample.exists():
        shutil.rmtree(sample)
    site, games = sample / "site", sample / "games"
    site.mkdir(parents=True)
    games.mkdir()
    publish(site, sample / "builds", str(Path(args.publisher).resolve()))
    nginx = Nginx(site, sample / "nginx")
    nginx.start()
    print(f"Serving the sample game from {nginx.http} (folder {site})\n")
    ok = True
    try:
        def step(title, version, *extra):
            nonlocal ok
            print(f"== {title}")
            cmd = [args.fileherd, "--gameFilesEndpoint", nginx.http, "--gameVersion", version,
                   "--gameDirectory", str(games), "--gameClientVariant", "demo", "--patchBinPath", args.patch_tool,
                   *extra]
            # The command as a shell would take it, so it can be tried by hand.
            print("$ " + shlex.join(cmd))
            before = len(nginx.requests())
            run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            sys.stdout.write(run.stdout)
            sys.stdout.write(run.stderr)
            fetched = [r.split('"')[1].split()[1] for r in nginx.requests()[before:] if '"GET ' in r]
            files = [f for f in fetched if not f.endswith(".json")]
            manifest = games / "manifest.json"
            recorded = json.loads(manifest.read_text())["demo"]["version"] if manifest.exists() else "none"
            print(f"-> {title}: exit status {run.returncode}; downloaded {len(files)} file(s)"
                  f"{': ' + ', '.join(files) if files else ''}; installed version {recorded}\n")
            return run.returncode

        ok &= step("Install 1.0", "1.0") == 0
        ok &= step("Update to 1.1 (level1.bin arrives as a patch)", "1.1") == 0
        ok &= step("Verify 1.1", "1.1", "--verify") == 0
        damaged = games / "demo" / "data" / "intro.bin"
        damaged.write_bytes(b"damaged")
        print(f"(damaged {damaged})\n")
        ok &= step("Verify after the damage (70 expected)", "1.1", "--verify") == 70
        ok &= step("Repair 1.1", "1.1") == 0
    finally:
        nginx.stop()
    print(f"Sample left in {sample} (site/ is the endpoint, games/ the game directory).")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
