// The game's two decisions as tables: the kind of job from the versions, and what assemble does
// for each kind of job in and out of verify mode.
#include "game.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace
}  // namespace fileherd
