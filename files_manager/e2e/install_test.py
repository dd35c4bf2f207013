"""What `cmake --install` lays down, checked as a packager and a user meet it: the program, its
manual page and completions (each naming every option the program knows and every exit status it
can end with), the licence and changelog, and glpeek as a folder Node.js can require.

Usage: install_test.py --build-dir DIR --source-dir DIR --version X.Y [--glpeek] [unittest arguments]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ARGS = None


def exit_statuses(source):
    """Every exit status fileherd can end with, from its error codes: the patch codes 61 to 65 never
    end a run, GameDirectoryBusy ends it with 60 and Interrupted with 128 + the signal's number."""
    text = (source / "files_manager" / "client" / "error.hpp").read_text()
    enum = text[text.index("enum class ErrorCode"):]
    enum = enum[:enum.index("};")]
    statuses = {"0"}
    for name, value in re.findall(r"(\w+) = (\d+),", enum):
        value = int(value)
        if 61 <= value <= 65:
            continue
        statuses.add({"GameDirectoryBusy": "60", "Interrupted": "128+n"}.get(name, str(value)))
    return statuses


class InstallTreeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = Path(tempfile.mkdtemp(prefix="fileherd-install-"))
        subprocess.run(["cmake", "--install", ARGS.build_dir, "--prefix", str(cls.prefix)], check=True,
                       stdout=subprocess.DEVNULL)
        help_run = subprocess.run([str(cls.prefix / "bin" / "fileherd"), "--help"], capture_output=True, text=True)
        cls.options = set(re.findall(r"(--[A-Za-z]+)", help_run.stderr))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def test_the_tree(self):
        p = self.prefix
        expected = ["bin/fileherd", "bin/fileherd-publish", "share/man/man1/fileherd.1", "share/bash-completion/completions/fileherd",
                    "share/zsh/site-functions/_fileherd", "share/doc/fileherd/LICENSE",
                    "share/doc/fileherd/CHANGELOG.md", "share/doc/fileherd/events.schema.json"]
        if ARGS.glpeek:
            expected += [f"lib/node_modules/glpeek/{f}" for f in ("index.js", "package.json", "glpeek.node", "LICENSE")]
        for relative in expected:
            self.assertTrue((p / relative).is_file(), relative)
        self.assertTrue(os.access(p / "bin" / "fileherd", os.X_OK))
        # No bare module that nothing can require.
        self.assertFalse((p / "lib" / "glpeek.node").exists())

    def test_version_names_the_build(self):
        run = subprocess.run([str(self.prefix / "bin" / "fileherd"), "--version"], capture_output=True, text=True)
        self.assertEqual(run.returncode, 10)
        self.assertEqual(run.stdout, "")
        self.assertRegex(run.stderr, rf"\n    Quillmere Files Manager 1\.0\n    fileherd {re.escape(ARGS.version)}"
                                     rf"( \([0-9a-f]{{7,}}(-dirty)?\))?\n$")

    def test_manual_page_renders_and_names_every_option_and_status(self):
        page = self.prefix / "share/man/man1/fileherd.1"
        lint = subprocess.run(["groff", "-man", "-ww", "-z", str(page)], capture_output=True, text=True)
        self.assertEqual(lint.stderr, "")
        shown = subprocess.run(["man", "-l", str(page)], capture_output=True, text=True,
                               env=dict(os.environ, MANWIDTH="100", MAN_KEEP_FORMATTING="0")).stdout
        shown = re.sub(r".\x08", "", shown)
        headings = re.findall(r"^([A-Z][A-Z ]+)$", shown, re.M)
        for section in ("NAME", "SYNOPSIS", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES"):
            self.assertIn(section, headings)
        self.assertGreaterEqual(len(self.options), 10)
        options = shown[shown.index("\nOPTIONS"):shown.index("\nEXIT STATUS")]
        for option in self.options:
            self.assertRegex(options, rf"\n       {option}\b", option)
        statuses = shown[shown.index("\nEXIT STATUS"):shown.index("\nENVIRONMENT")]
        listed = set(re.findall(r"^       (\d+(?:\+n)?(?:, \d+)*)", statuses, re.M))
        listed = {s for group in listed for s in group.split(", ")}
        self.assertEqual(listed, exit_statuses(Path(ARGS.source_dir)))
        environment = shown[shown.index("\nENVIRONMENT"):shown.index("\nFILES")]
        for variable in ("CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR", "https_proxy", "NO_COLOR"):
            self.assertIn(variable, environment)

    def test_readme_lists_every_exit_status(self):
        readme = (Path(ARGS.source_dir) / "README.md").read_text()
        table = readme[readme.index("## Exit status"):]
        table = table[:table.index("\n\n", table.index("| status"))]
        listed = {s.replace(" ", "") for row in re.findall(r"^\| ([^|]+) \|", table, re.M)[2:]
                  for s in row.split(",")}
        self.assertEqual(listed, exit_statuses(Path(ARGS.source_dir)))

    def complete(self, *words):
        script = self.prefix / "share/bash-completion/completions/fileherd"
        line = " ".join(f"'{w}'" for w in words)
        run = subprocess.run(["bash", "-c", f'source "$0"; COMP_WORDS=(fileherd {line}); COMP_CWORD={len(words)}; '
                                            '_fileherd; printf "%s\\n" "${COMPREPLY[@]}"', str(script)],
                             capture_output=True, text=True, check=True)
        return set(filter(None, run.stdout.splitlines()))

    def test_bash_completion_offers_every_option_and_the_values_of_the_fixed_ones(self):
        self.assertEqual(self.complete("--"), self.options)
        self.assertEqual(self.complete("--log"), {"--logLevel", "--logFormat"})
        self.assertEqual(self.complete("--logLevel", ""), {"trace", "debug", "info", "warn", "error"})
        self.assertEqual(self.complete("--logFormat", "j"), {"json"})
        self.assertEqual(self.complete("--gameVersion", ""), set())

    def test_zsh_completion_names_every_option(self):
        script = (self.prefix / "share/zsh/site-functions/_fileherd").read_text()
        self.assertTrue(script.startswith("#compdef fileherd\n"))
        self.assertEqual(set(re.findall(r"'(?:\([^)]*\))?(--[A-Za-z]+)\[", script)), self.options)
        if shutil.which("zsh"):
            subprocess.run(["zsh", "-n", str(self.prefix / "share/zsh/site-functions/_fileherd")], check=True)

    def test_glpeek_package_folder_is_required_by_node(self):
        if not ARGS.glpeek:
            self.skipTest("glpeek is not part of this build")
        package = self.prefix / "lib" / "node_modules" / "glpeek"
        env = {k: v for k, v in os.environ.items() if k != "GLPEEK_MODULE"}
        run = subprocess.run(["node", "-e", f"const g = require({str(package)!r}); "
                              "process.stdout.write(typeof g.getOpenglVersion)"],
                             capture_output=True, text=True, env=env)
        self.assertEqual((run.returncode, run.stdout), (0, "function"), run.stderr)
        # The module it loads is the folder's own, not one of this checkout's build trees.
        where = subprocess.run(["node", "-e", f"process.stdout.write(require({str(package / 'locate.js')!r})())"],
                               capture_output=True, text=True, env=env)
        self.assertEqual(where.returncode, 0, where.stderr)
        self.assertEqual(Path(where.stdout).resolve(), (package / "glpeek.node").resolve())


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--glpeek", action="store_true")
    ARGS, rest = parser.parse_known_args()
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    result = program.result
    failed = len(result.failures) + len(result.errors)
    sys.exit(1 if failed or result.testsRun == 0 else 0)


if __name__ == "__main__":
    main()
