"""fileherd-publish --chunksOnly against the real fileherd over nginx: a version folder that holds
its documents, its chunk index and its bundles' archives and nothing else, installed and updated
from the chunk store; full versions published after it, with patches made from its files as the
store holds them; what a fileherd that does not read the store (one that skips the manifests'
"chunks" key) meets there; and --check of such a version.

Usage: chunks_only_test.py --fileherd PATH --publisher PATH --patch-tool PATH [unittest args]
"""

import hashlib
import json
import shutil
import subprocess
import sys
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import publish_test  # noqa: E402
from gamegen import minisign_keys  # noqa: E402
from publish_test import Case, VARIANT, build_1_0, build_1_1, build_1_2, write  # noqa: E402
from server import Nginx  # noqa: E402

DOCUMENTS = {"Manifest.json", "Manifest.hdiffpatch.json", "Chunks.json.zst", ".publish-index.json"}
SIGNATURES = {name + ".minisig" for name in ("Manifest.json", "Manifest.hdiffpatch.json",
                                             "Chunks.json.zst")}


def manifest(site: Path, version: str, name="Manifest.hdiffpatch.json"):
    return json.loads((site / version / name).read_text())


def indexed(record):
    """Whether a record has an entry in the chunk index: every one but bundles and deletions."""
    return record["action"] != "delete" and record.get("uncompressed_sha256") is not None


def folder_files(folder: Path):
    return {p.relative_to(folder).as_posix() for p in folder.rglob("*") if p.is_file()}


class ChunksOnlyTest(Case):
    def fileherd_at(self, endpoint, games, version, extra=()):
        args = [publish_test.FILEHERD, "--gameFilesEndpoint", endpoint, "--gameVersion", version,
                "--gameDirectory", str(games), "--gameClientVariant", VARIANT,
                "--patchBinPath", publish_test.PATCH_TOOL, "--logLevel", "debug"] + list(extra)
        return subprocess.run(args, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                              timeout=300)

    def assertChunksOnlyForm(self, version, build):
        """The version folder holds its documents, its index and its bundles' archives only, and
        each record of a file is the plain form at its destination, with the build's bytes'
        CRC, size and SHA-256 and the build's execute bit."""
        folder = self.site / version
        documents = [manifest(self.site, version, name)
                     for name in ("Manifest.hdiffpatch.json", "Manifest.json")]
        for document in documents:
            self.assertTrue(document["chunks"]["only"])
            self.assertEqual(document["patches"], [])
        self.assertEqual(documents[0]["files"], documents[1]["files"])
        records = documents[0]["files"]
        bundles = {r["path"][1:] for r in records if r["action"] != "delete" and not indexed(r)}
        self.assertTrue(bundles)  # the client bundle and the helper travel as archives still
        present = folder_files(folder)
        self.assertEqual(present - SIGNATURES, DOCUMENTS | bundles)
        files = [r for r in records if indexed(r)]
        self.assertEqual(sorted(r["destination"][1:] for r in files),
                         sorted(p for p in folder_files(build)
                                if not p.startswith(("QLMClient.app/", "Apps/Helper.app/"))))
        for record in files:
            data = (build / record["destination"][1:]).read_bytes()
            executable = bool((build / record["destination"][1:]).stat().st_mode & 0o111)
            self.assertEqual(record["path"], record["destination"])
            self.assertFalse(record["uncompress"])
            self.assertEqual((record["uncompressed_crc32"], record["compressed_crc32"]),
                             (zlib.crc32(data), zlib.crc32(data)), record["destination"])
            self.assertEqual((record["uncompressed_size"], record["compressed_size"]),
                             (len(data), len(data)))
            digest = hashlib.sha256(data).hexdigest()
            self.assertEqual((record["uncompressed_sha256"], record["compressed_sha256"]),
                             (digest, digest))
            self.assertEqual(record["mode"], 0o755 if executable else 0o644, record["destination"])
        return records

    def fetched_from(self, version):
        """The paths below SITE/<version> that nginx was asked for since the log was cleared."""
        folder = f"/{version}"
        return {r.split()[1][len(folder):] for r in self.requests_since(0)
                if r.startswith(f"GET {folder}/")}

    def test_a_chunks_only_version_holds_no_file_and_installs_from_chunks(self):
        public, secret = minisign_keys(self.tmp / "keys")
        b10 = self.build("1.0", build_1_0)
        run = self.publish(b10, "1.0", extra=["--chunksOnly", "--signingKey", str(secret)])
        records = self.assertChunksOnlyForm("1.0", b10)
        self.assertRegex(run.stdout, r"Published version 1\.0 in .*: \d+ files \(\d+ as archives, "
                                     r"0 reused\), 0 patches, 0 deletions")
        check = subprocess.run([publish_test.PUBLISHER, "--check", str(self.site / "1.0"),
                                "--trustedPublicKey", str(public)],
                               capture_output=True, text=True, timeout=300)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertIn("its chunk index is sound", check.stdout)

        self.nginx = Nginx(self.site, self.tmp / "nginx")
        self.nginx.start()
        games = self.tmp / "games"
        run = self.fileherd_at(self.nginx.http, games, "1.0", ["--trustedPublicKey", str(public)])
        self.assertRan(run)
        self.assertInstalled(games, b10)
        fetched = self.fetched_from("1.0")
        # No record's path was asked for but the bundles' archives: every file came as chunks.
        for record in records:
            if indexed(record):
                self.assertNotIn(record["path"], fetched)
        self.assertTrue(any(r.startswith("GET /chunks/") for r in self.requests_since(0)))
        self.assertNotIn("fallback", run.stdout)
        self.assertRan(self.fileherd_at(self.nginx.http, games, "1.0", ["--verify"]))

    def test_a_fresh_install_from_chunks_alone_makes_its_install_folder(self):
        # One small file and nothing else: it is built before any download has made the folder.
        def make(root):
            write(root, "data/only.txt", b"the one file of this release\n")

        build = self.build("1.0", make)
        self.config.write_text('{"bundles": []}')
        self.publish(build, "1.0", extra=["--chunksOnly"])
        self.nginx = Nginx(self.site, self.tmp / "nginx")
        self.nginx.start()
        games = self.tmp / "games"
        run = self.fileherd(games, "1.0")
        self.assertRan(run)
        self.assertInstalled(games, build)
        self.assertNotIn("fallback", run.stdout)
        self.assertNotIn("/data/only.txt", self.fetched_from("1.0"))

    def test_updates_into_and_out_of_chunks_only_versions(self):
        b10, b11, b12 = (self.build(v, make) for v, make in
                         (("1.0", build_1_0), ("1.1", build_1_1), ("1.2", build_1_2)))
        self.publish(b10, "1.0")
        before = folder_files(self.site / "chunks")
        self.publish(b11, "1.1", ["1.0"], extra=["--chunksOnly"])
        records = self.assertChunksOnlyForm("1.1", b11)
        # The previous version serves the deletions; its chunks are not stored again.
        self.assertIn({"action": "delete", "destination": "/PackFiles/old.pak"},
                      [{"action": r["action"], "destination": r["destination"]} for r in records
                       if r["action"] == "delete"])
        added = folder_files(self.site / "chunks") - before
        self.assertTrue(added)
        self.assertLess(len(added), len(before))

        # A full release after it makes its patches from the files the store holds for 1.1.
        run = self.publish(b12, "1.2", ["1.1"])
        self.assertRegex(run.stdout, r"\((\d+) as archives, 0 reused\), [1-9]\d* patches")
        patched = manifest(self.site, "1.2")
        self.assertFalse(patched["chunks"]["only"])
        self.assertEqual([p["version"] for p in patched["patches"]], ["1.1"])
        level = [r for r in patched["patches"][0]["files"]
                 if r["destination"] == "/data/level1.bin"]
        self.assertEqual(len(level), 1, patched["patches"])
        check = self.check("1.2")
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertRegex(check.stdout, r"[1-9]\d* patches applied")

        self.nginx = Nginx(self.site, self.tmp / "nginx")
        self.nginx.start()
        games = self.tmp / "games"
        self.assertRan(self.fileherd(games, "1.0"))
        self.nginx.clear_requests()
        run = self.fileherd(games, "1.1")
        self.assertRan(run)
        self.assertInstalled(games, b11)
        self.assertNotIn("fallback", run.stdout)
        fetched = self.fetched_from("1.1")
        self.assertLessEqual(fetched, {"/Manifest.hdiffpatch.json", "/Manifest.json",
                                       "/Chunks.json.zst"} |
                             {r["path"] for r in records if r["action"] != "delete" and not indexed(r)})

        self.nginx.clear_requests()
        run = self.fileherd(games, "1.2")
        self.assertRan(run)
        self.assertInstalled(games, b12)
        self.assertPatched(self.requests_since(0), "/1.2" + level[0]["path"].rsplit(".", 1)[0])

    def test_a_fileherd_that_does_not_read_the_store_fails_there_and_changes_nothing(self):
        b10, b11 = self.build("1.0", build_1_0), self.build("1.1", build_1_1)
        self.publish(b10, "1.0")
        self.publish(b11, "1.1", ["1.0"], extra=["--chunksOnly"])
        # What a fileherd that skips the "chunks" key reads: the same site, its manifests
        # without the key.
        old_view = self.tmp / "old-view"
        shutil.copytree(self.site, old_view, symlinks=True)
        for name in ("Manifest.hdiffpatch.json", "Manifest.json"):
            for version in ("1.0", "1.1"):
                document = manifest(old_view, version, name)
                del document["chunks"]
                (old_view / version / name).write_text(json.dumps(document, indent=2))
        self.nginx = Nginx(old_view, self.tmp / "nginx")
        self.nginx.start()
        endpoint = self.nginx.http
        files = [r for r in manifest(self.site, "1.1")["files"] if indexed(r)]

        # An install asks for a record's path, which the folder does not hold.
        fresh = self.tmp / "fresh"
        run = self.fileherd_at(endpoint, fresh, "1.1")
        self.assertEqual(run.returncode, 50, run.stdout[-3000:] + run.stderr)
        self.assertTrue(run.stderr.startswith(
            "ErrorCode: FileInstallDownload. Error: Failed to download file. Status: 404. File: "
            f"\"{endpoint}/1.1/"), run.stderr)
        self.assertFalse((fresh / "manifest.json").exists())
        for record in files:
            self.assertFalse((fresh / VARIANT / record["destination"][1:]).exists(),
                             record["destination"])

        # An update from a full version fails alike and leaves the installed version as it was.
        games = self.tmp / "games"
        self.assertRan(self.fileherd_at(endpoint, games, "1.0"))
        installed = (games / VARIANT / "data/level1.bin").read_bytes()
        run = self.fileherd_at(endpoint, games, "1.1")
        self.assertEqual(run.returncode, 50, run.stdout[-3000:] + run.stderr)
        self.assertIn("Failed to download file. Status: 404.", run.stderr)
        self.assertEqual(json.loads((games / "manifest.json").read_text())[VARIANT]["version"], "1.0")
        self.assertEqual((games / VARIANT / "data/level1.bin").read_bytes(), installed)
        # A bundle finished before the failure may be the new version's, as after any failed
        # update: the next run for the installed version checks it and puts it back.
        self.assertRan(self.fileherd_at(endpoint, games, "1.0"))
        self.assertInstalled(games, b10)

        # A tree that a fileherd reading the store installed is Ready for it, and verifies.
        self.nginx.stop()
        self.nginx = Nginx(self.site, self.tmp / "nginx-store")
        self.nginx.start()
        current = self.tmp / "current"
        self.assertRan(self.fileherd_at(self.nginx.http, current, "1.1"))
        self.nginx.stop()
        self.nginx = Nginx(old_view, self.tmp / "nginx-old")
        self.nginx.start()
        self.assertRan(self.fileherd_at(self.nginx.http, current, "1.1"))
        self.assertEqual(self.fetched_from("1.1"), {"/Manifest.hdiffpatch.json"})
        self.assertRan(self.fileherd_at(self.nginx.http, current, "1.1", ["--verify"]))
        self.assertInstalled(current, b11)

    def test_check_of_a_chunks_only_version_names_each_fault(self):
        b10 = self.build("1.0", build_1_0)
        self.publish(b10, "1.0", extra=["--chunksOnly"])
        path = self.site / "1.0" / "Manifest.hdiffpatch.json"
        document = json.loads(path.read_text())
        by_destination = {r["destination"]: r for r in document["files"]}
        by_destination["/data/intro.bin"]["path"] = "/data/intro.bin.zip"
        by_destination["/readme.txt"]["compressed_size"] += 1
        del by_destination["/PackFiles/base.pak"]["uncompressed_crc32"]
        document["patches"] = [{"version": "0.9", "files": []}]
        path.write_text(json.dumps(document, indent=2))
        index = json.loads(subprocess.run(["zstd", "-d", "-q", "-c",
                                           str(self.site / "1.0" / "Chunks.json.zst")],
                                          capture_output=True, check=True).stdout)
        level = next(f for f in index["files"] if f["destination"] == "/data/level1.bin")
        digest = level["chunks"][0][0]
        (self.site / "chunks" / digest[:2] / digest).unlink()

        run = self.check("1.0")
        self.assertEqual(run.returncode, 50, run.stdout + run.stderr)
        for fault in ('/data/intro.bin: a chunks-only record is a plain file at its destination '
                      '(path "/data/intro.bin.zip")',
                      "/readme.txt: a chunks-only record's download and content differ",
                      "/PackFiles/base.pak: a chunks-only record has no CRC to check the built "
                      "file by",
                      "Manifest.hdiffpatch.json: a chunks-only version has patch sets (1 of them)",
                      f"chunks/{digest[:2]}/{digest}: "):
            self.assertIn(fault, run.stderr)
        # The files themselves are not looked for at their paths: none of them is there.
        self.assertNotIn("missing or unreadable", run.stderr)


if __name__ == "__main__":
    publish_test.main()
