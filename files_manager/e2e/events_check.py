"""The JSON lines of a fileherd run against docs/events.schema.json, and the rules about their
numbers and order that a schema cannot say."""

import json
import math
from pathlib import Path

from jsonschema import Draft202012Validator

SCHEMA_PATH = Path(__file__).resolve().parents[2] / "docs" / "events.schema.json"
_validator = None

# The records that exist only in the JSON form; the others are the text form's lines.
JSON_ONLY = ("plan", "planChanged", "file", "retry", "error", "done")


def validator():
    global _validator
    if _validator is None:
        schema = json.loads(SCHEMA_PATH.read_text())
        Draft202012Validator.check_schema(schema)
        _validator = Draft202012Validator(schema)
    return _validator


def schema_errors(record):
    return sorted(e.message for e in validator().iter_errors(record))


def record_percent(p):
    """The percent a progress record must carry for its bytes (see the schema's progress)."""
    if p["filesTotal"] == 0:
        return None
    if p["filesDone"] == p["filesTotal"]:
        return 100
    if p["bytesTotal"] > 0:
        percent = p["bytesDone"] / p["bytesTotal"] * 100.0
    else:
        percent = p["filesDone"] / p["filesTotal"] * 100.0
    return min(math.floor(percent * 100.0) / 100.0, 99.99)


def check_progress(case, records):
    """Per batch: the total fixed but for the growth that planChanged records tell first, the
    percent the bytes give, 100 once and last."""
    for kind in ("Prepare", "Install", "Update"):
        batch = [r for r in records if r["event"] in ("progress", "planChanged") and r["kind"] == kind]
        progress = [r for r in batch if r["event"] == "progress"]
        if not progress:
            continue
        # A fallback may come before the first progress record (a patch tool that cannot run
        # fails at once): the total it grew is then its own total less what it added.
        first = batch[0]
        total = first["bytesTotal"] - (first["addedBytes"] if first["event"] == "planChanged" else 0)
        case.assertEqual({r["filesTotal"] for r in batch}, {progress[0]["filesTotal"]}, kind)
        for r in batch:
            if r["event"] == "planChanged":
                total += r["addedBytes"]
                case.assertEqual(r["bytesTotal"], total, r)
                continue
            case.assertEqual(r["bytesTotal"], total, r)
            case.assertEqual(r["percent"], record_percent(r), r)
            case.assertLessEqual(r["bytesDone"], r["bytesTotal"], r)
            if r["percent"] is not None:
                case.assertEqual(r["message"], f"{kind} progress: {r['percent']:.2f}%", r)
        hundreds = [r for r in progress if r["percent"] == 100]
        case.assertLessEqual(len(hundreds), 1, kind)
        if hundreds:
            case.assertIs(hundreds[0], progress[-1], kind)


def check_tally(case, records):
    """The done record's file counts and bytes are the sums of the file records that end a file."""
    done = [r for r in records if r["event"] == "done"]
    # File records are written at info and more verbose, as the start record is.
    if not done or not any(r["event"] == "start" for r in records):
        return
    ends = [r for r in records if r["event"] == "file" and r["outcome"] != "fallingBack"]
    count = lambda *outcomes: len([r for r in ends if r["outcome"] in outcomes])  # noqa: E731
    total = lambda key: sum(r[key] for r in ends)  # noqa: E731
    expected = {
        "filesInstalled": count("installed", "patched", "fellBack"),
        "filesPatched": count("patched"),
        "filesFellBack": count("fellBack"),
        "filesFailed": count("failed"),
        "filesStopped": count("stopped"),
        "filesLeftPartial": len([r for r in ends if r["bytesLeftPartial"] > 0]),
        "bytesDownloaded": total("bytesTransferred"),
        "bytesResumed": total("bytesResumed"),
        "bytesLeftPartial": total("bytesLeftPartial"),
    }
    case.assertEqual({k: done[0][k] for k in expected}, expected, done[0])


def check_run(case, run):
    """Checks every line of a `--logFormat json` run (and its report) and returns the records."""
    records = []
    for line in run.out.splitlines():
        record = json.loads(line)
        case.assertEqual(schema_errors(record), [], line)
        records.append(record)
    report = None
    if run.err:
        case.assertEqual(len(run.err.splitlines()), 1, run.err)
        report = json.loads(run.err)
        case.assertEqual(schema_errors(report), [], run.err)
        case.assertEqual(report["code"], run.status)
    check_progress(case, records)
    check_tally(case, records)
    if not records:
        # Only a bad command line ends before the logger exists.
        case.assertEqual(run.status, 10, run.err)
        return records
    done = [r for r in records if r["event"] == "done"]
    case.assertEqual(len(done), 1, run.out[-3000:])
    case.assertIs(records[-1], done[0])
    case.assertEqual(done[0]["code"], run.status)
    case.assertEqual(done[0]["result"], "success" if run.status == 0 else "failure")
    errors = [r for r in records if r["event"] == "error"]
    if run.status == 0:
        case.assertEqual(errors, [])
        case.assertIsNone(report)
    else:
        case.assertEqual(len(errors), 1)
        case.assertIs(records[-2], errors[0])
        # The error record is the report with the line's own keys.
        line_keys = ("time", "level", "target")
        case.assertEqual({k: v for k, v in errors[0].items() if k not in line_keys}, report)
    starts = [r for r in records if r["event"] == "start"]
    case.assertLessEqual(len(starts), 1)
    return records
