// The local manifest file: reading, lookups, commit suffixes, recording and crash-safe writing,
// against real files in a temporary directory.
#include "manifest.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "test_support.hpp"

namespace fileherd {
namespace {

namespace fs = std::filesystem;
namespace log = platform::log;
const auto slurp = fileherd::testing::read_file;

// GoogleTest builds a new fixture object for each test, so each one starts with its own empty
// temporary directory. `dir_` plays the part of the game directory.
class LocalManifestTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_.path(); }
  void put(const fs::path& path, std::string_view content) {
    // Opening the stream truncates, so a second `put` on the same path replaces the content. The
    // stream closes on return, which flushes the text before the test reads the file.
    std::ofstream out(path, std::ios::binary);
    out << content;
  }
  // Sorted because `directory_iterator` gives entries in no set order. Tests compare the result
  // with the one expected name to show that a write left no other file beside the manifest.
  std::vector<std::string> directory_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Reading the game directory fails as an unreadable manifest.json, for `reason`.
  void expect_unreadable(const std::string& reason) const {
    // A failing ASSERT here leaves only this helper, not the calling test. Callers that try
    // several kinds of file put a SCOPED_TRACE in front, so that a failure tells which kind it
    // was.
    auto local = LocalManifest::read(dir_);
    ASSERT_FALSE(local.ok());
    EXPECT_EQ(local.error().code, ErrorCode::LocalManifestRead);
    EXPECT_EQ(local.error().error.chain(),
              (std::vector<std::string>{"Failed to read file content", reason}));
  }
  // The program's own wait for another job's lock on the local manifest.
  static constexpr std::chrono::nanoseconds kWait = std::chrono::seconds(30);

  fileherd::testing::TempDir temp_;
  fs::path dir_;
};

TEST_F(LocalManifestTest, MissingFileIsNotInstalled) {
  log::Capture capture;
  auto local = LocalManifest::read(dir_);
  ASSERT_TRUE(local.ok()) << local.error().debug();
  // The path is filled in even when nothing is there, so the same object can later be written to
  // that place.
  EXPECT_EQ(local->path, dir_ / "manifest.json");
  EXPECT_FALSE(local->manifest.has_value());
  EXPECT_EQ(local->get_version("v"), std::nullopt);
  EXPECT_EQ(local->get_version_without_commit_hash("v"), std::nullopt);
  // A missing manifest is an ordinary state: it gives an ok result without a manifest and logs
  // nothing.
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(LocalManifestTest, BrokenLinkCountsAsMissing) {
  // The link itself exists but its target does not. The existence check has to follow the link to
  // come out as "missing" rather than as a read failure.
  fs::create_symlink(dir_ / "nowhere.json", dir_ / "manifest.json");
  auto local = LocalManifest::read(dir_);
  ASSERT_TRUE(local.ok()) << local.error().debug();
  EXPECT_FALSE(local->manifest.has_value());
}

TEST_F(LocalManifestTest, NullDocumentIsAbsentWithoutWarning) {
  // `null` is valid JSON, so it means "no manifest" and parses without complaint. An empty file
  // also ends up without a manifest, but with a warning.
  put(dir_ / "manifest.json", "null\n");
  log::Capture capture;
  auto local = LocalManifest::read(dir_);
  ASSERT_TRUE(local.ok());
  EXPECT_FALSE(local->manifest.has_value());
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(LocalManifestTest, MalformedFilesWarnAndFallBackToEmpty) {
  struct Case {
    std::string content;
    std::string reader_message;
  };
  // Columns count from 1 and point at the character where the reader gave up: column 28 is the
  // digit `1` of the integer version, column 33 the second `{` after a complete 32-character
  // document. Empty input has no character to point at, hence column 0.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\n  \"v\": {\n    \"name\": \"v\"\n  }\n}", "missing field `version` at line 4 column 3"},
      {R"({"v":{"name":"v","version":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 28"},
      {R"({"v":{"name":"v","version":"1"}}{})", "trailing characters at line 1 column 33"},
  };
  for (const auto& c : cases) {
    put(dir_ / "manifest.json", c.content);
    // A new capture for each case keeps the count of records at one; a shared one would add up the
    // warnings of earlier cases.
    log::Capture capture;
    auto local = LocalManifest::read(dir_);
    ASSERT_TRUE(local.ok()) << c.content;
    EXPECT_FALSE(local->manifest.has_value()) << c.content;
    const auto records = capture.records();
    // ASSERT rather than EXPECT, because the lines below index `records[0]`.
    ASSERT_EQ(records.size(), 1u) << c.content;
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "fileherd::manifest");
    EXPECT_EQ(records[0].message,
              "Failed to parse JSON. Fallback to empty file, error: " + c.reader_message);
  }
}

TEST_F(LocalManifestTest, LookupsUseTheKeyNotTheName) {
  // Key and name differ on purpose: `alpha` is found, `beta` is only a name and is not. `Alpha`
  // shows that keys are compared with case.
  put(dir_ / "manifest.json", R"({"alpha": {"name": "beta", "version": "2.5.0_a1b2c3d"}})");
  auto local = LocalManifest::read(dir_);
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local->get_version("alpha"), "2.5.0_a1b2c3d");
  EXPECT_EQ(local->get_version_without_commit_hash("alpha"), "2.5.0");
  EXPECT_EQ(local->get_version("beta"), std::nullopt);
  EXPECT_EQ(local->get_version("Alpha"), std::nullopt);
}

TEST_F(LocalManifestTest, RecordingReplacesOnlyTheConfiguredVariant) {
  put(dir_ / "manifest.json", R"({
  "a": {"name": "a", "version": "1.0_old"},
  "b": {"name": "other-name", "version": "0.9", "note": "kept only as far as entries go"}
})");
  auto local = LocalManifest::read(dir_);
  ASSERT_TRUE(local.ok());
  // Recording changes the object in memory; the file changes only with `write()` below.
  local->record_variant("a", "2.0_abc");
  auto written = local->write();
  ASSERT_TRUE(written.ok()) << written.error().debug();
  // Entry `b` keeps its name although it differs from its key, but loses `note`, since only name
  // and version survive reading and writing. The output is indented by two spaces and has no
  // newline at the end.
  EXPECT_EQ(slurp(dir_ / "manifest.json"), R"({
  "a": {
    "name": "a",
    "version": "2.0_abc"
  },
  "b": {
    "name": "other-name",
    "version": "0.9"
  }
})");
  EXPECT_EQ(directory_names(), std::vector<std::string>{"manifest.json"});
}

TEST_F(LocalManifestTest, RecordingIntoAnAbsentManifestWritesOneEntry) {
  auto local = LocalManifest::read(dir_);
  ASSERT_TRUE(local.ok());
  local->record_variant("example-variant", "2.5.0_a1b2c3d");
  ASSERT_TRUE(local->write().ok());
  EXPECT_EQ(slurp(dir_ / "manifest.json"), R"({
  "example-variant": {
    "name": "example-variant",
    "version": "2.5.0_a1b2c3d"
  }
})");
  // Reading the file back shows that the written text is accepted by the program's own reader, not
  // just equal to the expected string.
  auto again = LocalManifest::read(dir_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get_version("example-variant"), "2.5.0_a1b2c3d");
}

TEST(CommitSuffixTest, StripsTrailingUnderscoreRun) {
  struct Case {
    std::string_view version, expected;
  };
  // A suffix is the last underscore plus at least one letter or digit, reaching to the end. So
  // `2.5.0_rc_7f3a` loses only `_7f3a`, `1.0.0_1a.b` keeps everything because the dot breaks the
  // run, and `2.5.0_` keeps its underscore because nothing follows it. `_abc` is all suffix and
  // leaves an empty string.
  const Case cases[] = {
      {"1.0.0", "1.0.0"},
      {"1.0.0_1a", "1.0.0"},
      {"1.0.0_1a.b", "1.0.0_1a.b"},
      {"2.5.0_a1b2c3d", "2.5.0"},
      {"2.5.0_rc_7f3a", "2.5.0_rc"},
      {"2.5.0_", "2.5.0_"},
      {"2.5.0_ab-c", "2.5.0_ab-c"},
      {"_abc", ""},
      {"", ""},
      {"2.5.0_\u0661\u0662\u0663", "2.5.0"},  // Arabic-Indic digits are decimal digits
      {"2.5.0_a\u0663b", "2.5.0"},
      {"2.5.0_\u00e9", "2.5.0_\u00e9"},  // letters are ASCII only
      {"2.5.0_ab\n", "2.5.0_ab\n"},      // "$" is the very end, not before a line break
  };
  for (const auto& c : cases) EXPECT_EQ(strip_commit_suffix(c.version), c.expected) << c.version;
}

// The trusted comment names the folder exactly; the document's version drops only the suffix.
TEST(CommitSuffixTest, SignatureBindsTheFolderAndTheDocumentTheVersionWithoutSuffix) {
  struct Case {
    std::string_view folder, comment, document;
  };
  for (const Case& c :
       {Case{"1.0", "version:1.0", "1.0"}, Case{"1.0_aaa", "version:1.0_aaa", "1.0"},
        Case{"2.5.0_a1b2c3d", "version:2.5.0_a1b2c3d", "2.5.0"},
        Case{"2.5.0_rc_7f3a", "version:2.5.0_rc_7f3a", "2.5.0_rc"},
        Case{"2.5.0_", "version:2.5.0_", "2.5.0_"}}) {
    // One folder name gives both values: `1.0_aaa` becomes `version:1.0_aaa` for the comment but
    // `1.0` for the document. Two builds that differ only in the suffix therefore share a document
    // version but not a comment.
    const records::SignedVersion bound = records::signed_version_of(c.folder);
    EXPECT_EQ(bound.comment_field, c.comment) << c.folder;
    EXPECT_EQ(bound.document_version, c.document) << c.folder;
  }
}

TEST_F(LocalManifestTest, FailedExistenceCheck) {
  put(dir_ / "file", "x");
  // The manifest's path then runs through a regular file, so the lookup fails with "Not a
  // directory" instead of "no such file". That must be reported as an error, not taken for a game
  // that is not installed.
  auto local = LocalManifest::read(dir_ / "file");  // a regular file as the game directory
  ASSERT_FALSE(local.ok());
  EXPECT_EQ(local.error().code, ErrorCode::LocalManifestReadCheckIfFileExists);
  EXPECT_EQ(local.error().error.chain(),
            (std::vector<std::string>{"Failed to check if file exists", "Not a directory"}));
}

TEST_F(LocalManifestTest, UnreadableContent) {
  fs::create_directory(dir_ / "manifest.json");
  {
    SCOPED_TRACE("a directory");
    expect_unreadable("Is a directory");
  }
  // The directory has to go first, since `put` cannot open a directory for writing.
  fs::remove(dir_ / "manifest.json");

  // The byte 0xff cannot occur in UTF-8. Text that is not UTF-8 counts as a failed read and
  // returns an error, unlike malformed JSON, which only warns and falls back to an empty manifest.
  put(dir_ / "manifest.json", "{\"v\": {\"name\": \"v\", \"version\": \"1\xff\"}}");
  auto not_utf8 = LocalManifest::read(dir_);
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_EQ(not_utf8.error().code, ErrorCode::LocalManifestRead);
  EXPECT_EQ(not_utf8.error().error.message(), "Failed to read file content");
}

TEST_F(LocalManifestTest, FifoOrDeviceIsUnreadableAtOnce) {
  // Opening a FIFO for reading would wait for a writer for ever, and /dev/zero never ends.
  ASSERT_EQ(::mkfifo((dir_ / "manifest.json").c_str(), 0644), 0);
  {
    SCOPED_TRACE("a FIFO");
    expect_unreadable("Not a regular file");
  }
  // `create_symlink` fails if the name is already taken, so the FIFO is removed first.
  fs::remove(dir_ / "manifest.json");

  // A link reaches a device without the privileges needed to create one, and shows that the file
  // type is checked on the link's target.
  fs::create_symlink("/dev/zero", dir_ / "manifest.json");
  SCOPED_TRACE("a link to /dev/zero");
  expect_unreadable("Not a regular file");
}

// Two jobs of different variants read the file at their starts and write at their ends: the
// second write keeps the first one's entry instead of writing back what it read.
TEST_F(LocalManifestTest, WriteVariantKeepsWhatOtherJobsWroteMeanwhile) {
  put(dir_ / "manifest.json", R"({"old": {"name": "old", "version": "0.9"}})");
  // Both objects are read before either writes, so `second` does not know of `a` when its turn
  // comes.
  auto first = LocalManifest::read(dir_);
  auto second = LocalManifest::read(dir_);
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE(first->write_variant("a", "1.0", kWait).ok());
  ASSERT_TRUE(second->write_variant("b", "2.0", kWait).ok());
  auto after = LocalManifest::read(dir_);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->get_version("old"), "0.9");
  EXPECT_EQ(after->get_version("a"), "1.0");
  EXPECT_EQ(after->get_version("b"), "2.0");
  // The write also brings the object in memory up to date: `second` now holds `old`, `a` and `b`,
  // just as the file does. The recovery below relies on this, as `a` can then come only from
  // memory.
  EXPECT_EQ(slurp(dir_ / "manifest.json"), second->to_json());
  // Replaced meanwhile by something that is no manifest: this job's own reading stands.
  put(dir_ / "manifest.json", "garbage");
  ASSERT_TRUE(second->write_variant("b", "2.1", kWait).ok());
  auto recovered = LocalManifest::read(dir_);
  ASSERT_TRUE(recovered.ok());
  EXPECT_EQ(recovered->get_version("a"), "1.0");
  EXPECT_EQ(recovered->get_version("b"), "2.1");
}

// Another process holding `lock` with util-linux flock(1) until the holder is destroyed.
class ForeignLockHolder {
 public:
  explicit ForeignLockHolder(const fs::path& lock) {
    // flock takes the lock and then starts the inner shell, so the printed pid is proof that the
    // lock is held. The single quotes leave `$$` to that inner shell, and its `exec` lets sleep
    // keep the same pid and the inherited lock. Should the holder not be killed, it ends by itself
    // after 600 seconds.
    const std::string command =
        "exec flock -x '" + lock.string() + "' sh -c 'echo $$; exec sleep 600'";
    pipe_ = ::popen(command.c_str(), "r");
    // The holder's pid comes once the lock is taken.
    if (pipe_ == nullptr || std::fscanf(pipe_, "%d", &pid_) != 1) pid_ = 0;
  }
  ~ForeignLockHolder() {
    // The kill comes before `pclose`, which waits for the command to end and would otherwise block
    // until the sleep is over. The check on the pid matters because `kill` with pid 0 signals the
    // whole process group of the test.
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    if (pipe_ != nullptr) ::pclose(pipe_);
  }
  // A copy would kill the same pid and close the same pipe a second time.
  ForeignLockHolder(const ForeignLockHolder&) = delete;
  ForeignLockHolder& operator=(const ForeignLockHolder&) = delete;

  bool holds() const { return pid_ > 0; }

 private:
  FILE* pipe_ = nullptr;
  int pid_ = 0;
};

// A lock another process keeps is waited for up to the limit, then the write is given up with
// GameDirectoryBusy naming the lock; a stop ends the wait as Interrupted. Neither writes.
TEST_F(LocalManifestTest, WriteVariantWaitsForAForeignLockOnlySoLong) {
  put(dir_ / "manifest.json", R"({"old": {"name": "old", "version": "0.9"}})");
  const std::string before = slurp(dir_ / "manifest.json");
  ForeignLockHolder holder(dir_ / "manifest.json.lock");
  ASSERT_TRUE(holder.holds());
  auto local = LocalManifest::read(dir_);
  ASSERT_TRUE(local.ok());

  // The limit is short to keep the test quick, and it shows up again in the message as `200ms`.
  auto busy = local->write_variant("a", "1.0", std::chrono::milliseconds(200));
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().code, ErrorCode::GameDirectoryBusy);
  EXPECT_EQ(busy.error().error.chain(),
            (std::vector<std::string>{
                "Another job has held the lock of the local manifest for more than 200ms",
                (dir_ / "manifest.json.lock").string()}));

  platform::runtime::StopSource stop;
  // The thread ignores its own stop token and triggers the outer `stop`. The pause gives the write
  // below time to start waiting for the lock.
  auto stopper = platform::runtime::spawn([&](platform::runtime::StopToken) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  // With a limit of one hour, a prompt return can only come from the stop request, not from the
  // time running out.
  auto stopped = local->write_variant("a", "1.0", std::chrono::hours(1), stop.get_token());
  // Joined before the assertions, because a failing ASSERT returns from the test while the
  // thread's lambda still refers to the local `stop`.
  stopper.join();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().code, ErrorCode::Interrupted);
  EXPECT_EQ(slurp(dir_ / "manifest.json"), before);
}

// Anything but a regular file at the lock's place is refused, never written past.
TEST_F(LocalManifestTest, WriteVariantRefusesALockPathThatIsNoFile) {
  put(dir_ / "manifest.json", R"({"old": {"name": "old", "version": "0.9"}})");
  const fs::path lock = dir_ / "manifest.json.lock";
  struct Case {
    std::string_view kind, what;
    // A plain function pointer is enough since the lambdas capture nothing; the link's target is
    // therefore worked out from the path passed in.
    void (*make)(const fs::path&);
  };
  for (const Case& c :
       {Case{"link", "Is a symbolic link",
             [](const fs::path& p) { fs::create_symlink(p.parent_path() / "elsewhere", p); }},
        Case{"directory", "Is a directory", [](const fs::path& p) { fs::create_directory(p); }},
        Case{"fifo", "Is a FIFO",
             [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }}}) {
    // Clears what the previous case made, and does nothing in the first round. For a link it
    // removes the link itself, not what it points to.
    fs::remove_all(lock);
    c.make(lock);
    auto local = LocalManifest::read(dir_);
    ASSERT_TRUE(local.ok()) << c.kind;
    auto written = local->write_variant("a", "1.0", kWait);
    ASSERT_FALSE(written.ok()) << c.kind;
    EXPECT_EQ(written.error().code, ErrorCode::GameDirectoryBusy) << c.kind;
    EXPECT_EQ(written.error().error.chain(),
              (std::vector<std::string>{"The lock file of the local manifest is not a regular file",
                                        lock.string() + ": " + std::string(c.what)}))
        << c.kind;
    EXPECT_EQ(slurp(dir_ / "manifest.json"), R"({"old": {"name": "old", "version": "0.9"}})")
        << c.kind;
  }
  // Opening the lock through the dangling link with creation allowed would have made this file, so
  // its absence shows that the link was not followed.
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(LocalManifestTest, WriteThroughALinkKeepsTheLink) {
  fs::create_directory(dir_ / "real");
  put(dir_ / "real" / "kept.json", "null");
  // The relative target is resolved from the directory holding the link, so it names
  // `real/kept.json` under `dir_`.
  fs::create_symlink("real/kept.json", dir_ / "manifest.json");
  ::chmod((dir_ / "real" / "kept.json").c_str(), 0640);
  // Built directly, without reading, so the test covers `write()` alone.
  LocalManifest local{dir_ / "manifest.json", std::nullopt};
  local.record_variant("v", "1");
  ASSERT_TRUE(local.write().ok());
  EXPECT_TRUE(fs::is_symlink(dir_ / "manifest.json"));
  EXPECT_EQ(slurp(dir_ / "real" / "kept.json"), local.to_json());
  // The mode 0640 set above must survive the write; a newly created replacement file would
  // otherwise get the default permissions.
  EXPECT_EQ((fs::status(dir_ / "real" / "kept.json").permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  std::vector<std::string> real;
  for (const auto& e : fs::directory_iterator(dir_ / "real"))
    real.push_back(e.path().filename().string());
  // The link's target directory is checked too, since a temporary file could be left there instead
  // of beside the link.
  EXPECT_EQ(real, std::vector<std::string>{"kept.json"});
}

TEST_F(LocalManifestTest, WriteIntoAMissingDirectoryFails) {
  put(dir_ / "file", "x");
  // The parent of the path is a regular file, so nothing can be created under it and the write
  // fails with "Not a directory".
  LocalManifest local{dir_ / "file" / "manifest.json", std::nullopt};
  local.record_variant("v", "1");
  auto written = local.write();
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().code, ErrorCode::LocalManifestWrite);
  EXPECT_EQ(written.error().error.chain(),
            (std::vector<std::string>{"Failed to write file content", "Not a directory"}));
}

// A write that fails half-way (here: the file-size limit, which binds root too) leaves the old
// manifest as it was and no temporary file behind.
TEST_F(LocalManifestTest, FailedWriteLeavesTheOldFileIntact) {
  const std::string old = R"({"v":{"name":"v","version":"1"}})";
  put(dir_ / "manifest.json", old);
  auto local = LocalManifest::read(dir_);
  ASSERT_TRUE(local.ok());
  // The long version makes the new text far larger than the 100 bytes allowed below, while the old
  // manifest has only 32.
  local->record_variant("v", std::string(4096, '2'));

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the size limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
  // the write return "File too large" instead.
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so the saved value can be restored without privileges. Both
  // limit and signal handler are put back right after the write, before an assertion can leave the
  // test early.
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = local->write();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);

  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().code, ErrorCode::LocalManifestWrite);
  EXPECT_EQ(written.error().error.chain(),
            (std::vector<std::string>{"Failed to write file content", "File too large"}));
  // The old text must be there byte for byte, neither cut short nor partly overwritten, which
  // shows that the new content did not go straight into the manifest.
  EXPECT_EQ(slurp(dir_ / "manifest.json"), old);
  EXPECT_EQ(directory_names(), std::vector<std::string>{"manifest.json"});
}

}  // namespace
}  // namespace fileherd
