"""Signed releases: the real fileherd against nginx on 127.0.0.1 with releases signed by the real
minisign tool and by our own module, and the ways a signed release can be forged or replayed.

Usage: trust_test.py --fileherd PATH --patch-tool PATH --sign-tool PATH [unittest arguments]
"""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import e2e_test  # noqa: E402
import events_check  # noqa: E402
from e2e_test import VARIANT, Case, base_version  # noqa: E402
from gamegen import Version, content, forge_crc, minisign_keys  # noqa: E402

SIGN_TOOL = None


def snapshot(root: Path, skip_temp: bool = False):
    """Every file, directory and link below `root` with its bytes and mode (without the download
    work places when `skip_temp`)."""
    out = {}
    for path in sorted(root.rglob("*")):
        relative = path.relative_to(root)
        # Downloads wait in the variant's temp/ folder and, while partial, in its partial folder
        # beside the lock: work places, not installed files.
        if skip_temp and (relative.parts[:2] == (VARIANT, "temp")
                          or relative.parts[:1] == (VARIANT + ".partial",)):
            continue
        st = path.lstat()
        if path.is_symlink():
            out[str(relative)] = ("link", os.readlink(path))
        elif path.is_dir():
            out[str(relative)] = ("dir", st.st_mode)
        else:
            out[str(relative)] = ("file", st.st_mode, path.read_bytes())
    return out


def our_sign(document: Path, key: Path, comment: str):
    subprocess.run([SIGN_TOOL, str(key), comment, str(document)], check=True)


class TrustCase(Case):
    def setUp(self):
        super().setUp()
        self.public, self.secret = minisign_keys(self.tmp / "keys")

    def trusted(self, version, key=None, extra_args=(), **kwargs):
        return self.fileherd(version, extra=["--trustedPublicKey", str(key or self.public),
                                             *extra_args], **kwargs)

    def release(self, version, doc_version=None, sign=True):
        v, files = base_version(self.site, version, doc_version=doc_version, sha256=True)
        v.write()
        if sign:
            v.sign(self.secret)
        return v, files

    def install_signed_base(self):
        """1.0 installed with a commit suffix: its documents say 1.0, their signatures name the
        folder 1.0_abc1."""
        _, files = self.release("1.0_abc1", doc_version="1.0")
        self.assertSuccess(self.trusted("1.0_abc1"))
        return files

    def assertRefused(self, run, message, cause=None):
        self.assertEqual(run.status, 32, run.out[-3000:] + run.err)
        self.assertTrue(run.err.startswith("ErrorCode: ManifestSignature. Error: " + message), run.err)
        if cause:
            self.assertIn(cause, run.err)


class MinisignReleaseTest(TrustCase):
    def test_release_signed_by_minisign_installs_updates_and_verifies(self):
        old = self.install_signed_base()
        self.assertTrue(self.requested("/1.0_abc1/Manifest.hdiffpatch.json.minisig"))
        new_v, new = base_version(self.site, "1.1", sha256=True)
        new_v.add_patch("1.0", "/patches/1.0/a.bin.bsd", old["a"], new["a"], "/data/a.bin")
        new_v.add_patch("1.0", "/patches/1.0/sound.bin.diff.zip", old["sound"], new["sound"],
                        "/data/sound.bin", as_archive=True)
        new_v.write()
        new_v.sign(self.secret)
        # The key as its bare text this time, as `minisign -P` takes it.
        key_line = self.public.read_text().splitlines()[1]
        run = self.trusted("1.1", key=key_line)
        self.assertSuccess(run)
        self.assertTrue(run.has("Installation type: Update"))
        for name in ("a", "sound", "lzma"):
            self.assertEqual(self.installed(f"data/{name}.bin"), new[name], name)
        # The patches were used, so their strong hashes and the results' held.
        self.assertFalse(self.requested("/1.1/data/a.bin "))
        self.assertFalse(self.requested("/1.1/data/sound.bin.zip"))
        # The installed version's document was checked against its own signature.
        self.assertEqual(len(self.requested("/1.0_abc1/Manifest.hdiffpatch.json.minisig")), 2)
        self.assertEqual(self.local_manifest(), {VARIANT: {"name": VARIANT, "version": "1.1"}})
        self.assertSuccess(self.trusted("1.1", verify=True))

    def test_release_signed_by_our_module_verifies_with_minisign_and_installs(self):
        v, files = base_version(self.site, "1.0", sha256=True)
        v.write()
        v.sign(self.secret, tool=our_sign)
        for document in v.documents():
            checked = subprocess.run(["minisign", "-V", "-p", str(self.public), "-m", str(document)],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            self.assertEqual(checked.returncode, 0, checked.stdout)
            self.assertIn(b"Trusted comment: version:1.0", checked.stdout)
        self.assertSuccess(self.trusted("1.0"))
        self.assertEqual(self.installed("data/sound.bin"), files["sound"])


class RefusalTest(TrustCase):
    """Each forged or replayed release ends the job with ManifestSignature before anything is
    written: the game directory, temp/ included, is as the last good run left it."""

    def refused_update(self, message, cause=None, **kwargs):
        before = snapshot(self.games)
        run = self.trusted("1.1", **kwargs)
        self.assertRefused(run, message, cause)
        self.assertEqual(snapshot(self.games), before)
        self.assertFalse(self.requested("/1.1/data/"))

    def test_changed_byte_in_the_document(self):
        self.install_signed_base()
        v, _ = self.release("1.1")
        document = v.dir / "Manifest.hdiffpatch.json"
        document.write_bytes(document.read_bytes().replace(b'"platform": "OSX"', b'"platform": "OSY"'))
        self.refused_update("Failed to verify manifest signature",
                            "The signature does not match the document")

    def test_signature_from_another_key(self):
        self.install_signed_base()
        _, other_secret = minisign_keys(self.tmp / "keys", "other")
        v, _ = self.release("1.1", sign=False)
        v.sign(other_secret)
        self.refused_update("Failed to verify manifest signature",
                            "The signature is from another key")

    def test_signature_of_another_version(self):
        self.install_signed_base()
        v, _ = self.release("1.1", sign=False)
        v.sign(self.secret, comment="version:1.0")
        self.refused_update('Manifest signature is for another version. Trusted comment: "version:1.0". '
                            'Expected: "version:1.1"')

    def test_old_signed_document_under_the_new_address(self):
        self.install_signed_base()
        # The old release, signature and all, where the new one should be: a rollback.
        shutil.copytree(self.site / "1.0_abc1", self.site / "1.1")
        self.refused_update('Manifest signature is for another version. Trusted comment: '
                            '"version:1.0_abc1". Expected: "version:1.1"')

    def test_another_build_of_the_version_under_its_address(self):
        # The same version with another commit suffix is another folder: its signature names it.
        self.install_signed_base()
        shutil.copytree(self.site / "1.0_abc1", self.site / "1.0_bbb2")
        before = snapshot(self.games)
        self.assertRefused(self.trusted("1.0_bbb2"), 'Manifest signature is for another version. '
                           'Trusted comment: "version:1.0_abc1". Expected: "version:1.0_bbb2"')
        self.assertEqual(snapshot(self.games), before)

    def test_signed_for_the_version_without_its_commit_suffix(self):
        # The comment names the folder exactly: "version:1.0" does not vouch for 1.0_abc1.
        v, _ = self.release("1.0_abc1", doc_version="1.0", sign=False)
        v.sign(self.secret, comment="version:1.0")
        self.assertRefused(self.trusted("1.0_abc1"), 'Manifest signature is for another version. '
                           'Trusted comment: "version:1.0". Expected: "version:1.0_abc1"')
        # As JSON lines, the failure a launcher most needs to explain is one the schema takes.
        run = self.trusted("1.0_abc1", extra_args=["--logFormat", "json"])
        self.assertEqual(run.status, 32, run.err)
        records = events_check.check_run(self, run)
        self.assertEqual(records[-2]["name"], "ManifestSignature")

    def test_signed_document_that_keeps_the_commit_suffix(self):
        v, _ = self.release("1.0_abc1", doc_version="1.0_abc1")
        self.assertRefused(self.trusted("1.0_abc1"), 'Signed manifest describes another version. '
                           'Version: "1.0_abc1". Expected: "1.0"')

    def test_missing_signature(self):
        self.install_signed_base()
        self.release("1.1", sign=False)
        self.refused_update("Failed to fetch manifest signature. Status: 404")
        # Fetched with the manifest's retry rules: six attempts.
        self.assertEqual(len(self.requested("/1.1/Manifest.hdiffpatch.json.minisig")), 6)
        # The JSON report says the status as a number, as it does for the manifest itself.
        args = e2e_test.fileherd_args(self.games, self.nginx.http, "1.1") + [
            "--trustedPublicKey", str(self.public), "--logFormat", "json"]
        run = subprocess.run(args, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120)
        report = json.loads(run.stderr)
        self.assertEqual((report["message"], report.get("httpStatus")),
                         ("Failed to fetch manifest signature. Status: 404", 404), run.stderr)

    def test_record_without_sha256(self):
        self.install_signed_base()
        v, _ = self.release("1.1", sign=False)
        (record,) = [f for f in v.files if f["path"] == "/data/a.bin"]
        del record["uncompressed_sha256"]
        v.write()
        v.sign(self.secret)
        self.refused_update('Missing SHA-256 of a file in a signed manifest. File: "/data/a.bin"')

    def test_previous_document_that_fails_its_signature_ends_the_update(self):
        self.install_signed_base()
        self.release("1.1")
        _, other_secret = minisign_keys(self.tmp / "keys", "other")
        # The installed version's document now vouched for by another key: the planner would
        # take its word on which installed files are the old version's.
        v = Version(self.site, "1.0_abc1", doc_version="1.0")
        v.sign(other_secret)
        self.refused_update("Failed to verify manifest signature",
                            "The signature is from another key")


class ForgeryTest(TrustCase):
    """A file replaced on the server by other bytes with the same CRC-32."""

    def forged_update(self, sha256: bool, sign: bool):
        old_a, b = content("a1", 5000), content("b", 7000)
        old = Version(self.site, "1.0", sha256=sha256)
        old.add_plain("/data/a.bin", old_a)
        old.add_plain("/data/b.bin", b)
        old.write()
        new = Version(self.site, "1.1", sha256=sha256)
        new_a = content("a2", 5000)
        new.add_plain("/data/a.bin", new_a)
        new.add_plain("/data/b.bin", b)
        new.write()
        if sign:
            old.sign(self.secret)
            new.sign(self.secret)
        forged = forge_crc(new_a, b"#!/bin/sh\necho owned\n")
        (new.dir / "data" / "a.bin").write_bytes(forged)
        run_1 = self.trusted("1.0") if sign else self.fileherd("1.0")
        self.assertSuccess(run_1)
        return old_a, forged

    def assertForgeryRefused(self, run, old_a, before):
        self.assertEqual(run.status, 50, run.out[-3000:] + run.err)
        self.assertEqual(run.err, "ErrorCode: FileInstallDownload. Error: SHA-256 mismatch for downloaded file.\n")
        # Nothing outside temp/ changed: the old file is in place, the old version recorded.
        self.assertEqual(snapshot(self.games, skip_temp=True), before)
        self.assertEqual(self.installed("data/a.bin"), old_a)

    def test_file_with_the_same_crc_and_other_bytes_is_refused(self):
        old_a, _ = self.forged_update(sha256=True, sign=True)
        before = snapshot(self.games, skip_temp=True)
        self.assertForgeryRefused(self.trusted("1.1"), old_a, before)

    def test_present_sha256_is_checked_without_a_trusted_key(self):
        old_a, forged = self.forged_update(sha256=True, sign=False)
        before = snapshot(self.games, skip_temp=True)
        self.assertForgeryRefused(self.fileherd("1.1"), old_a, before)
        # The same forgery against the CRC alone gets through: what the strong hash is for.
        v = Version(self.site, "1.1")
        v.add_plain("/data/a.bin", content("a2", 5000))
        v.add_plain("/data/b.bin", content("b", 7000))
        v.write()
        (v.dir / "data" / "a.bin").write_bytes(forged)
        self.assertSuccess(self.fileherd("1.1"))
        self.assertEqual(self.installed("data/a.bin"), forged)


if __name__ == "__main__":
    if "--sign-tool" in sys.argv:
        at = sys.argv.index("--sign-tool")
        SIGN_TOOL = os.path.abspath(sys.argv[at + 1])
        del sys.argv[at:at + 2]
    # The shared runner sets the binaries' paths and runs the cases of this file.
    e2e_test.main()
