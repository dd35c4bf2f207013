"""Builds game versions on disk the way the publishing side lays them out: one folder per
version with its manifest documents and its files, archives made by real tools."""

import hashlib
import json
import shutil
import subprocess
import zipfile
import zlib
from pathlib import Path


def crc_of(data: bytes) -> int:
    return zlib.crc32(data) & 0xFFFFFFFF


def sha256_of(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def forge_crc(data: bytes, replacement: bytes) -> bytes:
    """Bytes as long as `data`, beginning with `replacement`, that have the CRC-32 of `data`:
    the last four bytes are chosen to steer the CRC back (it is linear, so four bytes reach any
    value). What an attacker who can choose the bytes does in microseconds."""
    assert len(replacement) + 4 <= len(data)
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
        table.append(c)
    by_top_byte = {t >> 24: i for i, t in enumerate(table)}
    prefix = replacement + data[len(replacement):-4]
    # The register after the four bytes is known (the wanted CRC); walking back four steps names
    # the table entry each step must use, and then the byte that selects it going forward.
    register = crc_of(data) ^ 0xFFFFFFFF
    entries = []
    for _ in range(4):
        entry = by_top_byte[register >> 24]
        entries.append(entry)
        register = ((register ^ table[entry]) << 8) & 0xFFFFFFFF
    register = crc_of(prefix) ^ 0xFFFFFFFF
    tail = bytearray()
    for entry in reversed(entries):
        byte = (register ^ entry) & 0xFF
        tail.append(byte)
        register = (register >> 8) ^ table[entry]
    forged = prefix + bytes(tail)
    assert crc_of(forged) == crc_of(data) and forged != data
    return forged


def minisign_sign(path: Path, key: Path, comment: str):
    """Signs `path` with the real minisign tool (its default, prehashed form) into path.minisig."""
    subprocess.run(["minisign", "-S", "-s", str(key), "-m", str(path), "-t", comment], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)


def minisign_keys(directory: Path, name: str = "studio"):
    """A key pair made by the real minisign tool, without password. Returns (public, secret)."""
    directory.mkdir(parents=True, exist_ok=True)
    public, secret = directory / (name + ".pub"), directory / (name + ".key")
    subprocess.run(["minisign", "-G", "-W", "-f", "-p", str(public), "-s", str(secret)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    return public, secret


def content(seed: str, size: int) -> bytes:
    """Deterministic, poorly compressible bytes of the given size."""
    out = bytearray()
    block = seed.encode()
    counter = 0
    while len(out) < size:
        out += zlib.crc32(block + counter.to_bytes(8, "little")).to_bytes(4, "little") * 3
        out += seed.encode()[:5]
        counter += 1
    return bytes(out[:size])


class Version:
    """One published version: call add_* to put files in, then write()."""

    def __init__(self, root: Path, version: str, platform: str = "OSX", doc_version: str = None,
                 sha256: bool = False):
        """With `sha256` every record carries the SHA-256 of what it downloads and installs."""
        self.root = Path(root)
        self.sha256 = sha256
        self.version = version
        self.doc_version = doc_version or version
        self.dir = self.root / version
        self.dir.mkdir(parents=True, exist_ok=True)
        self.platform = platform
        self.files = []
        self.patches = []
        self.work = self.root / ".work" / version
        self.work.mkdir(parents=True, exist_ok=True)

    def _publish(self, path: str, data: bytes) -> Path:
        target = self.dir / path.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
        return target

    def add_plain(self, path: str, data: bytes, destination: str = None, **extra) -> dict:
        self._publish(path, data)
        record = {
            "action": "install", "path": path, "destination": destination or path,
            "uncompress": False, "uncompressed_crc32": crc_of(data), "uncompressed_size": len(data),
            "os": None, "compressed_crc32": None, "compressed_size": None, "target": None,
        }
        if self.sha256:
            record["uncompressed_sha256"] = record["compressed_sha256"] = sha256_of(data)
        record.update(extra)
        self.files.append(record)
        return record

    def add_archive(self, path: str, entries: dict, destination: str, tool: str = "python-deflate",
                    keep_tree: bool = False, **extra) -> dict:
        """An archive extracted into the parent of `destination`. With keep_tree the record has no
        uncompressed CRC, so the archive stays in the temporary directory for later checks."""
        archive = self.work / Path(path.lstrip("/")).name
        make_zip(archive, entries, tool, self.work / (archive.name + ".src"))
        data = archive.read_bytes()
        self._publish(path, data)
        record = {
            "action": "install", "path": path, "destination": destination, "uncompress": True,
            "uncompressed_crc32": None, "uncompressed_size": sum(len(v) for v in entries.values() if v is not None),
            "os": None, "compressed_crc32": crc_of(data), "compressed_size": len(data), "target": None,
        }
        if not keep_tree:
            # A single-file archive: the extracted file is the destination.
            (only,) = [v for v in entries.values() if v is not None]
            record["uncompressed_crc32"] = crc_of(only)
            if self.sha256:
                record["uncompressed_sha256"] = sha256_of(only)
        if self.sha256:
            record["compressed_sha256"] = sha256_of(data)
        record.update(extra)
        self.files.append(record)
        return record

    def add_patch(self, from_version: str, path: str, old: bytes, new: bytes, destination: str,
                  as_archive: bool = False, with_crc: bool = True, **extra) -> dict:
        """A bsdiff patch from `old` to `new`, published as a plain file or inside a ZIP."""
        old_file, new_file = self.work / "old.bin", self.work / "new.bin"
        old_file.write_bytes(old)
        new_file.write_bytes(new)
        diff = self.work / "patch.bsd"
        subprocess.run(["bsdiff", str(old_file), str(new_file), str(diff)], check=True)
        diff_data = diff.read_bytes()
        if as_archive:
            inner = Path(path).name[: -len(".zip")]
            archive = self.work / Path(path).name
            make_zip(archive, {inner: diff_data}, "python-deflate", self.work / "patchsrc")
            data = archive.read_bytes()
            record = {"action": "patch", "path": path, "destination": destination, "uncompress": True,
                      "uncompressed_crc32": crc_of(diff_data) if with_crc else None,
                      "compressed_crc32": crc_of(data), "compressed_size": len(data)}
        else:
            data = diff_data
            record = {"action": "patch", "path": path, "destination": destination, "uncompress": False,
                      "uncompressed_crc32": crc_of(data), "uncompressed_size": len(data)}
        if self.sha256:
            record["compressed_sha256"] = sha256_of(data)
            record["uncompressed_sha256"] = sha256_of(diff_data)
        record.update(extra)
        self._publish(path, data)
        for p in self.patches:
            if p["version"] == from_version:
                p["files"].append(record)
                break
        else:
            self.patches.append({"version": from_version, "files": [record]})
        return record

    def write(self, plain_too: bool = True):
        doc = {"version": self.doc_version, "platform": self.platform,
               "files": self.files, "patches": self.patches}
        (self.dir / "Manifest.hdiffpatch.json").write_text(json.dumps(doc, indent=2))
        if plain_too:
            plain = dict(doc, patches=[])
            (self.dir / "Manifest.json").write_text(json.dumps(plain, indent=2))

    def documents(self):
        return [d for d in (self.dir / "Manifest.hdiffpatch.json", self.dir / "Manifest.json") if d.exists()]

    def sign(self, key: Path, comment: str = None, tool=None):
        """Signs the written documents with the trusted comment "version:<version folder>" (or
        `comment`): with the real minisign unless `tool(document, key, comment)` is given."""
        comment = comment if comment is not None else "version:" + self.version
        for document in self.documents():
            (tool or minisign_sign)(document, key, comment)


def make_zip(archive: Path, entries: dict, tool: str, scratch: Path):
    """Writes `entries` (name → bytes, or None for a directory entry) with a real tool."""
    if archive.exists():
        archive.unlink()
    if tool.startswith("python-"):
        method = {"python-deflate": zipfile.ZIP_DEFLATED, "python-stored": zipfile.ZIP_STORED,
                  "python-bzip2": zipfile.ZIP_BZIP2, "python-lzma": zipfile.ZIP_LZMA}[tool]
        with zipfile.ZipFile(archive, "w", compression=method) as z:
            for name, data in entries.items():
                if data is None:
                    z.writestr(zipfile.ZipInfo(name.rstrip("/") + "/"), b"")
                else:
                    info = zipfile.ZipInfo(name)
                    info.compress_type = method
                    info.external_attr = 0o100644 << 16
                    info.create_system = 3
                    z.writestr(info, data)
        return
    if scratch.exists():
        shutil.rmtree(scratch)
    scratch.mkdir(parents=True)
    for name, data in entries.items():
        p = scratch / name
        if data is None:
            p.mkdir(parents=True, exist_ok=True)
        else:
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_bytes(data)
    names = sorted(entries)
    if tool.startswith("7z-"):
        method = tool[3:]
        subprocess.run(["7zz", "a", "-tzip", f"-mm={method}", str(archive.resolve()), *names],
                       cwd=scratch, check=True, stdout=subprocess.DEVNULL)
    elif tool == "zip":
        subprocess.run(["zip", "-q", "-r", str(archive.resolve()), *names], cwd=scratch, check=True)
    else:
        raise ValueError(tool)
