"""A walkthrough on a small sample game served from 127.0.0.1: install 1.0, update to 1.1 with a
patch, verify, damage a file and repair it.

Usage: demo.py --fileherd PATH --patch-tool PATH --sample DIR
"""

import argparse
import json
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from gamegen import Version, content  # noqa: E402
from server import Nginx  # noqa: E402


def publish(site: Path):
    old = {"a": content("intro-1.0", 40_000), "b": content("level-1.0", 250_000), "c": content("pak-1.0", 20_000)}
    v1 = Version(site, "1.0")
    v1.add_plain("/data/intro.bin", old["a"])
    v1.add_archive("/data/level1.bin.zip", {"level1.bin": old["b"]}, "/data/level1.bin", tool="7z-Deflate64")
    v1.add_plain("/PackFiles/base.pak", old["c"])
    v1.write()
    new = dict(old, b=old["b"][:100_000] + b"new level data" + old["b"][100_000:])
    v2 = Version(site, "1.1")
    v2.add_plain("/data/intro.bin", new["a"])
    v2.add_archive("/data/level1.bin.zip", {"level1.bin": new["b"]}, "/data/level1.bin", tool="7z-Deflate64")
    v2.add_plain("/PackFiles/base.pak", new["c"])
    v2.add_patch("1.0", "/patches/1.0/level1.bin.diff.zip", old["b"], new["b"], "/data/level1.bin", as_archive=True)
    v2.write()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fileherd", required=True)
    parser.add_argument("--patch-tool", required=True)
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
    publish(site)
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
