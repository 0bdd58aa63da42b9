/*
 * Tests reading and saving the application's settings and an open project's settings against real
 * files in scratch folders. The first fixture calls the command functions straight on an AppState,
 * while the wire fixture sends the same commands by name through a Dispatcher, so the parsing of
 * the JSON argument and the shape of the answer are covered too. The project fixture needs
 * open_project() to fill the state's slot before a save can succeed. Refused and failed saves are
 * followed by a look at what is still held or on disk.
 */
#include "commands/app/settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "assets/asset_cache.hpp"
#include "commands/dispatcher.hpp"
#include "kestrova/platform/json.hpp"
#include "project/app_state.hpp"
#include "project/fixture.hpp"
#include "project/temp_dir.hpp"
#include "support/fake_app.hpp"

namespace kestrova::desktop::commands::settings {
namespace {
namespace fs = std::filesystem;
using project_store::settings::AppSettings;
using project_store::settings::ProjectSettings;
using testing::ScratchDir;

// gtest builds a new fixture for each test, so no settings file passes from one test to the next.
// `dir` has to stay declared before `state`, whose initializer reads its path.
class AppSettingsCommands : public ::testing::Test {
 protected:
  fs::path file() const { return dir.path() / "app-settings.json"; }
  ScratchDir dir;
  std::shared_ptr<state::AppState> state = testing::make_state(dir.path());
};

// `change` is a plain function pointer, so the lambdas in the table can't capture anything.
// `refusal` is the whole message, compared exactly.
struct RangeCase {
  const char* what;
  void (*change)(AppSettings&);
  const char* refusal;  // null: accepted
};

// Neighbouring values pin the bounds as inclusive: 31 is refused and 32 accepted. NaN has a row of
// its own because it compares false with both bounds, so a test of the form "below 0.5 or above
// 20" would let it through.
const RangeCase kRanges[] = {
    {"thumbnail 31", [](AppSettings& s) { s.thumbnail_cache_mb = 31; }, "thumbnailCacheMb must be between 32 and 8192 MB"},
    {"thumbnail 32", [](AppSettings& s) { s.thumbnail_cache_mb = 32; }, nullptr},
    {"thumbnail 8192", [](AppSettings& s) { s.thumbnail_cache_mb = 8192; }, nullptr},
    {"tolerance 0.5", [](AppSettings& s) { s.default_mask_simplification_tolerance = 0.5; }, nullptr},
    {"tolerance 20", [](AppSettings& s) { s.default_mask_simplification_tolerance = 20; }, nullptr},
    {"tolerance 20.01", [](AppSettings& s) { s.default_mask_simplification_tolerance = 20.01; },
     "defaultMaskSimplificationTolerance must be between 0.5 and 20"},
    {"tolerance NaN", [](AppSettings& s) { s.default_mask_simplification_tolerance = std::nan(""); },
     "defaultMaskSimplificationTolerance must be between 0.5 and 20"},
    {"tolerance infinite",
     [](AppSettings& s) { s.default_mask_simplification_tolerance = std::numeric_limits<double>::infinity(); },
     "defaultMaskSimplificationTolerance must be between 0.5 and 20"},
    {"smart select 127", [](AppSettings& s) { s.smart_select_cache_mb = 127; }, "smartSelectCacheMb must be between 128 and 8192 MB"},
    {"embedding 0", [](AppSettings& s) { s.embedding_cache_gb = 0; }, "embeddingCacheGb must be between 1 and 128 GB"},
    {"audit 1025", [](AppSettings& s) { s.audit_log_segments_kept = 1025; }, "auditLogSegmentsKept must be between 0 and 1024"},
    {"zeros allowed",
     [](AppSettings& s) {
       // Zero is the lowest accepted value for these four, unlike the embedding cache or the
       // retries, which start at 1.
       s.audit_log_segments_kept = 0;
       s.mirror_budget_gb = 0;
       s.auto_pull_minutes = 0;
       s.low_disk_warning_gb = 0;
     },
     nullptr},
    {"mirror budget 4097", [](AppSettings& s) { s.mirror_budget_gb = 4097; }, "mirrorBudgetGb must be between 0 and 4096 GB"},
    {"probe 249", [](AppSettings& s) { s.network_probe_timeout_ms = 249; }, "networkProbeTimeoutMs must be between 250 and 30000 ms"},
    {"probe 30001", [](AppSettings& s) { s.network_probe_timeout_ms = 30001; }, "networkProbeTimeoutMs must be between 250 and 30000 ms"},
    {"retries 10", [](AppSettings& s) { s.network_retry_attempts = 10; }, nullptr},
    {"retries 11", [](AppSettings& s) { s.network_retry_attempts = 11; }, "networkRetryAttempts must be between 1 and 10"},
    {"auto pull 1441", [](AppSettings& s) { s.auto_pull_minutes = 1441; }, "autoPullMinutes must be between 0 and 1440"},
    {"low disk 4097", [](AppSettings& s) { s.low_disk_warning_gb = 4097; }, "lowDiskWarningGb must be between 0 and 4096 GB"},
    // Two bad values: only the first in testing order is named.
    {"thumbnail and retries",
     [](AppSettings& s) {
       // 10 is below 32 and 0 is below 1, so both are out of range, yet the message speaks of the
       // thumbnail cache alone.
       s.thumbnail_cache_mb = 10;
       s.network_retry_attempts = 0;
     },
     "thumbnailCacheMb must be between 32 and 8192 MB"},
    {"tolerance and thumbnail",
     [](AppSettings& s) {
       // The tolerance is assigned first but the thumbnail cache is named, so the order comes from
       // the check and not from the assignments.
       s.default_mask_simplification_tolerance = 0.4;
       s.thumbnail_cache_mb = 10000;
     },
     "thumbnailCacheMb must be between 32 and 8192 MB"},
    {"tolerance before smart select",
     [](AppSettings& s) {
       // With the row above this fixes the order as thumbnail, tolerance, smart select: 1 is below
       // 128 and 0.1 below 0.5, and the tolerance is reported.
       s.smart_select_cache_mb = 1;
       s.default_mask_simplification_tolerance = 0.1;
     },
     "defaultMaskSimplificationTolerance must be between 0.5 and 20"},
};

TEST_F(AppSettingsCommands, RangesAreTestedInOrderAndARefusalChangesNothing) {
  for (const RangeCase& c : kRanges) {
    SCOPED_TRACE(c.what);
    // Read afresh for each case because an accepted case stays saved. The refusal of tolerance
    // 20.01 is compared with the record that tolerance 20 left, so a refusal that fell back to the
    // defaults would show.
    AppSettings before = app_settings_get(*state);
    AppSettings s;  // every case starts from the defaults
    c.change(s);
    auto saved = app_settings_set(*state, s);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(saved) << saved.error().message;
      // The whole record is compared, so a value that was clamped or dropped on the way would
      // fail.
      EXPECT_EQ(app_settings_get(*state), s);
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().code, "settings.invalid_value");
      EXPECT_EQ(saved.error().message, c.refusal);
      EXPECT_EQ(app_settings_get(*state), before);
    }
  }
}

// A missing file is a normal start and not an error. The file is looked for after the read, so a
// get that saved its defaults on the way would be caught.
TEST_F(AppSettingsCommands, GetWithoutAFileGivesTheDefaultsAndWritesNothing) {
  EXPECT_EQ(app_settings_get(*state), AppSettings{});
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(AppSettingsCommands, WriteFailureIsReported) {
  testing::ScratchDir other;
  // A regular file stands where a parent folder is needed, so the folder below it can't be
  // created, whatever permissions the test runs with.
  testing::write_text(other.path() / "blocked", "a file where the folder should be");
  auto blocked = testing::make_state(other.path() / "blocked" / "appdata");
  // The defaults are within range, so the refusal can come only from the write.
  auto saved = app_settings_set(*blocked, AppSettings{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, "settings.app_write_failed");
  EXPECT_NE(saved.error().message.find("blocked"), std::string::npos) << saved.error().message;
}

TEST_F(AppSettingsCommands, LoweringTheThumbnailCapShrinksTheCacheAtOnce) {
  auto cache = std::make_shared<assets::AssetCache>(dir.path() / "asset-cache", assets::AssetCache::cap_bytes_for_mb(512));
  // The state shares this cache object, so the save acts on the same one the test inspects.
  auto with_cache = testing::make_state(dir.path(), cache);
  for (int i = 0; i < 40; ++i) {
    const fs::path f = dir.path() / "asset-cache" / "P" / "thumbnails" / (std::to_string(i) + ".jpg");
    testing::write_text(f, std::string(1 << 20, 'x'));
    // The file was written without going through the cache, which is told here of its path and
    // size.
    cache->record_access(f, 1 << 20);
  }
  AppSettings s;
  // Forty files of 1 MiB fit under the first cap of 512 MiB but not under 32 MiB, so at least
  // eight must go during the save.
  s.thumbnail_cache_mb = 32;
  ASSERT_TRUE(app_settings_set(*with_cache, s));
  EXPECT_EQ(cache->byte_cap(), 32u << 20);
  // Adds up what is on disk instead of asking the cache, so entries that were forgotten but not
  // deleted would still count.
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir.path() / "asset-cache"))
    if (e.is_regular_file()) total += e.file_size();
  EXPECT_LE(total, 32u << 20);
}

// ---- through the dispatcher: the argument's JSON form -------------------------------------------

class SettingsWire : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so the dispatcher gets a finished state
  // before the first call.
  SettingsWire() { dispatcher.manage(state); }
  // The answer is shared with the call, so it can be read here after the dispatcher has filled it.
  // The result has an "ok" or an "error" key.
  nlohmann::ordered_json call(std::string name, nlohmann::ordered_json args = nlohmann::ordered_json::object()) {
    auto answer = std::make_shared<test::Answer>();
    dispatch_or_refuse(dispatcher, Call{std::move(name), std::move(args), answer});
    return answer->json();
  }
  ScratchDir dir;
  std::shared_ptr<state::AppState> state = testing::make_state(dir.path());
  Dispatcher dispatcher{build_command_table(), std::make_shared<test::FakeApp>()};
};

TEST_F(SettingsWire, APartialRecordSavesEveryOtherKeyAtItsDefault) {
  auto saved = call("app_settings_set", {{"settings", {{"thumbnailCacheMb", 1024}}}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  AppSettings expected;
  expected.thumbnail_cache_mb = 1024;
  EXPECT_EQ(saved["ok"], platform::json::to_value(expected));
  // Two unset values differ on the wire: the model id is present as null, while the mirror root's
  // key is left out.
  EXPECT_TRUE(saved["ok"]["smartSelectModelId"].is_null());
  EXPECT_FALSE(saved["ok"].contains("mirrorRoot"));
  EXPECT_EQ(call("app_settings_get")["ok"]["thumbnailCacheMb"], 1024);
}

TEST_F(SettingsWire, MistypedValuesAreRefusedBeforeTheBody) {
  // -1 is refused while the argument is parsed, so it never gets the range message that 31 gets.
  for (auto bad : {nlohmann::ordered_json{{"thumbnailCacheMb", -1}}, nlohmann::ordered_json{{"defaultBrushOutput", "Mask"}},
                   nlohmann::ordered_json{{"syncVerifyDeep", "yes"}}}) {
    auto answer = call("app_settings_set", {{"settings", bad}});
    // The error is a bare string here, not a record with a code and a message such as the
    // command's own refusals carry.
    ASSERT_TRUE(answer["error"].is_string()) << answer.dump();
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with("invalid args `settings` for command `app_settings_set`"));
  }
  EXPECT_FALSE(fs::exists(dir.path() / "app-settings.json"));
}

// ---- project settings ----------------------------------------------------------------------------

class ProjectSettingsCommands : public ::testing::Test {
 protected:
  // Fills the slot with a project newly built from `root`. Calling it again stands for reopening:
  // the held settings are dropped and read from disk.
  void open_project() {
    auto slot = state->open_project.lock_recover();
    *slot = editing::OpenProject::with_review_sets(root.path(), testing::project_file(), {}, {},
                                                 project_store::review_sets::ReviewSets::empty());
  }
  fs::path file() const { return root.path() / ".kestrova" / "project-settings.json"; }

  // App data and project lie in separate folders, and project settings are expected under `root`.
  ScratchDir dir, root;
  std::shared_ptr<state::AppState> state = testing::make_state(dir.path());
};

TEST_F(ProjectSettingsCommands, NoProjectOpen) {
  auto got = project_settings_get(*state);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "settings.no_project_open");
  EXPECT_EQ(got.error().message, "no project is open");
  auto set = project_settings_set(*state, ProjectSettings{});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().code, "settings.no_project_open");
}

TEST_F(ProjectSettingsCommands, SavedAsGivenAndHeldAsTheLiveCopy) {
  open_project();
  ProjectSettings s;
  // Neither 7 nor the short colour is corrected or refused on saving.
  s.schema_version = 7;
  s.default_brush_diameter = 64;
  s.nodata_color = "#12";
  auto saved = project_settings_set(*state, s);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(*saved, s);
  EXPECT_EQ(*project_settings_get(*state), s);
  // The raw text is checked because parsing it would hide the layout and the difference between an
  // absent key and a null one.
  const std::string text = testing::read_text(file());
  EXPECT_NE(text.find("\"schemaVersion\": 7"), std::string::npos) << text;
  EXPECT_EQ(text.find("brushOutput"), std::string::npos) << "an unset brush output is left out";
  EXPECT_FALSE(text.ends_with("\n"));

  // Opened again, the version reads as 4.
  open_project();
  EXPECT_EQ(project_settings_get(*state)->schema_version, 4u);
  // The diameter survives the reopening, so the version 4 above was not simply a fall back to
  // default settings.
  EXPECT_EQ(project_settings_get(*state)->default_brush_diameter, 64u);
}

TEST_F(ProjectSettingsCommands, AFailedWriteKeepsTheEarlierSettings) {
  open_project();
  ProjectSettings first;
  first.default_brush_diameter = 10;
  ASSERT_TRUE(project_settings_set(*state, first));
  fs::remove(file());
  // A file can neither be written to nor renamed over a folder, so the next save must fail.
  fs::create_directory(file());  // a folder where the file should be
  ProjectSettings second;
  second.default_brush_diameter = 99;
  auto failed = project_settings_set(*state, second);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "settings.project_write_failed");
  EXPECT_NE(failed.error().message.find("project-settings.json"), std::string::npos) << failed.error().message;
  // Still 10 and not 99: the live copy changes only once the write has succeeded, or it would show
  // settings that a reopening loses.
  EXPECT_EQ(project_settings_get(*state)->default_brush_diameter, 10u);
}

}  // namespace
}  // namespace kestrova::desktop::commands::settings
