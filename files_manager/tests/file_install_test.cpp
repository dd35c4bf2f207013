// The per-file pipeline against a loopback server, real archives and the real patch tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "file.hpp"
#include "loopback_servers.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "test_support.hpp"

namespace fileherd {
namespace {

namespace fs = std::filesystem;

using fileherd::testing::read_file;
using fileherd::testing::write_file;
// Takes a path, not bytes, which is why the publishers below first write their content under work_
// and then ask for its checksum.
const auto crc_of = fileherd::testing::crc_of_file;

// Serves files from a map; counts requests per path; can fail a path a number of times.
class FileServer {
 public:
  // The handler is registered before start(), so no request can arrive without a route. It runs on
  // the server's own threads, so it takes the same mutex as the methods the test thread calls.
  FileServer() {
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // Counted before the failure and 404 branches, so hits() includes requests that were
      // answered with an error. The retry test depends on this to count its failed attempts.
      ++hits_[req.path];
      // Looked up before the files, so a published path can still fail. Each refusal uses up one
      // count: after fail(path, 2) two requests get 503 and the third gets the content.
      if (auto f = failures_.find(req.path); f != failures_.end() && f->second > 0) {
        --f->second;
        res.status = 503;
        return;
      }
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    server_.start();
  }
  std::string endpoint() const { return server_.base(); }
  // Replaces any content already at the path, and may be called while the server is running
  // because the handler reads the map under the same lock.
  void put(const std::string& path, std::string data) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(data);
  }
  // Sets the remaining count and does not add to it, so a second call discards whatever was left
  // of the first.
  void fail(const std::string& path, int times) {
    std::lock_guard lock(mutex_);
    failures_[path] = times;
  }
  // Indexing adds a zero entry for a path that was not requested yet, so the answer is 0 and not
  // an error. That insertion is also why the method is not const.
  int hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    return hits_[path];
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> files_;  // guarded by mutex_
  std::map<std::string, int> failures_;       // guarded by mutex_
  std::map<std::string, int> hits_;           // guarded by mutex_
  // Last, so it stops serving before the maps its handler reads go away.
  fileherd::testing::HttpServer server_;
};

// Each test gets a fresh fixture with its own server and directory tree. The publish methods build
// content under work_, take its checksum there, put it on the server and return the matching
// record, which the test may alter before passing it to install() or process().
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    work_ = root_ / "work";
    fs::create_directories(work_);
    // A record's path is requested below this prefix, so "/data/r.bin" arrives at the server as
    // "/1.1/data/r.bin". The publish methods therefore add "/1.1" to the key they store, and
    // hits() and fail() need the full form too.
    context_.files_address = server_.endpoint() + "/1.1";
    context_.install_directory = root_ / "client";
    context_.temp_directory = root_ / "client/temp";
    context_.partial_directory = root_ / "client.partial";
    context_.patch_tool =
        std::string(FILEHERD_SOURCE_DIR) + "/files_manager/tests/tools/bspatch-tool";
    // Keeps the retry test quick; its expected log lines, 1ms and then 2ms, follow from this
    // value.
    context_.retry_base_delay = std::chrono::milliseconds(1);
    // The key arrives as a view, and emplace_back copies it into an owned string, so the recorded
    // calls stay valid after the callback returns. The lock pairs with the one in
    // progress_calls().
    progress_ = [this](std::string_view key, double fraction) {
      std::lock_guard lock(mutex_);
      progress_calls_.emplace_back(key, fraction);
    };
  }

  // Publishes `data` at `path` of version 1.1 as a plain file record.
  GameFile publish_plain(const std::string& path, const std::string& destination,
                         std::string data) {
    write_file(work_ / "plain", data);
    GameFile f;
    f.path = path;
    f.destination = destination;
    f.uncompressed_crc32 = crc_of(work_ / "plain");
    // Has to be read before the put() below, which moves data away.
    f.uncompressed_size = static_cast<std::int64_t>(data.size());
    server_.put("/1.1" + path, std::move(data));
    return f;
  }

  // Publishes `body` as the patch record /patches/a.bin.diff.bsd for `target`.
  GameFile publish_patch_for(const GameFile& target, std::string body) {
    // The body need not be a real patch. The record's checksum is taken from whatever is served,
    // so the download passes and a bad body is first noticed when the patch is applied.
    write_file(work_ / "patch", body);
    GameFile p;
    p.action = Action::Patch;
    p.path = "/patches/a.bin.diff.bsd";
    // This is the key under which the patch's own progress is reported; the file being patched is
    // named by the target's destination.
    p.destination = "/patches/a.bin";
    // The target is copied, so changes the caller makes to its own record afterwards do not reach
    // the patch record.
    p.target = std::make_shared<const GameFile>(target);
    p.uncompressed_crc32 = crc_of(work_ / "patch");
    server_.put("/1.1" + p.path.str(), std::move(body));
    return p;
  }

  // Publishes a ZIP (python zipfile) of `entries` at `path`.
  GameFile publish_zip(const std::string& path, const std::string& destination,
                       const std::vector<std::pair<std::string, std::string>>& entries,
                       bool with_uncompressed_crc) {
    fs::path src = work_ / "zipsrc";
    // Starts from an empty tree, so a name that was a file in one call can be a directory in the
    // next.
    fs::remove_all(src);
    std::string names;
    for (const auto& [name, data] : entries) {
      write_file(src / name, data);
      // Each name becomes a single-quoted shell argument, so entry names must not contain a single
      // quote themselves.
      names += " '" + name + "'";
    }
    fs::path archive = work_ / "out.zip";
    fs::remove(archive);
    // Changing into the source tree first makes the stored entry names relative, such as
    // "tree/a.txt". Python sees the archive path as sys.argv[1] and the entry names from
    // sys.argv[2] on.
    std::string cmd = "cd '" + src.string() +
                      "' && python3 -c \"import zipfile,sys\nwith "
                      "zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:\n  [z.write(n) "
                      "for n in sys.argv[2:]]\" '" +
                      archive.string() + "'" + names;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a record.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    GameFile f;
    f.path = path;
    f.destination = destination;
    f.uncompress = true;
    f.compressed_crc32 = crc_of(archive);
    // Covers the first entry alone, so pass true for archives with one entry and false for trees.
    // The entry list must not be empty when this is true.
    if (with_uncompressed_crc) f.uncompressed_crc32 = crc_of(src / entries.front().first);
    server_.put("/1.1" + path, read_file(archive));
    return f;
  }

  // Needs a bsdiff program on the PATH, called with old file, new file and output in that order.
  // The patch is returned by value because the next call overwrites the same work files.
  std::string bsdiff(std::string_view old_data, std::string_view new_data) {
    write_file(work_ / "old", old_data);
    write_file(work_ / "new", new_data);
    std::string cmd = "bsdiff '" + (work_ / "old").string() + "' '" + (work_ / "new").string() +
                      "' '" + (work_ / "diff").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return read_file(work_ / "diff");
  }

  // Returns a copy taken under the lock, so a test can walk the list without holding the mutex.
  std::vector<std::pair<std::string, double>> progress_calls() {
    std::lock_guard lock(mutex_);
    return progress_calls_;
  }

  FileServer server_;
  fileherd::testing::TempDir dir_;
  fs::path root_, work_;
  PipelineContext context_;
  ProgressCallback progress_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, double>> progress_calls_;  // guarded by mutex_
};

TEST_F(PipelineTest, PlainFileIntoADirectoryThatDoesNotExistYet) {
  // The published path and the destination differ on purpose: the request uses the first, while
  // the installed file and the progress key use the second.
  GameFile f = publish_plain("/data/deep/x.bin", "/data/deep/er/x.bin", std::string(100'000, 'x'));
  auto result = install(f, context_, progress_, {});
  ASSERT_TRUE(result.ok()) << result.error().error.long_form();
  EXPECT_EQ(result->path, f.path);
  EXPECT_EQ(read_file(context_.install_directory / "data/deep/er/x.bin"),
            std::string(100'000, 'x'));
  auto calls = progress_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (std::pair<std::string, double>{"/data/deep/er/x.bin", 1.0}));
  // The call before the last is expected at 0.9, which leaves the final tenth for what follows the
  // download.
  EXPECT_NEAR(calls[calls.size() - 2].second, 0.9, 1e-9);

  // A moved file that differs from its record ends the attempt with FileInstallCrc.
  GameFile bad = publish_plain("/data/y.bin", "/data/y.bin", "yyy");
  // For a plain file the uncompressed CRC describes the downloaded bytes themselves, so being off
  // by one already fails the download, with FileInstallDownload.
  bad.uncompressed_crc32 = *bad.uncompressed_crc32 + 1;
  // The download checks the same CRC first, so make it pass there and fail after the move.
  GameFile archive = publish_zip("/data/z.bin.zip", "/data/z.bin", {{"z.bin", "zzz"}}, true);
  // The compressed CRC is still right, so the archive downloads normally. The wrong value is met
  // when the entry is extracted, which gives FileInstallUnzip.
  archive.uncompressed_crc32 = 12345;
  auto failed = install(archive, context_, progress_, {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, ErrorCode::FileInstallUnzip);
  EXPECT_EQ(failed.error().error.message(), "CRC mismatch for extracted file.");
  auto download_failed = install(bad, context_, progress_, {});
  ASSERT_FALSE(download_failed.ok());
  EXPECT_EQ(download_failed.error().code, ErrorCode::FileInstallDownload);
}

// A record's mode is the installed file's, whatever its download gave it: a plain download is
// created with the default mode, an archive entry may say other bits. A record planned for its
// mode alone gets it without a request while its bytes are right, and is fetched when they
// changed since the check.
TEST_F(PipelineTest, TheRecordsModeIsTheInstalledFilesAndAModeAloneFetchesNothing) {
  // lstat reports on the entry itself and does not follow a link. The mask drops the file type and
  // keeps the permission, setuid, setgid and sticky bits, so a leftover setuid bit would show up
  // in the comparisons.
  auto mode_of = [&](const char* relative) {
    struct stat st {};
    EXPECT_EQ(::lstat((context_.install_directory / relative).c_str(), &st), 0) << relative;
    return st.st_mode & 07777;
  };
  GameFile plain = publish_plain("/bin/tool", "/bin/tool", "#!/bin/sh\necho tool\n");
  plain.mode = 0755;
  GameFile zipped = publish_zip("/bin/x.zip", "/bin/x", {{"x", "x data"}}, true);
  zipped.mode = 04700;  // no setuid bit from a download
  GameFile none = publish_plain("/bin/plain", "/bin/plain", "no mode");
  for (const GameFile& f : {plain, zipped, none})
    ASSERT_TRUE(install(f, context_, progress_, {}).ok()) << f.path;
  EXPECT_EQ(mode_of("bin/tool"), 0755u);
  // The record asked for 04700, which is setuid plus 0700; the setuid bit is dropped and the
  // permission bits are kept.
  EXPECT_EQ(mode_of("bin/x"), 0700u);
  EXPECT_FALSE(mode_differs(plain, context_.install_directory / "bin/tool"));
  // A record without a mode has nothing to compare, so it does not differ from the file on disk.
  EXPECT_FALSE(mode_differs(none, context_.install_directory / "bin/plain"));

  fs::permissions(context_.install_directory / "bin/tool", fs::perms(0644));
  EXPECT_TRUE(mode_differs(plain, context_.install_directory / "bin/tool"));
  GameFile mode_only = plain;
  mode_only.mode_only = true;
  // Taken after the first install, which already made a request, so the checks below compare
  // against this baseline and not against zero.
  const int fetched = server_.hits("/1.1/bin/tool");
  ASSERT_TRUE(install(mode_only, context_, progress_, {}).ok());
  EXPECT_EQ(mode_of("bin/tool"), 0755u);
  EXPECT_EQ(server_.hits("/1.1/bin/tool"), fetched);

  // Bytes changed after the check: the file is fetched again, and gets its mode.
  write_file(context_.install_directory / "bin/tool", "changed");
  // Rewriting the content leaves the existing mode in place, so the mode is changed separately.
  // Otherwise the final 0755 check could pass without the install setting anything.
  fs::permissions(context_.install_directory / "bin/tool", fs::perms(0600));
  ASSERT_TRUE(install(mode_only, context_, progress_, {}).ok());
  EXPECT_EQ(server_.hits("/1.1/bin/tool"), fetched + 1);
  EXPECT_EQ(read_file(context_.install_directory / "bin/tool"), "#!/bin/sh\necho tool\n");
  EXPECT_EQ(mode_of("bin/tool"), 0755u);
}

TEST_F(PipelineTest, ArchiveWhoseEntryIsNotTheDestinationFailsTheDestinationCheck) {
  // The entry matches the record's CRC as it is written, but it is not the destination: the
  // destination is then checked on disk, where nothing is, and the attempt fails.
  GameFile other = publish_zip("/data/w.bin.zip", "/data/w.bin", {{"other.bin", "www"}}, true);
  auto failed = install(other, context_, progress_, {});
  ASSERT_FALSE(failed.ok());
  // An entry that fails its checksum during extraction gives FileInstallUnzip; this code means
  // extraction succeeded and the later look at the destination did not.
  EXPECT_EQ(failed.error().code, ErrorCode::FileInstallCrc);
  EXPECT_EQ(failed.error().error.message(),
            "CRC mismatch of unzipped file. File: " +
                platform::text::debug(context_.install_directory / "data/w.bin"));
}

TEST_F(PipelineTest, ArchivesAreRemovedOnlyWithAnUncompressedCrc) {
  GameFile single = publish_zip("/data/s.bin.zip", "/data/s.bin", {{"s.bin", "single"}}, true);
  // Without an uncompressed CRC the record has no checksum for the extracted files, only one for
  // the archive. The archive is therefore kept as the reference for later checks.
  GameFile tree = publish_zip("/data/tree.zip", "/data/tree",
                              {{"tree/a.txt", "a"}, {"tree/b/c.txt", "c"}}, false);
  ASSERT_TRUE(install(single, context_, progress_, {}).ok());
  ASSERT_TRUE(install(tree, context_, progress_, {}).ok());
  EXPECT_EQ(read_file(context_.install_directory / "data/s.bin"), "single");
  // Entries are extracted next to the destination and not inside it: "tree/b/c.txt" lands at
  // data/tree/b/c.txt, since the entry name already brings the "tree" directory.
  EXPECT_EQ(read_file(context_.install_directory / "data/tree/b/c.txt"), "c");
  EXPECT_FALSE(fs::exists(context_.temp_directory / "data/s.bin.zip"));
  EXPECT_TRUE(fs::exists(context_.temp_directory / "data/tree.zip"));
  // And the kept archive proves the tree intact where install left it.
  EXPECT_TRUE(is_archive_available(tree, context_.install_directory, context_.temp_directory,
                                   *tree.compressed_crc32));
}

TEST_F(PipelineTest, ClientBundleIsReplacedWhole) {
  // The new archive does not contain this file, so extracting over the old bundle would leave it
  // behind. Its absence afterwards shows that the whole directory was removed first.
  write_file(context_.install_directory / "QLMClient.app/Contents/stale.txt", "stale");
  GameFile client = publish_zip("/QLMClientOSX.zip", "/QLMClientOSX",
                                {{"QLMClient.app/Contents/MacOS/QLMClient", "bin"}}, false);
  // Debug level is needed because the test reads the removal message as the first captured line.
  platform::log::Capture capture(platform::log::Level::Debug);
  ASSERT_TRUE(install(client, context_, progress_, {}).ok());
  EXPECT_FALSE(fs::exists(context_.install_directory / "QLMClient.app/Contents/stale.txt"));
  EXPECT_EQ(read_file(context_.install_directory / "QLMClient.app/Contents/MacOS/QLMClient"),
            "bin");
  auto lines = capture.messages("fileherd::file");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Remove old QLMClient.app directory: \"" +
                          (context_.install_directory / "QLMClient.app").string() + "\"");

  // A missing bundle only warns; the bundle is removed even when the extraction then fails.
  fs::remove_all(context_.install_directory / "QLMClient.app");
  GameFile broken = client;
  broken.uncompressed_crc32 = 1;  // every entry is checked against it and fails
  auto failed = install(broken, context_, progress_, {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, ErrorCode::FileInstallUnzip);
  auto warnings = capture.records();
  bool warned = false;
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // end of the message open. Code 2 is ENOENT, for a directory that does not exist.
  for (const auto& r : warnings)
    if (r.level == platform::log::Level::Warn &&
        r.message.rfind("Failed to remove old QLMClientOSX directory: \"" +
                            (context_.install_directory / "QLMClientOSX").string() +
                            "\". Error Os { code: 2, kind: NotFound",
                        0) == 0)
      warned = true;
  EXPECT_TRUE(warned);
}

TEST_F(PipelineTest, PatchesInBothPublishedForms) {
  const std::string old_a(50'000, 'a'), new_a = old_a + "tail";
  const std::string old_b(30'000, 'b'), new_b = "head" + old_b;
  GameFile target_a = publish_plain("/data/a.bin", "/data/a.bin", new_a);
  GameFile target_b = publish_plain("/data/b.bin", "/data/b.bin", new_b);
  // The old versions must be on disk first, because a patch is applied to the installed file.
  write_file(context_.install_directory / "data/a.bin", old_a);
  write_file(context_.install_directory / "data/b.bin", old_b);

  // A plain patch file.
  std::string diff_a = bsdiff(old_a, new_a);
  write_file(work_ / "da", diff_a);
  GameFile plain;
  plain.action = Action::Patch;
  plain.path = "/patches/a.bin.diff.bsd";
  plain.destination = "/data/a.bin";
  // The checksum is that of the patch file itself. The checksum of the patched result belongs to
  // the target record.
  plain.uncompressed_crc32 = crc_of(work_ / "da");
  plain.target = std::make_shared<const GameFile>(target_a);
  server_.put("/1.1/patches/a.bin.diff.bsd", diff_a);

  // A patch inside an archive, as the publishing side usually sends them.
  std::string diff_b = bsdiff(old_b, new_b);
  // With true, the record carries two checksums, one for the archive and one for the diff inside
  // it. The entry is named after the diff and not after the destination, which is accepted for a
  // patch.
  GameFile zipped =
      publish_zip("/patches/b.bin.diff.zip", "/data/b.bin", {{"b.bin.diff", diff_b}}, true);
  zipped.action = Action::Patch;
  zipped.target = std::make_shared<const GameFile>(target_b);

  for (const GameFile* p : {&plain, &zipped}) {
    auto result = install(*p, context_, progress_, {});
    ASSERT_TRUE(result.ok()) << p->path << ": " << result.error().error.long_form();
    // The returned record is the patch, still holding its target, and not the target record alone.
    EXPECT_TRUE(result->target) << p->path;
  }
  EXPECT_EQ(read_file(context_.install_directory / "data/a.bin"), new_a);
  EXPECT_EQ(read_file(context_.install_directory / "data/b.bin"), new_b);
  // The full files were published as well, so a fallback would have produced the same bytes. Zero
  // requests for them show that the patches did the work.
  EXPECT_EQ(server_.hits("/1.1/data/a.bin"), 0);
  EXPECT_EQ(server_.hits("/1.1/data/b.bin"), 0);
}

TEST_F(PipelineTest, FailedPatchFallsBackToTheFullFile) {
  GameFile target = publish_plain("/data/a.bin", "/data/a.bin", "the new file");
  write_file(context_.install_directory / "data/a.bin", "the old file");
  // The checksum matches this text, so the download succeeds and the failure comes from the patch
  // tool, as the FilePatchExecute code in the log confirms.
  GameFile p = publish_patch_for(target, "garbage, not a patch");

  platform::log::Capture capture(platform::log::Level::Warn);
  auto result = install(p, context_, progress_, {});
  ASSERT_TRUE(result.ok()) << result.error().error.long_form();
  // The caller gets back the record it passed in, even though the full file was installed in place
  // of the patch.
  EXPECT_EQ(result->path, p.path);
  EXPECT_EQ(read_file(context_.install_directory / "data/a.bin"), "the new file");
  auto calls = progress_calls();
  // Looks for a finished call under the given key at any position, so the test does not fix the
  // order in which the target and the patch complete.
  auto done = [&](const std::string& key) {
    for (const auto& c : calls)
      if (c.first == key && c.second == 1.0) return true;
    return false;
  };
  EXPECT_TRUE(done("/data/a.bin"));
  EXPECT_TRUE(done("/patches/a.bin"));
  auto records = capture.records();
  int fallbacks = 0, tool_errors = 0;
  for (const auto& r : records) {
    if (r.message.rfind(
            "Failed to patch - fallback to full install, file: GameFile { action: Patch", 0) == 0 &&
        r.message.find("error: ErrorWithCode { code: FilePatchExecute") != std::string::npos)
      ++fallbacks;
    if (r.level == platform::log::Level::Error && r.message.rfind("HDiffPatch :: stderr: ", 0) == 0)
      ++tool_errors;
  }
  EXPECT_EQ(fallbacks, 1);
  EXPECT_EQ(tool_errors, 1);

  // When the fallback's own download fails, the attempt fails; the next one tries the patch again.
  write_file(context_.install_directory / "data/a.bin", "the old file");
  server_.fail("/1.1/data/a.bin", 1);
  int patch_hits = server_.hits("/1.1/patches/a.bin.diff.bsd");
  auto failed = install(p, context_, progress_, {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, ErrorCode::FileInstallDownload);
  ASSERT_TRUE(install(p, context_, progress_, {}).ok());
  // One request comes from the attempt that failed and one from the attempt after it, so the
  // downloaded patch was not reused between them.
  EXPECT_EQ(server_.hits("/1.1/patches/a.bin.diff.bsd"), patch_hits + 2);

  // A patch the server no longer has falls back too.
  write_file(context_.install_directory / "data/a.bin", "the old file");
  GameFile gone = p;
  // Nothing is published here, so the server answers 404 and the failure happens at the download
  // and not in the tool.
  gone.path = "/patches/gone.diff.bsd";
  ASSERT_TRUE(install(gone, context_, progress_, {}).ok());
  EXPECT_EQ(read_file(context_.install_directory / "data/a.bin"), "the new file");
}

TEST_F(PipelineTest, HostilePatchOutputIsNeitherWrittenThroughALinkNorLeftBehind) {
  // A tool that writes a large wrong result at its output path and claims success.
  const fs::path tool = work_ / "hostile-tool";
  // "$3" is the output path in the tool's arguments, and 2097152 bytes are 2 MiB of zeros. Since
  // the script exits with 0, the wrong result can be noticed only by examining the output.
  write_file(tool, "#!/bin/sh\nhead -c 2097152 /dev/zero > \"$3\"\nexit 0\n");
  // write_file creates the script without execute permission, so it could not be started without
  // this.
  fs::permissions(tool, fs::perms(0755));
  context_.patch_tool = tool.string();
  GameFile target = publish_plain("/data/a.bin", "/data/a.bin", "the new file");
  write_file(context_.install_directory / "data/a.bin", "the old file");
  GameFile p = publish_patch_for(target, "a patch");
  // Gives the paths install() will use for this record, so the link can be planted at the tool's
  // output path in advance.
  const auto places = places_of(p, context_.install_directory, context_.temp_directory);
  ASSERT_TRUE(places);
  const fs::path outside = work_ / "outside.bin";
  write_file(outside, "precious");
  fs::create_directories(places->patch_output.parent_path());
  // The script's shell redirection follows links. If this one were still there when the tool runs,
  // the zeros would replace the content of outside.bin.
  fs::create_symlink(outside, places->patch_output);

  auto result = install(p, context_, progress_, {});
  ASSERT_TRUE(result.ok()) << result.error().error.long_form();
  EXPECT_EQ(read_file(context_.install_directory / "data/a.bin"), "the new file");
  EXPECT_EQ(read_file(outside), "precious");
  // The fallback took the full file; nothing of the patch stays in the temporary directory.
  EXPECT_FALSE(fs::exists(fs::symlink_status(places->patch_output)));
  EXPECT_FALSE(fs::exists(places->download));
  EXPECT_FALSE(fs::exists(places->destination));
}

TEST_F(PipelineTest, ProcessRetriesWithGrowingWaits) {
  GameFile f = publish_plain("/data/r.bin", "/data/r.bin", "retried");
  // The first two requests get 503 and the third succeeds, so exactly two retry messages are
  // expected, with the wait growing from 1ms to 2ms.
  server_.fail("/1.1/data/r.bin", 2);
  platform::log::Capture capture(platform::log::Level::Debug);
  auto result = process(f, context_, progress_, {});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(capture.messages("fileherd::utils"),
            (std::vector<std::string>{
                "Failed with error: Failed to download file. Status: 503. File: \"" +
                    server_.endpoint() + "/1.1/data/r.bin\". Iteration: 1. Retrying in 1ms...",
                "Failed with error: Failed to download file. Status: 503. File: \"" +
                    server_.endpoint() + "/1.1/data/r.bin\". Iteration: 2. Retrying in 2ms..."}));

  // Six attempts at most; the last failure is returned unchanged.
  server_.fail("/1.1/data/r.bin", 100);
  // The first half of the test already made three requests, so the attempts are counted as a
  // difference: 3 before and 9 after.
  int before = server_.hits("/1.1/data/r.bin");
  auto failed = process(f, context_, progress_, {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(server_.hits("/1.1/data/r.bin") - before, 6);
  EXPECT_EQ(failed.error().code, ErrorCode::FileInstallDownload);
}

TEST_F(PipelineTest, UnsafeRecordsAreRefusedBeforeAnyRequest) {
  // The destination climbs two levels from the install directory: root_/client/../../evil.bin is
  // evil.bin beside root_, the place the last check looks at.
  GameFile evil = publish_plain("/evil.bin", "/../../evil.bin", "evil");
  auto result = install(evil, context_, progress_, {});
  ASSERT_FALSE(result.ok());
  // The refusal is reported with the download code although no request is made, so the message and
  // the hit count are what tell it apart from a failed transfer.
  EXPECT_EQ(result.error().code, ErrorCode::FileInstallDownload);
  EXPECT_EQ(result.error().error.long_form(), "Unsafe path in manifest. File: \"/../../evil.bin\"");
  EXPECT_EQ(server_.hits("/1.1/evil.bin"), 0);
  EXPECT_FALSE(fs::exists(root_.parent_path() / "evil.bin"));
}

}  // namespace
}  // namespace fileherd
