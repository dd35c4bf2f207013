"""The packages a distribution takes, built by CPack from the build tree: the .deb unpacked into a
scratch root with `dpkg -x`, its programs and manual page run from there, and the tarball holding
the same tree.

Usage: package_test.py --build-dir DIR --version X.Y [--glpeek] [unittest arguments]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from runner import run_cases  # noqa: E402

ARGS = None


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = Path(tempfile.mkdtemp(prefix="fileherd-package-"))
        # The build tree's own configuration; the packages and CPack's staging go to the scratch
        # folder, so nothing is left in the tree.
        subprocess.run(["cpack", "--config", str(Path(ARGS.build_dir) / "CPackConfig.cmake"),
                        "-B", str(cls.scratch)], check=True, stdout=subprocess.DEVNULL)
        [cls.deb] = cls.scratch.glob("*.deb")
        [cls.tarball] = cls.scratch.glob("*.tar.gz")
        cls.root = cls.scratch / "root"
        subprocess.run(["dpkg", "-x", str(cls.deb), str(cls.root)], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def field(self, name):
        run = subprocess.run(["dpkg-deb", "-f", str(self.deb), name], capture_output=True, text=True, check=True)
        return run.stdout.strip()

    def test_the_control_fields_name_the_package_its_version_and_what_it_needs(self):
        self.assertEqual(self.field("Package"), "fileherd")
        self.assertEqual(self.field("Version"), ARGS.version)
        self.assertEqual(self.field("Architecture"),
                         subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip())
        # The libraries the programs link, as dpkg-shlibdeps finds them.
        depends = self.field("Depends")
        for library in ("libcurl4", "libc6"):
            self.assertIn(library, depends)

    def test_the_program_runs_from_the_unpacked_root(self):
        run = subprocess.run([str(self.root / "usr/bin/fileherd"), "--version"], capture_output=True, text=True)
        self.assertEqual((run.returncode, run.stdout), (10, ""))
        self.assertRegex(run.stderr, rf"\n    fileherd {re.escape(ARGS.version)}( \([0-9a-f]{{7,}}(-dirty)?\))?\n$")
        run = subprocess.run([str(self.root / "usr/bin/fileherd-publish"), "--version"], capture_output=True, text=True)
        self.assertEqual(run.returncode, 10, run.stderr)

    def test_the_manual_pages_render_from_the_unpacked_root(self):
        for page in ("fileherd.1", "fileherd-publish.1"):
            path = self.root / "usr/share/man/man1" / page
            run = subprocess.run(["man", "-l", str(path)], capture_output=True, text=True,
                                 env=dict(os.environ, MANWIDTH="100", MAN_KEEP_FORMATTING="0"))
            self.assertEqual(run.returncode, 0, run.stderr)
            shown = re.sub(r".\x08", "", run.stdout)
            self.assertIn("\nNAME\n", "\n" + shown)
            self.assertIn("\nEXIT STATUS\n", shown)

    def test_the_layout_below_usr(self):
        expected = {"usr/bin/fileherd", "usr/bin/fileherd-publish", "usr/share/man/man1/fileherd.1",
                    "usr/share/man/man1/fileherd-publish.1", "usr/share/bash-completion/completions/fileherd",
                    "usr/share/bash-completion/completions/fileherd-publish",
                    "usr/share/zsh/site-functions/_fileherd", "usr/share/zsh/site-functions/_fileherd-publish",
                    "usr/share/doc/fileherd/LICENSE", "usr/share/doc/fileherd/CHANGELOG.md",
                    "usr/share/doc/fileherd/events.schema.json",
                    "usr/share/doc/fileherd/publish-events.schema.json"}
        if ARGS.glpeek:
            expected |= {f"usr/lib/node_modules/glpeek/{f}" for f in
                         ("glpeek.node", "index.js", "index.mjs", "index.d.ts", "index.d.mts", "locate.js",
                          "package.json", "README.md", "LICENSE")}
        files = {str(p.relative_to(self.root)) for p in self.root.rglob("*") if not p.is_dir()}
        self.assertEqual(files - expected, set(), "files the layout does not name")
        self.assertEqual(expected - files, set(), "files missing")

    def test_the_tarball_holds_the_same_tree(self):
        with tarfile.open(self.tarball) as tar:
            members = {m.name.removeprefix("./"): m for m in tar.getmembers() if not m.isdir()}
        files = {str(p.relative_to(self.root)): p for p in self.root.rglob("*") if not p.is_dir()}
        self.assertEqual(set(members), set(files))
        for name, member in members.items():
            self.assertEqual(member.size, files[name].stat().st_size, name)
            self.assertEqual(member.mode & 0o777, files[name].stat().st_mode & 0o777, name)

    def test_glpeek_is_required_from_the_unpacked_root(self):
        if not ARGS.glpeek:
            self.skipTest("glpeek is not part of this build")
        package = self.root / "usr/lib/node_modules/glpeek"
        env = {k: v for k, v in os.environ.items() if k != "GLPEEK_MODULE"}
        run = subprocess.run(["node", "-e", f"const g = require({str(package)!r}); "
                              f"process.stdout.write(typeof g.getOpenglVersion + ' ' + require({str(package / 'locate.js')!r})())"],
                             capture_output=True, text=True, env=env)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, f"function {package / 'glpeek.node'}")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--glpeek", action="store_true")
    ARGS, rest = parser.parse_known_args()
    run_cases(rest)


if __name__ == "__main__":
    main()
