// The game's two decisions as tables: the kind of job from the versions, and what assemble does
// for each kind of job in and out of verify mode.
#include "game.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.hpp"
#include "variant_paths.hpp"

namespace fileherd {
namespace {

TEST(InstallationTypeFor, FollowsFromTheInstalledAndThePublishedVersion) {
  struct Case {
    std::optional<std::string> installed;  // without its commit suffix
    std::string_view published;
    InstallationType expected;
  };
  const Case cases[] = {
      {std::nullopt, "2.5.0", InstallationType::Install},
      {std::nullopt, "", InstallationType::Install},
      {"2.5.0", "2.5.0", InstallationType::Ready},
      {"", "", InstallationType::Ready},
      {"2.4.1", "2.5.0", InstallationType::Update},
      {"2.6.0", "2.5.0", InstallationType::Update},  // a newer install is still "different"
      {"", "2.5.0", InstallationType::Update},
      {"2.5.0-RC", "2.5.0-rc", InstallationType::Update},  // compared case-sensitively
      {"2.5.0 ", "2.5.0", InstallationType::Update},       // and byte for byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(installation_type_for(c.installed, c.published), c.expected)
        << (c.installed ? "\"" + *c.installed + "\"" : "absent") << " vs \"" << c.published << "\"";
  }
}

TEST(AssembleModeFor, EveryTypeInAndOutOfVerifyMode) {
  struct Case {
    InstallationType type;
    bool verify;
    AssembleMode expected;
  };
  const Case cases[] = {
      {InstallationType::Install, false, {false, false, RunnerType::Install}},
      {InstallationType::Ready, false, {false, false, RunnerType::Install}},
      {InstallationType::Update, false, {true, false, RunnerType::Update}},
      {InstallationType::Install, true, {false, true, RunnerType::Install}},
      {InstallationType::Ready, true, {false, true, RunnerType::Install}},
      {InstallationType::Update, true, {true, true, RunnerType::Update}},
  };
  for (const Case& c : cases) {
    const AssembleMode mode = assemble_mode(c.type, c.verify);
    EXPECT_EQ(mode, c.expected) << installation_type_name(c.type) << (c.verify ? " verify" : "")
                                << ": plan_update " << mode.plan_update << ", verify_only "
                                << mode.verify_only << ", batch "
                                << runner_type_name(mode.batch_kind);
  }
}

// A job of the variant "client" in `game_directory`.
Config variant_config(const std::filesystem::path& game_directory) {
  Config config;
  config.game_directory = game_directory.string();
  config.game_client_variant = "client";
  return config;
}

// The variant lock against a real lock file: a second job of the variant is refused at once
// (flock locks belong to the open file, so even a second lock within this process conflicts);
// other variants and a released lock are free.
// What a launcher is told the job is: before the check, and once the check has found (or not)
// files to fetch.
TEST(JobKindFor, EveryTypeInAndOutOfVerifyModeBeforeAndAfterTheCheck) {
  using events::JobKind;
  struct Case {
    InstallationType type;
    bool verify;
    std::optional<bool> files_needed;
    JobKind expected;
  };
  const Case cases[] = {
      {InstallationType::Install, false, std::nullopt, JobKind::Install},
      {InstallationType::Install, false, false, JobKind::Install},
      {InstallationType::Update, false, true, JobKind::Update},
      {InstallationType::Ready, false, std::nullopt, JobKind::Ready},
      {InstallationType::Ready, false, false, JobKind::Ready},
      {InstallationType::Ready, false, true, JobKind::Repair},
      {InstallationType::Ready, true, true, JobKind::Verify},
      {InstallationType::Install, true, std::nullopt, JobKind::Verify},
      {InstallationType::Update, true, false, JobKind::Verify},
  };
  for (const Case& c : cases)
    EXPECT_EQ(job_kind_for(c.type, c.verify, c.files_needed), c.expected)
        << installation_type_name(c.type) << " verify=" << c.verify
        << " needed=" << (c.files_needed ? std::to_string(*c.files_needed) : "?");
  EXPECT_EQ(events::job_kind_name(JobKind::Repair), "repair");
}

TEST(VariantLockTest, OneJobPerVariant) {
  fileherd::testing::TempDir dir;
  Config config = variant_config(dir.path());
  {
    auto first =
        VariantLock::acquire(config.game_directory, config.game_client_variant, config.verify);
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE(first->held());
    EXPECT_EQ(variant_places(dir.path(), "client")->lock, dir.path() / "client.lock");

    auto second =
        VariantLock::acquire(config.game_directory, config.game_client_variant, config.verify);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().code, ErrorCode::GameDirectoryBusy);
    EXPECT_EQ(second.error().error.chain(),
              (std::vector<std::string>{"Another job is running for this game variant",
                                        (dir.path() / "client.lock").string()}));

    Config other = config;
    other.game_client_variant = "other";
    auto other_lock =
        VariantLock::acquire(other.game_directory, other.game_client_variant, other.verify);
    ASSERT_TRUE(other_lock.ok());
    EXPECT_TRUE(other_lock->held());
  }
  // The first job has ended.
  auto again =
      VariantLock::acquire(config.game_directory, config.game_client_variant, config.verify);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->held());
}

TEST(VariantLockTest, MissingGameDirectoryIsCreatedExceptInVerifyMode) {
  fileherd::testing::TempDir dir;
  Config config = variant_config(dir.path() / "games");
  config.verify = true;
  auto verifying =
      VariantLock::acquire(config.game_directory, config.game_client_variant, config.verify);
  ASSERT_TRUE(verifying.ok());
  EXPECT_FALSE(verifying->held());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "games"));
  config.verify = false;
  auto installing =
      VariantLock::acquire(config.game_directory, config.game_client_variant, config.verify);
  ASSERT_TRUE(installing.ok());
  EXPECT_TRUE(installing->held());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "games" / "client.lock"));
}

// Whatever is at the lock's place that is not a regular file is refused with what it is, neither
// followed nor replaced: a link, a directory or a FIFO there would guard nothing.
TEST(VariantLockTest, LockPlaceThatIsNoFileIsRefused) {
  fileherd::testing::TempDir dir;
  const std::filesystem::path lock = dir.path() / "client.lock";
  struct Case {
    std::string_view kind, what;
    void (*make)(const std::filesystem::path&);
  };
  for (const Case& c :
       {Case{"link", "Is a symbolic link",
             [](const std::filesystem::path& p) {
               std::filesystem::create_symlink(p.parent_path() / "elsewhere", p);
             }},
        Case{"directory", "Is a directory",
             [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
        Case{"fifo", "Is a FIFO",
             [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }}}) {
    std::filesystem::remove_all(lock);
    c.make(lock);
    for (bool verify : {false, true}) {
      Config config = variant_config(dir.path());
      config.verify = verify;
      auto acquired =
          VariantLock::acquire(config.game_directory, config.game_client_variant, config.verify);
      ASSERT_FALSE(acquired.ok()) << c.kind;
      EXPECT_EQ(acquired.error().code, ErrorCode::GameDirectoryBusy) << c.kind;
      EXPECT_EQ(
          acquired.error().error.chain(),
          (std::vector<std::string>{"The lock file of this game variant is not a regular file",
                                    lock.string() + ": " + std::string(c.what)}))
          << c.kind;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
}

}  // namespace
}  // namespace fileherd
