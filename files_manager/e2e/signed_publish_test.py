"""Signed releases made by fileherd-publish: verified by the real minisign, installed and updated
by fileherd --trustedPublicKey, checked by fileherd-publish --check; keys with a password read
from a file or from the terminal.

Usage: signed_publish_test.py --fileherd PATH --publisher PATH --patch-tool PATH [unittest args]
"""

import json
import os
import pty
import shutil
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import publish_test  # noqa: E402
from gamegen import minisign_keys, minisign_sign  # noqa: E402
from publish_test import Case, build_1_0, build_1_1  # noqa: E402
from server import Nginx  # noqa: E402

DOCUMENTS = ("Manifest.hdiffpatch.json", "Manifest.json")


def minisign_verify(public: Path, document: Path):
    return subprocess.run(["minisign", "-V", "-p", str(public), "-m", str(document)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def protected_keys(directory: Path, password: str):
    """A key pair with a password, made by the real minisign (its own cost: a gigabyte, seconds)."""
    directory.mkdir(parents=True, exist_ok=True)
    public, secret = directory / "protected.pub", directory / "protected.key"
    subprocess.run(["minisign", "-G", "-f", "-p", str(public), "-s", str(secret)],
                   input=f"{password}\n{password}\n", text=True, check=True, capture_output=True)
    return public, secret


class SignedPublishTest(Case):
    def assertSignedFor(self, public, version_dir, version):
        for name in DOCUMENTS:
            checked = minisign_verify(public, version_dir / name)
            self.assertEqual(checked.returncode, 0, checked.stdout)
            self.assertIn(f"Trusted comment: version:{version}", checked.stdout)

    def trusted_fileherd(self, games, version, public):
        args = [publish_test.FILEHERD, "--gameFilesEndpoint", self.nginx.http, "--gameVersion", version,
                "--gameDirectory", str(games), "--gameClientVariant", publish_test.VARIANT,
                "--patchBinPath", publish_test.PATCH_TOOL, "--trustedPublicKey", str(public)]
        return subprocess.run(args, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300)

    def test_signed_release_verifies_with_minisign_installs_updates_and_checks(self):
        public, secret = minisign_keys(self.tmp / "keys")
        b10, b11 = self.build("1.0", build_1_0), self.build("1.1", build_1_1)
        self.publish(b10, "1.0", extra=["--signingKey", str(secret)])
        self.publish(b11, "1.1", ["1.0"], extra=["--signingKey", str(secret)])
        for version in ("1.0", "1.1"):
            self.assertSignedFor(public, self.site / version, version)
        # Every record carries the SHA-256 of what it downloads (and of the one file it installs).
        doc = json.loads((self.site / "1.1/Manifest.hdiffpatch.json").read_text())
        records = [f for f in doc["files"] if f["action"] != "delete"]
        records += [f for p in doc["patches"] for f in p["files"]]
        self.assertTrue(any(f["uncompress"] for f in records) and any(not f["uncompress"] for f in records))
        for record in records:
            self.assertRegex(record["compressed_sha256"], "^[0-9a-f]{64}$", record["path"])
            if record["uncompressed_crc32"] is not None:
                self.assertRegex(record["uncompressed_sha256"], "^[0-9a-f]{64}$", record["path"])
        # Ed25519 is deterministic: the same build and key give the same signature bytes.
        again = self.tmp / "again"
        self.publish(b10, "1.0", extra=["--signingKey", str(secret)], site=again)
        for name in DOCUMENTS:
            self.assertEqual((again / "1.0" / (name + ".minisig")).read_bytes(),
                             (self.site / "1.0" / (name + ".minisig")).read_bytes())

        self.nginx = Nginx(self.site, self.tmp / "nginx")
        self.nginx.start()
        games = self.tmp / "games"
        self.assertRan(self.trusted_fileherd(games, "1.0", public))
        self.assertInstalled(games, b10)
        seen = len(self.nginx.requests())
        self.assertRan(self.trusted_fileherd(games, "1.1", public))
        self.assertInstalled(games, b11)
        self.assertPatched(self.requests_since(seen), "/1.1/patches/1.0/data/level1.bin.diff")

        check = [publish_test.PUBLISHER, "--check", str(self.site / "1.1"), "--trustedPublicKey", str(public)]
        checked = subprocess.run(check, capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        document = self.site / "1.1/Manifest.json"
        document.write_bytes(document.read_bytes().replace(b'"platform": "OSX"', b'"platform": "OSY"'))
        checked = subprocess.run(check, capture_output=True, text=True)
        self.assertEqual(checked.returncode, 50, checked.stdout + checked.stderr)
        self.assertIn("Manifest.json: The signature does not match the document", checked.stderr)
        # Another key's check refuses the untouched document too.
        other, _ = minisign_keys(self.tmp / "keys", "other")
        checked = subprocess.run([publish_test.PUBLISHER, "--check", str(self.site / "1.0"),
                                  "--trustedPublicKey", str(other)], capture_output=True, text=True)
        self.assertEqual(checked.returncode, 50, checked.stdout + checked.stderr)
        self.assertIn("The signature is from another key", checked.stderr)

    def check_signed(self, version, public):
        return subprocess.run([publish_test.PUBLISHER, "--check", str(self.site / version),
                               "--trustedPublicKey", str(public)], capture_output=True, text=True)

    def test_suffixed_versions_signed_by_the_publisher_or_by_hand_install_update_and_check(self):
        """The one rule, whoever signs: the trusted comment names the folder, commit suffix and
        all; the document says the version without it."""
        public, secret = minisign_keys(self.tmp / "keys")
        b10, b11 = self.build("1.0", build_1_0), self.build("1.1", build_1_1)
        self.publish(b10, "1.0_aaa1", extra=["--signingKey", str(secret)])
        # 1.1 published unsigned, then signed by hand with minisign as the README shows.
        self.publish(b11, "1.1_bbb2", ["1.0_aaa1"])
        for name in DOCUMENTS:
            minisign_sign(self.site / "1.1_bbb2" / name, secret, "version:1.1_bbb2")
        for version, plain in (("1.0_aaa1", "1.0"), ("1.1_bbb2", "1.1")):
            self.assertSignedFor(public, self.site / version, version)
            doc = json.loads((self.site / version / "Manifest.hdiffpatch.json").read_text())
            self.assertEqual(doc["version"], plain)
            checked = self.check_signed(version, public)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        doc = json.loads((self.site / "1.1_bbb2/Manifest.hdiffpatch.json").read_text())
        self.assertEqual([p["version"] for p in doc["patches"]], ["1.0"])

        self.nginx = Nginx(self.site, self.tmp / "nginx")
        self.nginx.start()
        games = self.tmp / "games"
        self.assertRan(self.trusted_fileherd(games, "1.0_aaa1", public))
        self.assertInstalled(games, b10)
        seen = len(self.nginx.requests())
        run = self.trusted_fileherd(games, "1.1_bbb2", public)
        self.assertRan(run)
        self.assertIn("Installation type: Update", run.stdout)
        self.assertInstalled(games, b11)
        fetched = self.requests_since(seen)
        # The installed version's document was checked against its folder, as manifest.json
        # records it, and the patches made against it were used.
        self.assertIn("GET /1.0_aaa1/Manifest.hdiffpatch.json.minisig HTTP/1.1", fetched)
        self.assertPatched(fetched, "/1.1_bbb2/patches/1.0_aaa1/data/level1.bin.diff")
        local = json.loads((games / "manifest.json").read_text())
        self.assertEqual(local[publish_test.VARIANT]["version"], "1.1_bbb2")
        run = self.trusted_fileherd(games, "1.1_bbb2", public)
        self.assertRan(run)
        self.assertIn("Installation type: Ready", run.stdout)

        # A document of 1.0_aaa1 served at 1.0_ccc3 is refused by fileherd and by the check.
        shutil.copytree(self.site / "1.0_aaa1", self.site / "1.0_ccc3")
        run = self.trusted_fileherd(self.tmp / "other-games", "1.0_ccc3", public)
        self.assertEqual(run.returncode, 32, run.stdout[-3000:] + run.stderr)
        self.assertIn('Trusted comment: "version:1.0_aaa1". Expected: "version:1.0_ccc3"', run.stderr)
        checked = self.check_signed("1.0_ccc3", public)
        self.assertEqual(checked.returncode, 50, checked.stdout + checked.stderr)
        self.assertIn("the signature is for another version", checked.stderr)

        # Signed by hand the old way, for the version without its suffix: refused alike.
        for name in DOCUMENTS:
            minisign_sign(self.site / "1.1_bbb2" / name, secret, "version:1.1")
        checked = self.check_signed("1.1_bbb2", public)
        self.assertEqual(checked.returncode, 50, checked.stdout + checked.stderr)
        self.assertIn('trusted comment "version:1.1"', checked.stderr)
        run = self.trusted_fileherd(self.tmp / "third-games", "1.1_bbb2", public)
        self.assertEqual(run.returncode, 32, run.stdout[-3000:] + run.stderr)
        self.assertIn('Trusted comment: "version:1.1". Expected: "version:1.1_bbb2"', run.stderr)

    def test_password_protected_key_from_a_file_or_the_terminal(self):
        public, secret = protected_keys(self.tmp / "keys", "correct horse")
        b10 = self.build("1.0", build_1_0)
        wrong = self.tmp / "wrong-password"
        wrong.write_text("wrong horse\n")
        run = self.publish(b10, "1.0", extra=["--signingKey", str(secret), "--signingKeyPassword", str(wrong)],
                           check_status=12)
        self.assertIn("ErrorCode: SigningKey. Error: Failed to open the signing key", run.stderr)
        self.assertIn("Wrong password for the secret key", run.stderr)
        self.assertFalse((self.site / "1.0").exists())
        # Without a terminal to ask on (a session of its own has none), and no password file:
        # refused before any work.
        run = subprocess.run([publish_test.PUBLISHER, "--buildDirectory", str(b10), "--gameVersion", "1.0",
                              "--outputDirectory", str(self.site), "--signingKey", str(secret)],
                             capture_output=True, text=True, stdin=subprocess.DEVNULL, start_new_session=True,
                             timeout=300)
        self.assertEqual(run.returncode, 12, run.stdout + run.stderr)
        self.assertIn("no terminal", run.stderr)
        # The report says the way out, after the words it always had.
        self.assertIn(f'ErrorCode: SigningKey. Error: Failed to open the signing key "{secret}". It is '
                      "protected by a password and there is no terminal to ask for it on: give "
                      "--signingKeyPassword FILE, a file whose first line is the password\n", run.stderr)
        self.assertFalse((self.site / "1.0").exists())

        right = self.tmp / "password"
        right.write_text("correct horse\n")
        self.publish(b10, "1.0", extra=["--signingKey", str(secret), "--signingKeyPassword", str(right)])
        self.assertSignedFor(public, self.site / "1.0", "1.0")

        # On a terminal of its own, the publisher asks, without echo, and signs.
        args = [publish_test.PUBLISHER, "--buildDirectory", str(b10), "--gameVersion", "1.1",
                "--outputDirectory", str(self.site), "--config", str(self.config),
                "--diffBinPath", "/bin/false", "--signingKey", str(secret)]
        pid, terminal = pty.fork()
        if pid == 0:
            os.execv(args[0], args)
        shown = b""
        while b"Password for" not in shown:
            shown += os.read(terminal, 4096)
        os.write(terminal, b"correct horse\n")
        while True:
            try:
                chunk = os.read(terminal, 4096)
            except OSError:  # the terminal closes with the child
                break
            if not chunk:
                break
            shown += chunk
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, shown)
        self.assertNotIn(b"horse", shown)
        self.assertSignedFor(public, self.site / "1.1", "1.1")

    def publish_run(self, build, version, *extra):
        return subprocess.run([publish_test.PUBLISHER, "--buildDirectory", str(build), "--gameVersion", version,
                               "--outputDirectory", str(self.site), "--config", str(self.config),
                               "--diffBinPath", shutil.which("bsdiff"), *extra],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300)

    def test_a_secret_key_given_as_the_trusted_key_is_refused_with_the_warning_never_to_ship_it(self):
        public, secret = minisign_keys(self.tmp / "keys")
        protected_public, protected_secret = protected_keys(self.tmp / "keys", "correct horse")
        b10 = self.build("1.0", build_1_0)
        self.publish(b10, "1.0", extra=["--signingKey", str(secret)])
        self.nginx = Nginx(self.site, self.tmp / "nginx")
        self.nginx.start()
        games = self.tmp / "games"
        check = [publish_test.PUBLISHER, "--check", str(self.site / "1.0"), "--trustedPublicKey"]
        for key in (secret, protected_secret):
            for given in (str(key), key.read_text()):
                for program, run in (("fileherd", lambda: self.trusted_fileherd(games, "1.0", given)),
                                     ("--check", lambda: subprocess.run(check + [given], capture_output=True,
                                                                        text=True, timeout=300))):
                    with self.subTest(program=program, key=key.name, as_text=given != str(key)):
                        refused = run()
                        self.assertEqual(refused.returncode, 10, refused.stdout + refused.stderr)
                        self.assertTrue(refused.stderr.startswith(
                            "ErrorCode: ParsingArguments. Error: Failed to validate trustedPublicKey\n"),
                            refused.stderr)
                        self.assertIn("The public key is not the base64 text of 42 bytes. It is a minisign "
                                      "secret key: never ship that file", refused.stderr)
                        self.assertFalse(games.exists())
                        # The secret itself is never written into the report, which lands in logs.
                        key_line = key.read_text().splitlines()[1]
                        self.assertNotIn(key_line, refused.stdout + refused.stderr)
                        if given != str(key):
                            self.assertIn("Invalid trustedPublicKey: (a minisign secret key, not shown)\n",
                                          refused.stderr)
                        else:
                            self.assertIn(f"Invalid trustedPublicKey: {key}\n", refused.stderr)
        # The public halves are taken, and a public key that is merely damaged gets no such warning.
        self.assertRan(self.trusted_fileherd(games, "1.0", public))
        self.assertInstalled(games, b10)
        checked = subprocess.run(check + [str(public)], capture_output=True, text=True, timeout=300)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        damaged = self.tmp / "keys" / "damaged.pub"
        damaged.write_text(protected_public.read_text()[:-5] + "\n")
        for run in (self.trusted_fileherd(self.tmp / "other-games", "1.0", damaged),
                    subprocess.run(check + [str(damaged)], capture_output=True, text=True, timeout=300)):
            self.assertEqual(run.returncode, 10, run.stdout + run.stderr)
            self.assertIn("Invalid trustedPublicKey", run.stderr)
            self.assertNotIn("secret", run.stderr)

    def test_unsigned_releases_beside_signed_ones_are_warned_refused_or_signed_afterwards(self):
        public, secret = minisign_keys(self.tmp / "keys")
        b10, b11 = self.build("1.0", build_1_0), self.build("1.1", build_1_1)
        self.publish(b10, "1.0", extra=["--signingKey", str(secret)])
        # Unsigned beside a signed version: published, with a warning that says what to do.
        run = self.publish_run(b11, "1.1", "--previousVersion", "1.0")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertRegex(run.stdout, r"WARN .*Publishing 1.1 unsigned into .*, where 1.0 is signed: .*"
                                     r"--sign .*1.1 --signingKey KEY")
        # --requireSigned makes an unsigned release a bad command line, before anything is written.
        run = self.publish_run(b11, "1.2", "--requireSigned")
        self.assertEqual(run.returncode, 10, run.stdout + run.stderr)
        self.assertIn("--requireSigned is given and no --signingKey", run.stderr)
        self.assertFalse((self.site / "1.2").exists())
        run = self.publish_run(b11, "1.2", "--requireSigned", "--signingKey", str(secret))
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertNotIn("unsigned", run.stdout)

        # --check says whether each document is signed, and verifies only with the public key.
        checked = self.check("1.1", patch_tool=False)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertIn("Manifest.hdiffpatch.json: not signed", checked.stdout)
        self.assertIn("Manifest.json: not signed", checked.stdout)
        checked = self.check("1.0", patch_tool=False)
        self.assertIn('Manifest.json: signed, trusted comment "version:1.0" (not verified: give '
                      '--trustedPublicKey KEY to check it)', checked.stdout)
        checked = self.check_signed("1.0", public)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertIn('Manifest.hdiffpatch.json: signed, trusted comment "version:1.0" and verified '
                      'with the trusted key', checked.stdout)
        wrong = subprocess.run([publish_test.PUBLISHER, "--check", str(self.site / "1.0"),
                                "--signingKey", str(secret)], capture_output=True, text=True)
        self.assertEqual(wrong.returncode, 10, wrong.stdout + wrong.stderr)
        self.assertIn("give --trustedPublicKey KEY.pub instead of --signingKey", wrong.stderr)

        # --sign signs a published version in place: its two signatures, nothing else.
        before = {p.relative_to(self.site / "1.1"): p.read_bytes()
                  for p in (self.site / "1.1").rglob("*") if p.is_file()}
        sign = [publish_test.PUBLISHER, "--sign", str(self.site / "1.1"), "--signingKey", str(secret)]
        run = subprocess.run(sign, capture_output=True, text=True, stdin=subprocess.DEVNULL)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        after = {p.relative_to(self.site / "1.1"): p.read_bytes()
                 for p in (self.site / "1.1").rglob("*") if p.is_file()}
        # The chunk index is signed like the manifests.
        signed = [*DOCUMENTS, "Chunks.json.zst"] if (self.site / "1.1/Chunks.json.zst").exists() else DOCUMENTS
        signatures = [Path(name + ".minisig") for name in signed]
        self.assertEqual(sorted(set(after) - set(before)), sorted(signatures))
        self.assertEqual({k: v for k, v in after.items() if k in before}, before)
        self.assertSignedFor(public, self.site / "1.1", "1.1")
        checked = self.check_signed("1.1", public)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.nginx = Nginx(self.site, self.tmp / "nginx")
        self.nginx.start()
        games = self.tmp / "games"
        self.assertRan(self.trusted_fileherd(games, "1.0", public))
        self.assertRan(self.trusted_fileherd(games, "1.1", public))
        self.assertInstalled(games, b11)

        # A version whose documents do not pass --check is not signed; nor is one without a key.
        self.publish(b11, "1.3")
        damaged = self.site / "1.3/readme.txt"
        damaged.write_bytes(b"Quillmere 1.x\n")
        run = subprocess.run([publish_test.PUBLISHER, "--sign", str(self.site / "1.3"),
                              "--signingKey", str(secret)], capture_output=True, text=True)
        self.assertEqual(run.returncode, 50, run.stdout + run.stderr)
        self.assertIn("Refusing to sign", run.stderr)
        self.assertIn("/readme.txt: CRC", run.stderr)
        self.assertEqual(sorted(p.name for p in (self.site / "1.3").glob("*.minisig")), [])
        run = subprocess.run([publish_test.PUBLISHER, "--sign", str(self.site / "1.3")],
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 10, run.stdout + run.stderr)
        self.assertIn("--sign needs --signingKey KEY", run.stderr)


if __name__ == "__main__":
    publish_test.main()
