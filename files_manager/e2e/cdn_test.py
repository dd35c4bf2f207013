"""Through a real CDN cache: Apache Traffic Server as a caching reverse proxy in front of nginx,
the origin, which marks every file of a version as cacheable for ever (what a studio sets on its
CDN). fileherd installs, updates by patches, resumes a cut download (Range and If-Range through
the cache) and checks signed documents through it; a second client is served from the cache,
which the origin's access log shows.

Usage: cdn_test.py --fileherd PATH --patch-tool PATH [unittest arguments]
"""

import os
import signal
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import e2e_test  # noqa: E402
from e2e_test import VARIANT, Case, base_version  # noqa: E402
from events_test import JSON, one, transferred_so_far  # noqa: E402
from gamegen import Version, minisign_keys  # noqa: E402
from interrupt_test import MIB, Job, wait_for  # noqa: E402
from server import Nginx, TrafficServer  # noqa: E402

# A version folder never changes once published, so everything in it may be kept for ever.
CACHE_FOREVER = 'add_header Cache-Control "public, max-age=31536000, immutable";'


class CdnCase(Case):
    def setUp(self):
        super().setUp()
        self.nginx.stop()
        self.nginx = Nginx(self.site, self.tmp / "origin", server_extra=CACHE_FOREVER)
        self.nginx.start()
        self.cdn = TrafficServer(self.nginx.http, self.tmp / "cdn")
        self.cdn.start()

    def tearDown(self):
        self.cdn.stop()
        super().tearDown()

    def through_cdn(self, version, games=None, extra=()):
        """A job through the cache, on `games` (another player's game directory) if given."""
        own = self.games, self.install_dir
        if games:
            games.mkdir(parents=True, exist_ok=True)
            self.games, self.install_dir = games, games / VARIANT
        try:
            return self.fileherd(version, endpoint=self.cdn.http, extra=list(extra))
        finally:
            self.games, self.install_dir = own

    def origin_paths(self):
        """The paths the origin was asked for, in order."""
        return [line.split('"')[1].split()[1] for line in self.nginx.requests() if '"' in line]


class CdnTest(CdnCase):
    def test_a_second_client_is_served_from_the_cache(self):
        v, files = base_version(self.site)
        v.write()
        first = self.through_cdn("1.0", extra=JSON)
        self.assertSuccess(first)
        self.assertEqual(self.installed("data/sound.bin"), files["sound"])
        asked = self.origin_paths()
        self.assertIn("/1.0/Manifest.hdiffpatch.json", asked)
        self.assertEqual(len(asked), len(set(asked)), f"the origin was asked twice for something: {asked}")

        other = self.tmp / "games-2"
        second = self.through_cdn("1.0", games=other, extra=JSON)
        self.assertSuccess(second)
        self.assertEqual((other / VARIANT / "data/sound.bin").read_bytes(), files["sound"])
        self.assertEqual(one(second, "done")["bytesDownloaded"], one(first, "done")["bytesDownloaded"])
        # Everything the second install needed was in the cache: the origin saw nothing of it.
        self.assertEqual(self.origin_paths()[len(asked):], [])

    def test_update_by_patches_through_the_cache(self):
        old_v, old = base_version(self.site)
        old_v.write()
        self.assertSuccess(self.through_cdn("1.0"))
        new_v, new = base_version(self.site, "1.1")
        new_v.add_patch("1.0", "/patches/1.0/a.bin.bsd", old["a"], new["a"], "/data/a.bin")
        new_v.add_patch("1.0", "/patches/1.0/sound.bin.diff.zip", old["sound"], new["sound"], "/data/sound.bin",
                        as_archive=True)
        new_v.write()
        before = len(self.origin_paths())
        run = self.through_cdn("1.1")
        self.assertSuccess(run)
        self.assertTrue(run.has("Installation type: Update"))
        self.assertEqual(self.installed("data/a.bin"), new["a"])
        self.assertEqual(self.installed("data/sound.bin"), new["sound"])
        asked = self.origin_paths()[before:]
        self.assertIn("/1.1/patches/1.0/sound.bin.diff.zip", asked)
        self.assertNotIn("/1.1/data/sound.bin.zip", asked)
        self.assertNotIn("/1.1/data/a.bin", asked)
        # A second player's update costs the origin nothing.
        other = self.tmp / "games-2"
        self.assertSuccess(self.through_cdn("1.0", games=other))
        seen = len(self.origin_paths())
        self.assertSuccess(self.through_cdn("1.1", games=other))
        self.assertEqual(self.origin_paths()[seen:], [])
        self.assertEqual((other / VARIANT / "data/sound.bin").read_bytes(), new["sound"])

    def test_a_cut_download_resumes_through_the_cache(self):
        size = 8 * MIB
        data = os.urandom(size)
        v = Version(self.site, "1.0")
        v.add_plain("/data/big.bin", data)
        v.write()
        job = Job(self, "1.0", endpoint=self.cdn.http, extra=["--maxDownloadSpeed", "2M"] + JSON)
        self.assertTrue(wait_for(lambda: transferred_so_far(job) > size // 4, 60), "the download never got far")
        job.signal(signal.SIGINT)
        first = job.wait(30)
        self.assertEqual(first.status, 130, first.err)

        run = self.through_cdn("1.0", extra=JSON)
        self.assertSuccess(run)
        self.assertEqual(self.installed("data/big.bin"), data)
        f = one(run, "file")
        self.assertGreater(f["bytesResumed"], size // 4)
        self.assertEqual(f["bytesTransferred"] + f["bytesResumed"], size)
        # The origin sent the file at most once: the cache answered the range itself or asked
        # for no more than it lacked.
        self.assertLessEqual(self.origin_paths().count("/1.0/data/big.bin"), 2)

    def test_signed_documents_through_the_cache(self):
        public, secret = minisign_keys(self.tmp / "keys")
        v, files = base_version(self.site, sha256=True)
        v.write()
        v.sign(secret)
        trusted = ["--trustedPublicKey", str(public)]
        self.assertSuccess(self.through_cdn("1.0", extra=trusted))
        self.assertEqual(self.installed("data/sound.bin"), files["sound"])
        asked = self.origin_paths()
        self.assertIn("/1.0/Manifest.hdiffpatch.json.minisig", asked)
        other = self.tmp / "games-2"
        self.assertSuccess(self.through_cdn("1.0", games=other, extra=trusted))
        self.assertEqual(self.origin_paths()[len(asked):], [])
        # A document the cache holds is still checked: another key refuses it.
        stranger, _ = minisign_keys(self.tmp / "other-keys", name="stranger")
        run = self.through_cdn("1.0", games=self.tmp / "games-3", extra=["--trustedPublicKey", str(stranger)])
        self.assertEqual(run.status, 32, run.err)


if __name__ == "__main__":
    e2e_test.main()
