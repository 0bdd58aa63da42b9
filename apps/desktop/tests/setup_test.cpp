// The setup step the window and the headless runner share: folders, logging, identity, state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "assets/asset_registry.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/platform/time.hpp"
#include "kestrova/platform/user_dirs.hpp"
#include "kestrova/testing/env.hpp"
#include "logging/daily_file.hpp"
#include "run/setup.hpp"
#include "support/temp_dir.hpp"

namespace kr = kestrova::desktop::run;
namespace ud = kestrova::platform::user_dirs;
using kestrova::desktop::test::TempDir;
using kestrova::test_support::env_of;
using ::testing::HasSubstr;

namespace {
// Inputs for a setup in a test: the given folder, no console, no panic hook.
kr::SetupInputs quiet_inputs(const std::filesystem::path& data) {
  kr::SetupInputs inputs;
  // The logs lie inside the data folder, so a single temporary folder holds both.
  inputs.dirs = ud::UserDirs{data, data / "logs"};
  inputs.log_options.console = nullptr;
  inputs.log_options.install_panic_hook = false;
  return inputs;
}
}  // namespace

TEST(SetupFolders, WindowFoldersElseUnderTheTemporaryFolder) {
  ud::UserDirs named{std::filesystem::path("/d/app"), std::filesystem::path("/d/app/logs")};
  // TMPDIR is set here too, to show that named folders win over it. The environment is passed in,
  // so the machine's own has no say.
  EXPECT_EQ(kr::log_folder(named, env_of({{"TMPDIR", "/t"}})), "/d/app/logs");
  EXPECT_EQ(kr::app_data_folder(named, env_of({{"TMPDIR", "/t"}})), "/d/app");
  // An empty TMPDIR counts as set and gives a relative path, "kestrova-logs"; only an absent one
  // falls back to /tmp.
  struct Case {
    std::map<std::string, std::string> env;
    std::string logs, data;
  } cases[] = {
      {{{"TMPDIR", "/scratch"}}, "/scratch/kestrova-logs", "/scratch/kestrova-appdata"},
      {{{"TMPDIR", ""}}, "kestrova-logs", "kestrova-appdata"},
      {{}, "/tmp/kestrova-logs", "/tmp/kestrova-appdata"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kr::log_folder({}, env_of(c.env)), c.logs);
    EXPECT_EQ(kr::app_data_folder({}, env_of(c.env)), c.data);
  }
}

TEST(Setup, BuildsTheStateFromTheFoldersAndSettings) {
  TempDir dir;
  const auto data = dir.path() / "data" / "org.kestrova.Kestrova";
  std::filesystem::create_directories(data);
  // The stream is a temporary, closed at the end of this statement, so the settings are on disk
  // before setup reads them.
  std::ofstream(data / "app-settings.json") << R"({"schemaVersion": 4, "thumbnailCacheMb": 1024})";
  auto inputs = quiet_inputs(data);
  inputs.assets = std::make_shared<kestrova::desktop::assets::AssetRegistry>();
  // Keeps a pointer for the comparison below, since `inputs` is moved into the setup.
  auto registry = inputs.assets;
  auto result = kr::setup_state(std::move(inputs));
  ASSERT_TRUE(result) << result.error();
  const auto& state = *result->state;
  EXPECT_EQ(state.app_data_dir, data);
  EXPECT_EQ(state.assets, registry) << "the scheme handler and the state share one registry";
  // 1024 MB from the settings file times 1048576 bytes.
  EXPECT_EQ(state.asset_cache->byte_cap(), 1073741824u);
  EXPECT_EQ(state.asset_cache->root(), data / "asset-cache");
  EXPECT_FALSE(state.identity_is_ephemeral);
  EXPECT_EQ(result->log_dir, data / "logs");
  // The test made only the data folder, so the logs folder is the setup's work.
  EXPECT_TRUE(std::filesystem::is_directory(data / "logs"));
}

// A folder named identity.json can be neither read as an identity nor overwritten by one. Setup
// must still succeed, with an identity held only in memory, which is why two starts on the same
// folder give different users.
TEST(Setup, AnUnreadableIdentityGivesANewSessionIdentityEveryStart) {
  TempDir dir;
  const auto data = dir.path() / "data";
  std::filesystem::create_directories(data / "identity.json");  // a folder where the file should be
  std::vector<std::string> users;
  for (int start = 0; start < 2; ++start) {
    kestrova::platform::log::ScopedCapture capture(kestrova::platform::log::Level::Info);
    auto result = kr::setup_state(quiet_inputs(data));
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->state->identity_is_ephemeral);
    users.push_back(result->state->identity.lock_recover()->user_id.to_string());
    // Replacing the guard lets go of the log writer that setup returned, so its lines are in the
    // file before it is read below.
    result->log_guard = kestrova::desktop::logging::WriterGuard(nullptr);
    auto lines = std::ifstream(data / "logs" / kestrova::desktop::logging::log_file_name(kestrova::platform::time::now()));
    std::string text((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
    // The fallback must be visible in the log as well as in the state's flag.
    EXPECT_THAT(text, HasSubstr(std::string(kr::kIdentityFallback)));
    EXPECT_THAT(text, HasSubstr(R"("ephemeral":true)"));
  }
  EXPECT_NE(users[0], users[1]);
  EXPECT_TRUE(std::filesystem::is_directory(data / "identity.json")) << "never replaced";
}

// The data folder is not created beforehand, so setup has to make it. The first start creates and
// saves an identity, and the second must find the same one.
TEST(Setup, AFreshStartSavesTheIdentityAndKeepsIt) {
  TempDir dir;
  const auto data = dir.path() / "data";
  std::string first;
  for (int start = 0; start < 2; ++start) {
    auto result = kr::setup_state(quiet_inputs(data));
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->state->identity_is_ephemeral);
    // `result` ends with each pass, so the second start has only the file to learn the user from.
    std::string user = result->state->identity.lock_recover()->user_id.to_string();
    if (start == 0) first = user;
    else EXPECT_EQ(user, first);
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(data / "identity.json"));
}
