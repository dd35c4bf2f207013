"""The JSON schemas in docs/ as launchers and CI scripts meet them: each compiles under Ajv's
strict mode (Ajv from npm, installed into a folder of the build tree on first use) and under
python3-jsonschema, both validators take the report of every failure the schema lists, and both
take what the real fileherd-publish writes (its lines and its reports).

Usage: schema_test.py --tools DIR --publisher PATH [unittest arguments]
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from jsonschema import Draft202012Validator

sys.path.insert(0, str(Path(__file__).resolve().parent))
from publish_test import CONFIG, build_1_0, build_1_1, link, slow_diff_tool  # noqa: E402

DOCS = Path(__file__).resolve().parents[2] / "docs"
AJV = "ajv@8.17.1"
TOOLS = None
PUBLISHER = None

# Compiles each schema named on the command line with Ajv's strict mode and validates the
# records of standard input (one JSON document: {"schema file": [records]}); prints one JSON
# object: {"schema file": {"compiled": error or null, "invalid": [index, ...]}}.
AJV_SCRIPT = r"""
const Ajv2020 = require("ajv/dist/2020");
const fs = require("fs");
const records = JSON.parse(fs.readFileSync(0, "utf8"));
const out = {};
for (const file of process.argv.slice(1)) {
  const ajv = new Ajv2020({strict: true, allErrors: true});
  try {
    const validate = ajv.compile(JSON.parse(fs.readFileSync(file, "utf8")));
    const invalid = [];
    (records[file] || []).forEach((record, i) => { if (!validate(record)) invalid.push(i); });
    out[file] = {compiled: null, invalid};
  } catch (e) {
    out[file] = {compiled: e.message, invalid: []};
  }
}
console.log(JSON.stringify(out));
"""


def ajv_folder() -> Path:
    """A folder whose node_modules holds Ajv, installed there by npm when it is not yet."""
    TOOLS.mkdir(parents=True, exist_ok=True)
    if not (TOOLS / "node_modules" / "ajv" / "package.json").exists():
        subprocess.run(["npm", "install", "--prefix", str(TOOLS), "--no-audit", "--no-fund",
                        "--silent", AJV], check=True, timeout=280)
    return TOOLS


def schemas():
    return sorted(DOCS.glob("*.schema.json"))


def report_of(name: str, code: int) -> dict:
    return {"event": "error", "schemaVersion": 1, "message": "m", "code": code, "name": name,
            "causes": ["c"]}


def run_ajv(records: dict) -> dict:
    """AJV_SCRIPT's answer for every schema, `records` validated against theirs."""
    run = subprocess.run(["node", "-e", AJV_SCRIPT] + [str(s) for s in schemas()],
                         cwd=ajv_folder(), input=json.dumps(records), capture_output=True,
                         text=True, timeout=120)
    if run.returncode != 0:
        raise AssertionError(f"Ajv did not run: {run.stderr}")
    return json.loads(run.stdout)


class SchemaTest(unittest.TestCase):
    def run_ajv(self, records: dict):
        return run_ajv(records)

    def test_every_schema_compiles_under_ajv_strict_mode_and_jsonschema(self):
        self.assertIn(DOCS / "events.schema.json", schemas())
        for schema in schemas():
            Draft202012Validator.check_schema(json.loads(schema.read_text()))
        for file, result in self.run_ajv({}).items():
            self.assertIsNone(result["compiled"], file)

    def test_the_report_of_every_listed_status_validates_in_both(self):
        events = DOCS / "events.schema.json"
        schema = json.loads(events.read_text())
        names = schema["$defs"]["common"]["statusName"]["enum"]
        self.assertIn("ManifestSignature", names)
        reports = [report_of(name, 32 if name == "ManifestSignature" else 50) for name in names]
        reports.append(report_of("NoSuchStatus", 50))  # the one each must refuse
        validator = Draft202012Validator(schema)
        self.assertEqual([i for i, r in enumerate(reports) if not validator.is_valid(r)],
                         [len(reports) - 1])
        result = self.run_ajv({str(events): reports})[str(events)]
        self.assertIsNone(result["compiled"])
        self.assertEqual(result["invalid"], [len(reports) - 1])


class PublisherOutputTest(unittest.TestCase):
    """Lines and reports of real publishing runs, successful and failed, against
    docs/publish-events.schema.json."""

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="fileherd-schema-"))
        self.site = self.tmp / "site"
        self.config = self.tmp / "publish.json"
        self.config.write_text(CONFIG)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def build(self, name, maker):
        root = self.tmp / "builds" / name
        maker(root)
        return root

    def args(self, build, version, *extra, diff_tool=None):
        return [PUBLISHER, "--buildDirectory", str(build), "--gameVersion", version,
                "--outputDirectory", str(self.site), "--config", str(self.config),
                "--diffBinPath", diff_tool or shutil.which("bsdiff"), "--logFormat", "json", *extra]

    def run_publisher(self, args, status):
        run = subprocess.run(args, capture_output=True, text=True, timeout=300)
        self.assertEqual(run.returncode, status, run.stdout[-3000:] + run.stderr)
        return run

    def report_of(self, run, status, name):
        """The one report on standard error: one JSON line, the run's status and name."""
        lines = run.stderr.splitlines()
        self.assertEqual(len(lines), 1, run.stderr)
        report = json.loads(lines[0])
        self.assertEqual((report["event"], report["code"], report["name"]), ("error", status, name), report)
        return report

    def test_real_publisher_lines_and_reports_validate_in_both(self):
        b10, b11 = self.build("1.0", build_1_0), self.build("1.1", build_1_1)
        lines, reports = [], []
        lines += [json.loads(x) for x in self.run_publisher(self.args(b10, "1.0"), 0).stdout.splitlines()]
        # A diff tool that takes its time, so that the run shows its progress.
        slow = str(slow_diff_tool(self.tmp, 0.8))
        run = self.run_publisher(self.args(b11, "1.1", "--previousVersion", "1.0", diff_tool=slow), 0)
        lines += [json.loads(x) for x in run.stdout.splitlines()]
        self.assertIn("progress", {r["event"] for r in lines})
        self.assertEqual(lines[-1]["event"], "done")

        # Failed runs: their done record on standard output, their report on standard error.
        run = self.run_publisher(self.args(b11, "1.1"), 30)
        self.assertEqual(json.loads(run.stdout.splitlines()[-1])["result"], "failure")
        lines += [json.loads(x) for x in run.stdout.splitlines()]
        reports.append(self.report_of(run, 30, "VersionExists"))
        bad = self.build("bad", build_1_0)
        link(bad, "data/alias.bin", "level1.bin")
        link(bad, "data/other.bin", "intro.bin")
        run = self.run_publisher(self.args(bad, "2.0"), 20)
        lines += [json.loads(x) for x in run.stdout.splitlines()]
        report = self.report_of(run, 20, "BuildDirectory")
        self.assertEqual(len(report["causes"]), 2, report)
        reports.append(report)
        reports.append(self.report_of(self.run_publisher(self.args(b10, "3.0", "--reuse", "hardlink"), 10),
                                      10, "ParsingArguments"))
        self.config.write_text('{"bundels": []}')
        reports.append(self.report_of(self.run_publisher(self.args(b10, "3.0"), 11), 11, "ConfigFile"))
        self.config.write_text(CONFIG)
        reports.append(self.report_of(self.run_publisher(self.args(b10, "3.0", "--previousVersion", "0.9"), 21),
                                      21, "PreviousVersion"))
        level = sorted((self.site / "1.0" / "data").iterdir())[0]
        level.write_bytes(b"damaged" + level.read_bytes()[7:])
        check = [PUBLISHER, "--check", str(self.site / "1.0"), "--logFormat", "json"]
        reports.append(self.report_of(self.run_publisher(check, 50), 50, "CheckFailed"))
        reports.append(self.report_of(self.run_publisher([PUBLISHER, "--check", str(self.tmp), "--logFormat",
                                                          "json"], 51), 51, "CheckUnreadable"))
        # Stopped by SIGTERM while the diff tool works (it says so with a file, then waits).
        started = self.tmp / "diff-started"
        waiting = self.tmp / "waiting-diff"
        waiting.write_text(f'#!/bin/sh\ntouch "{started}"\nsleep 60\nexec bsdiff "$@"\n')
        waiting.chmod(0o755)
        process = subprocess.Popen(self.args(b11, "4.0", "--previousVersion", "1.0",
                                             diff_tool=str(waiting)),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and not started.exists():
            time.sleep(0.05)
        self.assertTrue(started.exists(), "the diff tool never ran")
        process.send_signal(signal.SIGTERM)
        out, err = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 128 + signal.SIGTERM, err)
        lines += [json.loads(x) for x in out.splitlines()]
        stopped = subprocess.CompletedProcess(process.args, process.returncode, out, err)
        reports.append(self.report_of(stopped, 128 + signal.SIGTERM, "Interrupted"))
        self.assertEqual(lines[-1]["event"], "done")
        self.assertEqual(lines[-1]["status"], 128 + signal.SIGTERM)

        schema_path = DOCS / "publish-events.schema.json"
        schema = json.loads(schema_path.read_text())
        validator = Draft202012Validator(schema)
        records = lines + reports
        self.assertEqual({r["event"] for r in lines}, {"log", "progress", "done"})
        for record in records:
            self.assertEqual(sorted(e.message for e in validator.iter_errors(record)), [], record)
        # What the schema must refuse: a report with a name the program never gives, one with a
        # key it does not list, and a report's shape written as a line of standard output.
        refused = [dict(reports[0], name="NoSuchStatus"), dict(reports[0], extra=1),
                   dict(reports[0], time=lines[0]["time"])]
        for record in refused:
            self.assertFalse(validator.is_valid(record), record)
        result = run_ajv({str(schema_path): records + refused})[str(schema_path)]
        self.assertIsNone(result["compiled"])
        self.assertEqual(result["invalid"], list(range(len(records), len(records) + len(refused))))


def main():
    global TOOLS, PUBLISHER
    parser = argparse.ArgumentParser()
    parser.add_argument("--tools", required=True, type=Path)
    parser.add_argument("--publisher", required=True)
    args, rest = parser.parse_known_args()
    TOOLS = args.tools
    PUBLISHER = os.path.abspath(args.publisher)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
