"""The JSON schemas in docs/ as launchers and CI scripts meet them: each compiles under Ajv's
strict mode (Ajv from npm, installed into a folder of the build tree on first use) and under
python3-jsonschema, and both validators take the report of every failure the schema lists.

Usage: schema_test.py --tools DIR [unittest arguments]
"""

import argparse
import json
import subprocess
import sys
import unittest
from pathlib import Path

from jsonschema import Draft202012Validator

DOCS = Path(__file__).resolve().parents[2] / "docs"
AJV = "ajv@8.17.1"
TOOLS = None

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


class SchemaTest(unittest.TestCase):
    def run_ajv(self, records: dict):
        run = subprocess.run(["node", "-e", AJV_SCRIPT] + [str(s) for s in schemas()],
                             cwd=ajv_folder(), input=json.dumps(records), capture_output=True,
                             text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        return json.loads(run.stdout)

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


def main():
    global TOOLS
    parser = argparse.ArgumentParser()
    parser.add_argument("--tools", required=True, type=Path)
    args, rest = parser.parse_known_args()
    TOOLS = args.tools
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
