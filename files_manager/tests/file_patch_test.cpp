// patch_file (client/file_patch) with a real patch tool and shell-script tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crc.hpp"
#include "file.hpp"
#include "patch.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/sha256.hpp"
#include "platform/text.hpp"
#include "test_support.hpp"

namespace fileherd {
namespace {

namespace fs = std::filesystem;
using platform::log::Capture;
using platform::log::Level;
using platform::text::debug;

const fs::path kBspatchTool =
    fs::path(FILEHERD_SOURCE_DIR) / "files_manager/tests/tools/bspatch-tool";

using fileherd::testing::crc_of;
using fileherd::testing::read_file;
using fileherd::testing::write_file;

// Deterministic text that compresses poorly enough to make a real diff.
std::string sample(std::size_t lines, unsigned seed) {
  std::string out;
  unsigned x = seed;
  for (std::size_t i = 0; i < lines; ++i) {
    x = x * 1103515245u + 12345u;
    out += "line " + std::to_string(i) + " value " + std::to_string(x % 100000) + "\n";
  }
  return out;
}

// A game directory with its install and temporary directories, and a patch pair inside:
// the patch record P (download path /a/b/c/x.bin.bsdiff.zip, so the patch sits at
// temp/c/x.bin.bsdiff) whose target T is installed at its destination PackFiles/deep/dir/x.bin,
// three levels down, where its download path alone would not put it.
class PatchFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.install_directory = root_ / "game" / "live";
    context_.temp_directory = context_.install_directory / "temp";
    context_.patch_tool = kBspatchTool.string();
    fs::create_directories(context_.temp_directory);

    auto target = std::make_shared<GameFile>();
    target->path = "/data/x.bin.zip";
    target->destination = "/PackFiles/deep/dir/x.bin";
    target->uncompress = true;
    target->uncompressed_crc32 = crc_of(new_content_);
    target_ = target;
    record_.action = Action::Patch;
    record_.path = "/a/b/c/x.bin.bsdiff.zip";
    record_.destination = "/PackFiles/deep/dir/x.bin.bsdiff";
    record_.target = target_;

    patch_path_ = context_.temp_directory / "c" / "x.bin.bsdiff";
    output_path_ = context_.temp_directory / "c" / "x.bin";
    target_path_ = context_.install_directory / "PackFiles" / "deep" / "dir" / "x.bin";
  }
  // The installed old file and a real bsdiff patch from it to the new content.
  void make_real_patch() {
    write_file(target_path_, old_content_);
    fs::path new_file = root_ / "new.bin";
    write_file(new_file, new_content_);
    fs::create_directories(patch_path_.parent_path());
    auto made = platform::process::run(
        "/usr/bin/bsdiff", {target_path_.string(), new_file.string(), patch_path_.string()});
    ASSERT_TRUE(made.ok()) << made.error().long_form();
    ASSERT_TRUE(made->success()) << made->standard_error;
  }

  // A patch tool of our own: a shell script with `body`, made executable.
  std::string tool(std::string_view name, std::string_view body) {
    fs::path path = root_ / name;
    write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  std::vector<std::string> lines(const Capture& capture, Level level) {
    std::vector<std::string> out;
    for (const auto& r : capture.records())
      if (r.level == level) out.push_back(r.message);
    return out;
  }

  fileherd::testing::TempDir root_;
  PipelineContext context_;
  GameFile record_;
  std::shared_ptr<const GameFile> target_;
  fs::path patch_path_, output_path_, target_path_;
  const std::string old_content_ = sample(4000, 1);
  const std::string new_content_ = sample(3000, 1) + "inserted\n" + sample(1200, 7);
};

TEST_F(PatchFileTest, RealPatchReplacesTheTargetAndRemovesThePatch) {
  make_real_patch();
  Capture capture(Level::Debug);
  auto result = patch_file(record_, context_, {});
  ASSERT_TRUE(result.ok()) << result.error().debug();

  EXPECT_TRUE(read_file(target_path_) == new_content_);
  EXPECT_FALSE(fs::exists(patch_path_));
  EXPECT_FALSE(fs::exists(output_path_));
  EXPECT_THAT(capture.messages(kPatchLogTarget),
              ::testing::ElementsAre(
                  fmt::format("Patching file: {}, diff: {}, destination: {}", debug(target_path_),
                              debug(patch_path_), debug(output_path_)),
                  ::testing::StartsWith("HDiffPatch :: stdout: ")));
  EXPECT_TRUE(lines(capture, Level::Warn).empty());
  EXPECT_TRUE(lines(capture, Level::Error).empty());
}

// The target's SHA-256, when its record has one, must hold beside the CRC: a result with the
// right CRC and other bytes is the CRC mismatch of the patched file.
TEST_F(PatchFileTest, ResultMustHaveTheTargetsSha256) {
  const std::string right = platform::sha256::to_hex(platform::sha256::of(new_content_));
  std::string wrong = right;
  wrong[0] = wrong[0] == 'f' ? 'e' : 'f';
  for (const std::string& sha : {wrong, right}) {
    make_real_patch();
    auto target = std::make_shared<GameFile>(*target_);
    target->uncompressed_sha256 = sha;
    record_.target = target;
    auto result = patch_file(record_, context_, {});
    if (sha == right) {
      ASSERT_TRUE(result.ok()) << result.error().debug();
      EXPECT_TRUE(read_file(target_path_) == new_content_);
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, ErrorCode::FilePatchCrc);
    EXPECT_EQ(result.error().error.long_form(),
              "SHA-256 mismatch of patched file. File: " + debug(output_path_));
    EXPECT_TRUE(read_file(target_path_) == old_content_);
  }
}

// A tool that fails, however it fails, leaves the installed file as it was and the patch in
// place for the fallback to the full file; what it wrote to its standard error is logged once.
TEST_F(PatchFileTest, FailingToolsLeaveTheTargetUntouched) {
  struct Case {
    const char* name;
    std::optional<std::string> body;  // the tool's script; absent: no tool at that path
    ErrorCode code;
    std::vector<std::string> chain;
    std::vector<std::string> error_lines;
    std::optional<std::string> output;  // what is left at the output path, if anything
  };
  const std::string failed = "Failed to patch file: " + debug(target_path_);
  const std::string mismatch = "CRC mismatch of patched file. File: " + debug(output_path_);
  const Case cases[] = {
      {"exits with 1",
       "printf 'corrupt patch: bad header' >&2; exit 1",
       ErrorCode::FilePatchExecute,
       {failed},
       {"HDiffPatch :: stderr: corrupt patch: bad header"},
       std::nullopt},
      {"killed by a signal",
       "printf 'dying' >&2; kill -KILL $$",
       ErrorCode::FilePatchExecute,
       {failed},
       {"HDiffPatch :: stderr: dying"},
       std::nullopt},
      {"writes nothing", "exit 0", ErrorCode::FilePatchCrc, {mismatch}, {}, std::nullopt},
      {"writes the wrong output",
       "printf 'not it' > \"$3\"",
       ErrorCode::FilePatchCrc,
       {mismatch},
       {},
       "not it"},
      {"does not exist",
       std::nullopt,
       ErrorCode::FilePatchExecute,
       {failed, "No such file or directory"},
       {},
       std::nullopt},
  };
  make_real_patch();
  const std::string patch = read_file(patch_path_);
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove(output_path_, ec);
    context_.patch_tool = c.body ? tool(c.name, *c.body) : (root_ / "no-such-tool").string();
    Capture capture(Level::Debug);
    auto result = patch_file(record_, context_, {});
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
    EXPECT_EQ(result.error().error.chain(), c.chain) << c.name;
    EXPECT_EQ(lines(capture, Level::Error), c.error_lines) << c.name;
    EXPECT_TRUE(read_file(target_path_) == old_content_) << c.name << ": target changed";
    EXPECT_TRUE(fs::exists(patch_path_) && read_file(patch_path_) == patch) << c.name;
    if (c.output) {
      EXPECT_EQ(read_file(output_path_), *c.output) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(output_path_)) << c.name;
    }
  }
}

TEST_F(PatchFileTest, MissingTargetCrcIsReportedAfterTheToolRan) {
  make_real_patch();
  auto target = std::make_shared<GameFile>(*target_);
  target->uncompressed_crc32.reset();
  record_.target = target;
  auto result = patch_file(record_, context_, {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, ErrorCode::FilePatchCrcMissing);
  EXPECT_EQ(result.error().error.long_form(),
            "Missing CRC of downloaded file. File: " + debug(target_path_));
  // The real tool did its work: the patched output is there, unchecked and not moved.
  EXPECT_TRUE(read_file(output_path_) == new_content_);
  EXPECT_TRUE(read_file(target_path_) == old_content_);
}

TEST_F(PatchFileTest, MissingFilesAndNonPatchRecords) {
  struct Case {
    const char* name;
    bool patch_file, target_file, is_patch;
    ErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {"no patch file", false, true, true, ErrorCode::FilePatchExists,
       "Patch file does not exist. Patch file: " + debug(patch_path_)},
      {"no target file", true, false, true, ErrorCode::FilePatchExists,
       "Target file does not exist. Target file: " + debug(target_path_)},
      {"neither", false, false, true, ErrorCode::FilePatchExists,
       "Patch file does not exist. Patch file: " + debug(patch_path_)},
      {"not a patch", true, true, false, ErrorCode::FilePatch,
       "Not a Patch file. File: \"/PackFiles/deep/dir/x.bin.bsdiff\""},
  };
  // A tool that would leave a trace if it were started.
  fs::path marker = root_ / "tool-ran";
  context_.patch_tool = tool("marking", "touch '" + marker.string() + "'");
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(patch_path_, ec);
    fs::remove(target_path_, ec);
    if (c.patch_file) write_file(patch_path_, "patch");
    if (c.target_file) write_file(target_path_, "old");
    GameFile record = record_;
    if (!c.is_patch) record.target.reset();
    auto result = patch_file(record, context_, {});
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
    EXPECT_EQ(result.error().error.long_form(), c.message) << c.name;
    EXPECT_FALSE(fs::exists(marker)) << c.name;
  }
}

TEST_F(PatchFileTest, FailedMoveKeepsBothFiles) {
  make_real_patch();
  // The target is a non-empty directory: it exists, but nothing can be renamed over it.
  fs::remove(target_path_);
  write_file(target_path_ / "inside", "x");
  context_.patch_tool = tool("right", "cp '" + (root_ / "new.bin").string() + "' \"$3\"");
  auto result = patch_file(record_, context_, {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, ErrorCode::FilePatchMove);
  EXPECT_THAT(result.error().error.chain(),
              ::testing::ElementsAre(fmt::format("Failed to move patched file. From: {}. To: {}",
                                                 debug(output_path_), debug(target_path_)),
                                     "Is a directory"));
  EXPECT_TRUE(fs::exists(output_path_));
  EXPECT_TRUE(fs::exists(patch_path_));
}

// A patch file without an extension is its own output path: once the result has been moved
// over the target there is no patch file left to remove, which is only worth a warning.
TEST_F(PatchFileTest, PatchWithoutExtensionIsItsOwnOutput) {
  record_.path = "/c/xpatch";
  patch_path_ = context_.temp_directory / "c" / "xpatch";
  write_file(patch_path_, "patch bytes");
  write_file(target_path_, old_content_);
  write_file(root_ / "new.bin", new_content_);
  fs::path seen = root_ / "args";
  context_.patch_tool = tool("own", "printf '%s\\n' \"$@\" > '" + seen.string() + "'; cp '" +
                                        (root_ / "new.bin").string() + "' \"$3\"");
  Capture capture(Level::Debug);
  auto result = patch_file(record_, context_, {});
  ASSERT_TRUE(result.ok()) << result.error().debug();
  EXPECT_EQ(read_file(seen), fmt::format("{}\n{}\n{}\n-f\n", target_path_.string(),
                                         patch_path_.string(), patch_path_.string()));
  EXPECT_TRUE(read_file(target_path_) == new_content_);
  EXPECT_THAT(
      capture.messages(kFileLogTarget),
      ::testing::ElementsAre(fmt::format(
          "Failed to remove downloaded patch file: {}. Error Os {{ code: 2, kind: NotFound, "
          "message: \"No such file or directory\" }}",
          debug(patch_path_))));
}

class PatchTest : public PatchFileTest {};

TEST_F(PatchTest, CommandLineOrderAndStdoutLine) {
  std::string t = tool("echoing", "printf '%s|' \"$@\"; printf 'to stderr' >&2");
  Capture capture(Level::Debug);
  auto result = patch(t, "/old file", "/the \"patch\"", "/out", {});
  ASSERT_TRUE(result.ok()) << result.error().debug();
  EXPECT_THAT(
      capture.messages(kPatchLogTarget),
      ::testing::ElementsAre(
          "Patching file: \"/old file\", diff: \"/the \\\"patch\\\"\", destination: \"/out\"",
          "HDiffPatch :: stdout: /old file|/the \"patch\"|/out|-f|"));
}

TEST_F(PatchTest, OutputIsDecodedLossily) {
  struct Case {
    std::string printf_bytes;  // printf format, octal escapes
    std::string expected;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\\303\\251", "caf\xC3\xA9"},                // valid two-byte sequence kept
      {"a\\377b", "a" + r + "b"},                      // invalid byte
      {"a\\342\\202", "a" + r},                        // truncated at the end: one U+FFFD
      {"a\\342\\202c", "a" + r + "c"},                 // truncated in the middle
      {"\\340\\200x", r + r + "x"},                    // overlong lead: each byte replaced
      {"\\355\\240\\200", r + r + r},                  // surrogate: not UTF-8
      {"\\360\\237\\230\\200!", "\xF0\x9F\x98\x80!"},  // four-byte sequence kept
      {"\\300\\257", r + r},                           // overlong slash
  };
  for (const auto& c : cases) {
    std::string t = tool("bytes", "printf '" + c.printf_bytes + "' >&2; exit 3");
    Capture capture(Level::Debug);
    auto result = patch(t, "/t", "/p", "/o", {});
    ASSERT_FALSE(result.ok()) << c.printf_bytes;
    auto errors = lines(capture, Level::Error);
    ASSERT_EQ(errors.size(), 1u) << c.printf_bytes;
    EXPECT_EQ(errors[0], "HDiffPatch :: stderr: " + c.expected) << c.printf_bytes;
  }
}

TEST_F(PatchTest, StandardInputIsEmptyForTheTool) {
  std::string t = tool("reader", "cat; echo done");
  Capture capture(Level::Debug);
  ASSERT_TRUE(patch(t, "/t", "/p", "/o", {}).ok());
  EXPECT_EQ(capture.messages(kPatchLogTarget).back(), "HDiffPatch :: stdout: done\n");
}

TEST_F(PatchTest, StopRequestEndsAWaitingTool) {
  std::string t = tool("hanging", "sleep 100");
  platform::runtime::StopSource source;
  source.request_stop();
  auto result = patch(t, "/t", "/p", "/o", source.get_token());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, ErrorCode::FilePatchExecute);
  EXPECT_THAT(result.error().error.chain(),
              ::testing::ElementsAre("Failed to patch file: \"/t\"", "Operation canceled"));
}

// Why a patch tool cannot run, found before any patch: the first missing component of its path,
// or what is wrong with what is there. A runnable tool has no problem.
TEST(PatchToolProblemTest, NamesTheMissingPathOrWhatIsWrong) {
  fileherd::testing::TempDir temp;
  const fs::path& dir = temp.path();
  write_file(dir / "tool", "#!/bin/sh\n");
  fs::permissions(dir / "tool", fs::perms::owner_all);
  write_file(dir / "plain", "#!/bin/sh\n");
  fs::permissions(dir / "plain", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir / "folder");
  struct Case {
    fs::path tool;
    std::string missing, reason_start;
  };
  const Case cases[] = {
      {dir / "nope" / "deeper" / "hpatchz", (dir / "nope").string(),
       (dir / "nope").string() + " does not exist"},
      {dir / "hpatchz", (dir / "hpatchz").string(), (dir / "hpatchz").string() + " does not exist"},
      {dir / "plain" / "hpatchz", "",
       (dir / "plain" / "hpatchz").string() + " cannot be reached: Not a directory"},
      {dir / "folder", "", (dir / "folder").string() + " is not a regular file"},
      {dir / "plain", "",
       (dir / "plain").string() + " is not executable by this user (mode 0600): Permission denied"},
  };
  for (const Case& c : cases) {
    auto problem = patch_tool_problem(c.tool);
    ASSERT_TRUE(problem.has_value()) << c.tool;
    EXPECT_EQ(problem->missing, c.missing) << c.tool;
    EXPECT_EQ(problem->reason.rfind(c.reason_start, 0), 0u) << problem->reason;
  }
  EXPECT_FALSE(patch_tool_problem(dir / "tool").has_value());
}

TEST(PatchCrcTest, VerifyCrcBasics) {
  fileherd::testing::TempDir temp;
  const fs::path& dir = temp.path();
  write_file(dir / "empty", "");
  write_file(dir / "data", "123456789");
  EXPECT_TRUE(verify_crc(dir / "empty", 0));
  EXPECT_TRUE(verify_crc(dir / "data", 0xCBF43926));  // the CRC-32 check value
  EXPECT_FALSE(verify_crc(dir / "data", 0xCBF43926 + (std::int64_t{1} << 32)));
  EXPECT_FALSE(verify_crc(dir / "data", -1));
  EXPECT_FALSE(verify_crc(dir / "missing", 0));
  EXPECT_FALSE(verify_crc(dir, 0));  // a directory has no CRC
}

}  // namespace
}  // namespace fileherd
