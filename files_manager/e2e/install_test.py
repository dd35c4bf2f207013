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

sys.path.insert(0, str(Path(__file__).resolve().parent))
from runner import run_cases  # noqa: E402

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


def publish_exit_statuses(source):
    """Every exit status fileherd-publish can end with, from its codes: Interrupted ends a run with
    128 + the signal's number."""
    text = (source / "files_manager" / "publish" / "failure.hpp").read_text()
    enum = text[text.index("enum class Code"):]
    enum = enum[:enum.index("};")]
    statuses = {"0"}
    for name, value in re.findall(r"(\w+) = (\d+),", enum):
        statuses.add("128+n" if name == "Interrupted" else value)
    return statuses


def options_of(program):
    """The options a program's --help names (its help text is the cause of its report on stderr)."""
    run = subprocess.run([str(program), "--help"], capture_output=True, text=True)
    return set(re.findall(r"(--[A-Za-z]+)", run.stderr))


def shown_page(page):
    """The manual page as man renders it, without overstrikes."""
    shown = subprocess.run(["man", "-l", str(page)], capture_output=True, text=True,
                           env=dict(os.environ, MANWIDTH="100", MAN_KEEP_FORMATTING="0")).stdout
    return re.sub(r".\x08", "", shown)


def statuses_listed(shown):
    """The exit statuses the EXIT STATUS section of a rendered page lists."""
    statuses = shown[shown.index("\nEXIT STATUS"):shown.index("\nENVIRONMENT")]
    listed = set(re.findall(r"^       (\d+(?:\+n)?(?:, \d+)*)", statuses, re.M))
    return {s for group in listed for s in group.split(", ")}


def readme_statuses(readme, start):
    """The statuses of the first exit-status table after the heading `start` of README."""
    table = readme[readme.index(start):]
    table = table[table.index("| status"):]
    table = table[:table.index("\n\n")]
    return {s.replace(" ", "") for row in re.findall(r"^\| ([^|]+) \|", table, re.M)[2:]
            for s in row.split(",")}


def complete(script, function, program, *words):
    """What a bash completion function offers for the words typed after the program's name."""
    line = " ".join(f"'{w}'" for w in words)
    run = subprocess.run(["bash", "-c", f'source "$0"; COMP_WORDS={program}; COMP_WORDS+=({line}); '
                                        f'COMP_CWORD={len(words)}; {function}; '
                                        'printf "%s\\n" "${COMPREPLY[@]}"', str(script)],
                         capture_output=True, text=True, check=True)
    return set(filter(None, run.stdout.splitlines()))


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
                    "share/zsh/site-functions/_fileherd", "share/man/man1/fileherd-publish.1",
                    "share/bash-completion/completions/fileherd-publish",
                    "share/zsh/site-functions/_fileherd-publish", "share/doc/fileherd/LICENSE",
                    "share/doc/fileherd/CHANGELOG.md", "share/doc/fileherd/events.schema.json",
                    "share/doc/fileherd/publish-events.schema.json"]
        if ARGS.glpeek:
            expected += [f"lib/node_modules/glpeek/{f}" for f in ("index.js", "package.json", "glpeek.node", "LICENSE")]
        for relative in expected:
            self.assertTrue((p / relative).is_file(), relative)
        self.assertTrue(os.access(p / "bin" / "fileherd", os.X_OK))
        self.assertTrue(os.access(p / "bin" / "fileherd-publish", os.X_OK))
        # No bare module that nothing can require.
        self.assertFalse((p / "lib" / "glpeek.node").exists())
        if ARGS.glpeek:
            # One module, the one this tree built, and nothing for building it.
            package = p / "lib" / "node_modules" / "glpeek"
            self.assertEqual([str(m.relative_to(package)) for m in package.rglob("*.node")], ["glpeek.node"])
            for built_from in ("src", "CMakeLists.txt", "build.js", "prebuilds"):
                self.assertFalse((package / built_from).exists(), built_from)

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


class PublisherInstallTest(unittest.TestCase):
    """The publisher's manual page and completions, installed beside fileherd's."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = Path(tempfile.mkdtemp(prefix="fileherd-publish-install-"))
        subprocess.run(["cmake", "--install", ARGS.build_dir, "--prefix", str(cls.prefix)], check=True,
                       stdout=subprocess.DEVNULL)
        cls.options = options_of(cls.prefix / "bin" / "fileherd-publish")
        cls.statuses = publish_exit_statuses(Path(ARGS.source_dir))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def test_options_and_statuses_are_read_from_the_program_and_its_source(self):
        self.assertGreaterEqual(len(self.options), 17)
        for option in ("--buildDirectory", "--check", "--signingKeyPassword", "--trustedPublicKey"):
            self.assertIn(option, self.options)
        self.assertGreaterEqual(len(self.statuses), 11)
        self.assertTrue({"0", "10", "51", "128+n"} <= self.statuses)

    def test_manual_page_renders_and_names_every_option_and_status(self):
        page = self.prefix / "share/man/man1/fileherd-publish.1"
        lint = subprocess.run(["groff", "-man", "-ww", "-z", str(page)], capture_output=True, text=True)
        self.assertEqual(lint.stderr, "")
        shown = shown_page(page)
        headings = re.findall(r"^([A-Z][A-Z ]+)$", shown, re.M)
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT",
                        "FILES", "EXAMPLES", "SEE ALSO"):
            self.assertIn(section, headings)
        options = shown[shown.index("\nOPTIONS"):shown.index("\nEXIT STATUS")]
        for option in self.options:
            self.assertRegex(options, rf"\n       {option}\b", option)
        self.assertEqual(statuses_listed(shown), self.statuses)
        files = shown[shown.index("\nFILES"):shown.index("\nEXAMPLES")]
        self.assertIn("SITE/.V.staging.<pid>", files)
        see_also = shown[shown.index("\nSEE ALSO"):]
        for page_name in ("fileherd(1)", "minisign(1)"):
            self.assertIn(page_name, see_also)

    def test_readme_lists_every_exit_status(self):
        readme = (Path(ARGS.source_dir) / "README.md").read_text()
        self.assertEqual(readme_statuses(readme, "## Publishing a release"), self.statuses)

    def test_bash_completion_offers_every_option_and_the_values_of_the_fixed_ones(self):
        script = self.prefix / "share/bash-completion/completions/fileherd-publish"
        def offered(*words):
            return complete(script, "_fileherd_publish", "fileherd-publish", *words)
        self.assertEqual(offered("--"), self.options)
        self.assertEqual(offered("--signing"), {"--signingKey", "--signingKeyPassword"})
        self.assertEqual(offered("--logLevel", ""), {"trace", "debug", "info", "warn", "error"})
        self.assertEqual(offered("--logFormat", "j"), {"json"})
        self.assertEqual(offered("--previousVersion", ""), set())
        # The completion is registered for the installed program's name.
        run = subprocess.run(["bash", "-c", 'source "$0"; complete -p fileherd-publish', str(script)],
                             capture_output=True, text=True)
        self.assertEqual((run.returncode, run.stdout.strip()),
                         (0, "complete -F _fileherd_publish fileherd-publish"))

    def test_zsh_completion_names_every_option(self):
        path = self.prefix / "share/zsh/site-functions/_fileherd-publish"
        script = path.read_text()
        self.assertTrue(script.startswith("#compdef fileherd-publish\n"))
        self.assertEqual(set(re.findall(r"'(?:\([^)]*\))?\*?(--[A-Za-z]+)\[", script)), self.options)
        if shutil.which("zsh"):
            subprocess.run(["zsh", "-n", str(path)], check=True)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--glpeek", action="store_true")
    ARGS, rest = parser.parse_known_args()
    run_cases(rest)


if __name__ == "__main__":
    main()
