/*
 * Pins down how app-wide and per-project settings behave as JSON on disk: what a missing,
 * malformed or unusual file loads as, which text is written, and which values validation rejects.
 * The helpers read_app and load_from put one text into a fresh TempDir, start a log capture, run
 * the real loader and return the settings with what was logged, so cases cannot affect one
 * another. Loading and validating are separate steps: an app setting that is out of range still
 * loads, and validate() reports it. The write tests compare the file's text or load it back.
 */
#include "kestrova/project_store/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kestrova/platform/json.hpp"
#include "kestrova/platform/log.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::project_store::settings {
namespace {

namespace fs = std::filesystem;
namespace log = platform::log;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
using ::testing::HasSubstr;

// Reads `text` as app-settings.json and reports the warnings it logged.
struct AppRead {
  AppSettings settings;
  // Holds every captured event, whatever its level, so an extra info line would also break the
  // count checks.
  std::vector<log::Event> warnings;
};

AppRead read_app(std::string_view text) {
  TempDir dir;
  const fs::path file = dir / kAppSettingsFileName;
  write_bytes(file, text);
  // Starts after the file is written, so the captured events come from the read alone.
  log::ScopedCapture capture;
  // The event list starts empty because the events exist only once the read in this initializer
  // has run.
  AppRead out{read_or_default<AppSettings>(file), {}};
  out.warnings = capture.events();
  return out;
}

// Three kinds of unreadable file fall back without a warning: no file, a folder at the path, and
// bytes that are not UTF-8. Text that decodes but does not parse is logged instead, as the next
// test shows.
TEST(AppSettingsRead, MissingFileGivesDefaultsSilentlyAndCreatesNothing) {
  TempDir dir;
  log::ScopedCapture capture;
  EXPECT_EQ(read_or_default<AppSettings>(dir / kAppSettingsFileName), AppSettings::defaults());
  fs::create_directory(dir / "folder.json");
  EXPECT_EQ(read_or_default<AppSettings>(dir / "folder.json"), AppSettings::defaults());
  // The byte 0xFF cannot occur in UTF-8. The JSON around it is well formed, so the encoding is the
  // only thing wrong here.
  write_bytes(dir / "bad-utf8.json", "{\"smartSelectProvider\": \"\xff\"}");
  EXPECT_EQ(read_or_default<AppSettings>(dir / "bad-utf8.json"), AppSettings::defaults());
  // One capture spans all three reads, so this covers each of them.
  EXPECT_TRUE(capture.events().empty());
  EXPECT_FALSE(fs::exists(dir / kAppSettingsFileName));
}

TEST(AppSettingsRead, UnparsableFilesGiveDefaultsWithOneWarning) {
  // Each text is refused as a whole, even when just one key is bad: with thumbnailCacheMb at -1,
  // the valid embeddingCacheGb of 2 is dropped too and the default of 8 returns. 4294967296 is
  // 2^32, one more than a uint32 can hold. Repeated keys, enum text in the wrong case, a number
  // for a bool and text after the closing brace are refused as well.
  const char* texts[] = {
      "",
      "{\"thumbnailCacheMb\": 64,",
      "null",
      "{\"thumbnailCacheMb\": -1, \"embeddingCacheGb\": 2}",
      "{\"thumbnailCacheMb\": 512.5}",
      "{\"thumbnailCacheMb\": \"512\"}",
      "{\"thumbnailCacheMb\": null}",
      "{\"thumbnailCacheMb\": 4294967296}",
      "{\"networkRetryAttempts\": 2, \"networkRetryAttempts\": 3}",
      "{\"defaultBrushOutput\": \"Polygon\"}",
      "{\"syncVerifyDeep\": 1}",
      "{\"acceptedModelLicenses\": [\"a\", 2]}",
      "{} x",
  };
  for (const char* text : texts) {
    const AppRead r = read_app(text);
    EXPECT_EQ(r.settings, AppSettings::defaults()) << text;
    // Stops the test here on a wrong count, because the next line indexes the first warning.
    ASSERT_EQ(r.warnings.size(), 1U) << text;
    const log::Event& w = r.warnings[0];
    EXPECT_EQ(w.level, log::Level::Warn);
    EXPECT_EQ(w.target, "kestrova_project_store::settings");
    EXPECT_EQ(w.message, "could not parse settings; using defaults");
    ASSERT_EQ(w.fields.size(), 2U);
    EXPECT_EQ(w.fields[0].first, "error");
    // Checks only that the parser's message gives a position, so its exact wording and numbers may
    // change.
    EXPECT_THAT(w.fields[0].second.get<std::string>(), HasSubstr(" at line ")) << text;
    // The field carries the bare file name, not the full path in the temp folder.
    EXPECT_EQ(w.fields[1], (log::Field{"file", "app-settings.json"}));
  }
}

TEST(AppSettingsRead, KeptValuesMissingKeysAndUnknownKeys) {
  {
    const AppRead r = read_app("  {}  ");
    EXPECT_EQ(r.settings, AppSettings::defaults());
    EXPECT_TRUE(r.warnings.empty());
  }
  {
    // 5 is below the minimum of 32 but loads as it stands, and the other keys take their defaults.
    // Only the separate validate() call objects.
    const AppRead r = read_app(R"({"thumbnailCacheMb": 5})");
    AppSettings expected;
    expected.thumbnail_cache_mb = 5;
    EXPECT_EQ(r.settings, expected);
    EXPECT_EQ(r.settings.validate(), "thumbnailCacheMb must be between 32 and 8192 MB");
  }
  {
    // The unknown key "future" is skipped with its nested content and no warning. Schema version
    // 99 is kept, the blank mirrorRoot is not trimmed, and the integer 3 is accepted for a
    // floating-point field.
    const AppRead r = read_app(
        R"({"schemaVersion": 99, "future": {"nested": [1, {"x": null}]}, "smartSelectProvider": "gpu",
            "mirrorRoot": "   ", "defaultMaskSimplificationTolerance": 3, "smartSelectModelId": "sam"})");
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_EQ(r.settings.schema_version, 99U);
    EXPECT_EQ(r.settings.smart_select_provider, "gpu");
    EXPECT_EQ(r.settings.mirror_root, "   ");
    EXPECT_EQ(r.settings.default_mask_simplification_tolerance, 3.0);
    EXPECT_EQ(r.settings.smart_select_model_id, "sam");
  }
  {
    // For these two keys null means the same as leaving the key out, whereas null for
    // thumbnailCacheMb makes the file unparsable.
    const AppRead r = read_app(R"({"mirrorRoot": null, "smartSelectModelId": null})");
    EXPECT_EQ(r.settings, AppSettings::defaults());
  }
}

TEST(AppSettingsWrite, CreatesFolderAndWritesEveryKeyButAbsentMirrorRoot) {
  TempDir dir;
  // Neither "new" nor "app-data" exists yet, so the write has to create both levels.
  const fs::path app_data = dir / "new/app-data";
  ASSERT_TRUE(write_app_settings(app_data, AppSettings::defaults()));
  // Compares the whole text, which fixes key order, two-space indent, "2.0" for a whole double and
  // no newline at the end. An unset mirrorRoot is left out, but an unset smartSelectModelId is
  // written as null.
  EXPECT_EQ(read_bytes(app_data / "app-settings.json"),
            R"({
  "schemaVersion": 4,
  "confirmCloseWithUncommittedEdits": true,
  "thumbnailCacheMb": 512,
  "openProjectsOnDashboard": true,
  "defaultBrushOutput": "mask",
  "defaultMaskSimplificationTolerance": 2.0,
  "smartSelectModelId": null,
  "smartSelectProvider": "auto",
  "smartSelectPrefetchNeighbours": true,
  "smartSelectCacheMb": 512,
  "embeddingCacheGb": 8,
  "auditLogSegmentsKept": 4,
  "mirrorBudgetGb": 0,
  "acceptedModelLicenses": [],
  "networkProbeTimeoutMs": 1500,
  "networkRetryAttempts": 3,
  "syncVerifyDeep": false,
  "autoPullMinutes": 5,
  "lowDiskWarningGb": 5
})");
}

// Version 99 is written back as 99 rather than replaced by the current 4. The key "future" has no
// field in AppSettings, so a read followed by a write loses it.
TEST(AppSettingsWrite, RoundTripKeepsSchemaVersionAndDropsUnknownKeys) {
  TempDir dir;
  write_bytes(dir / "app-settings.json", R"({"schemaVersion": 99, "future": {"a": 1}, "mirrorRoot": "/m",
      "acceptedModelLicenses": ["sam2"], "defaultBrushOutput": "orientedBox"})");
  const AppSettings read = read_or_default<AppSettings>(dir / "app-settings.json");
  ASSERT_TRUE(write_app_settings(dir.path(), read));
  const std::string text = read_bytes(dir / "app-settings.json");
  EXPECT_THAT(text, HasSubstr("\"schemaVersion\": 99,"));
  EXPECT_THAT(text, HasSubstr("\"mirrorRoot\": \"/m\","));
  EXPECT_THAT(text, HasSubstr("\"acceptedModelLicenses\": [\n    \"sam2\"\n  ],"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("future")));
  // Loading the rewritten file must give an equal value, which covers the fields that the text
  // checks above do not name.
  EXPECT_EQ(read_or_default<AppSettings>(dir / "app-settings.json"), read);
}

TEST(AppSettingsWrite, AppDataPathThatIsAFileIsCreateDir) {
  TempDir dir;
  // An ordinary file occupies the path where the folder should go, so creating the directory
  // fails.
  write_bytes(dir / "app-data", "");
  const auto result = write_app_settings(dir / "app-data", AppSettings::defaults());
  ASSERT_FALSE(result);
  // Error 17 is EEXIST on Linux, so the expected text depends on the platform's error numbers and
  // wording.
  EXPECT_EQ(result.error().to_string(),
            "failed to create directory " + (dir / "app-data").string() + ": File exists (os error 17)");
}

TEST(AppSettingsValidate, BoundariesOfEveryRange) {
  using U = std::uint32_t AppSettings::*;
  // The member pointer lets one loop set any uint32 field. Limits are inclusive: 32 and 8192 pass
  // for thumbnailCacheMb, 31 and 8193 do not. Ranges starting at 0 need no row below it, since the
  // fields are unsigned.
  const struct {
    U member;
    std::uint32_t value;
    const char* message;  // nullptr: passes
  } cases[] = {
      {&AppSettings::thumbnail_cache_mb, 31, "thumbnailCacheMb must be between 32 and 8192 MB"},
      {&AppSettings::thumbnail_cache_mb, 32, nullptr},
      {&AppSettings::thumbnail_cache_mb, 8192, nullptr},
      {&AppSettings::thumbnail_cache_mb, 8193, "thumbnailCacheMb must be between 32 and 8192 MB"},
      {&AppSettings::smart_select_cache_mb, 127, "smartSelectCacheMb must be between 128 and 8192 MB"},
      {&AppSettings::smart_select_cache_mb, 128, nullptr},
      {&AppSettings::smart_select_cache_mb, 8193, "smartSelectCacheMb must be between 128 and 8192 MB"},
      {&AppSettings::embedding_cache_gb, 0, "embeddingCacheGb must be between 1 and 128 GB"},
      {&AppSettings::embedding_cache_gb, 128, nullptr},
      {&AppSettings::embedding_cache_gb, 129, "embeddingCacheGb must be between 1 and 128 GB"},
      {&AppSettings::audit_log_segments_kept, 0, nullptr},
      {&AppSettings::audit_log_segments_kept, 1025, "auditLogSegmentsKept must be between 0 and 1024"},
      {&AppSettings::mirror_budget_gb, 0, nullptr},
      {&AppSettings::mirror_budget_gb, 4097, "mirrorBudgetGb must be between 0 and 4096 GB"},
      {&AppSettings::network_probe_timeout_ms, 249, "networkProbeTimeoutMs must be between 250 and 30000 ms"},
      {&AppSettings::network_probe_timeout_ms, 30000, nullptr},
      {&AppSettings::network_probe_timeout_ms, 30001, "networkProbeTimeoutMs must be between 250 and 30000 ms"},
      {&AppSettings::network_retry_attempts, 0, "networkRetryAttempts must be between 1 and 10"},
      {&AppSettings::network_retry_attempts, 10, nullptr},
      {&AppSettings::network_retry_attempts, 11, "networkRetryAttempts must be between 1 and 10"},
      {&AppSettings::auto_pull_minutes, 0, nullptr},
      {&AppSettings::auto_pull_minutes, 1441, "autoPullMinutes must be between 0 and 1440"},
      {&AppSettings::low_disk_warning_gb, 0, nullptr},
      {&AppSettings::low_disk_warning_gb, 4097, "lowDiskWarningGb must be between 0 and 4096 GB"},
  };
  for (const auto& c : cases) {
    // Starts from defaults on each pass, which are all valid, so a message can only come from the
    // one field changed here.
    AppSettings s;
    s.*(c.member) = c.value;
    const auto message = s.validate();
    // A null message marks a passing row and is not text to compare with, so those rows are
    // checked against nullopt.
    if (c.message == nullptr)
      EXPECT_EQ(message, std::nullopt) << c.value;
    else
      EXPECT_EQ(message, c.message) << c.value;
  }

  const char* tolerance_message = "defaultMaskSimplificationTolerance must be between 0.5 and 20";
  // NaN compares false with everything, so a test of the form "below 0.5 or above 20" would let it
  // through. Its row requires that validate() refuses it.
  const struct {
    double value;
    bool passes;
  } tolerances[] = {{0.49, false}, {0.5, true}, {20.0, true}, {20.01, false},
                    {std::numeric_limits<double>::quiet_NaN(), false}, {std::numeric_limits<double>::infinity(), false}};
  for (const auto& t : tolerances) {
    AppSettings s;
    s.default_mask_simplification_tolerance = t.value;
    if (t.passes)
      EXPECT_EQ(s.validate(), std::nullopt) << t.value;
    else
      EXPECT_EQ(s.validate(), tolerance_message) << t.value;
  }
}

// The retry count stays at 0 throughout yet is never reported, because an earlier key is broken at
// each check. Repairing the keys one by one shows the order: thumbnail cache, mask tolerance,
// smart-select cache, with retries after them.
TEST(AppSettingsValidate, ReportsOnlyTheFirstBrokenKeyInOrder) {
  AppSettings s;
  s.network_retry_attempts = 0;
  s.thumbnail_cache_mb = 0;
  EXPECT_EQ(s.validate(), "thumbnailCacheMb must be between 32 and 8192 MB");
  s.thumbnail_cache_mb = 512;
  s.default_mask_simplification_tolerance = 0.0;
  s.smart_select_cache_mb = 0;
  EXPECT_EQ(s.validate(), "defaultMaskSimplificationTolerance must be between 0.5 and 20");
  s.default_mask_simplification_tolerance = 2.0;
  EXPECT_EQ(s.validate(), "smartSelectCacheMb must be between 128 and 8192 MB");
}

TEST(BrushOutputText, RoundTripsExactly) {
  for (auto b : {BrushOutput::Mask, BrushOutput::Polygon, BrushOutput::Box, BrushOutput::OrientedBox})
    EXPECT_EQ(brush_output_from_text(to_text(b)), b);
  EXPECT_EQ(to_text(BrushOutput::OrientedBox), "orientedBox");
  // Matching is case-sensitive, and unknown text gives nullopt rather than a fallback value.
  EXPECT_EQ(brush_output_from_text("Mask"), std::nullopt);
}

// ---- project settings ----------------------------------------------------------------------

struct ProjectLoad {
  ProjectSettings settings;
  std::size_t warnings = 0;
};

// A null text means that no settings file is written, which differs from an empty file: the first
// loads silently, the second logs a warning.
ProjectLoad load_from(const char* text) {
  TempDir dir;
  if (text != nullptr) write_bytes(dir / ".kestrova/project-settings.json", text);
  log::ScopedCapture capture;
  ProjectLoad out{load_project_settings(dir.path()), 0};
  for (const auto& e : capture.events()) {
    // Checked inside the helper, so an event with any other message fails the calling test even if
    // that test looks only at the settings.
    EXPECT_EQ(e.message, "could not parse settings; using defaults");
    // at() throws if the event has fewer than two fields, where plain indexing would read past the
    // end.
    EXPECT_EQ(e.fields.at(1), (log::Field{"file", "project-settings.json"}));
    ++out.warnings;
  }
  return out;
}

// Below version 2, "mask" loads as no choice at all, while "polygon" at version 1 is kept. A file
// without a version is read as current, so its "mask" stands. The loaded version is 4 in every
// row, even from 0 or 9, unlike app settings, which keep the number they read.
TEST(ProjectSettingsLoad, VersionsAndTheOldMaskMeaning) {
  const struct {
    const char* text;
    std::optional<BrushOutput> brush;
  } cases[] = {
      {nullptr, std::nullopt},
      {R"({"schemaVersion": 1})", std::nullopt},
      {R"({"schemaVersion": 0, "brushOutput": "mask"})", std::nullopt},
      {R"({"schemaVersion": 1, "brushOutput": "mask"})", std::nullopt},
      {R"({"schemaVersion": 1, "brushOutput": "polygon"})", BrushOutput::Polygon},
      {R"({"schemaVersion": 2, "brushOutput": "mask"})", BrushOutput::Mask},
      {R"({"brushOutput": "mask"})", BrushOutput::Mask},
      {R"({"schemaVersion": 9, "brushOutput": "box"})", BrushOutput::Box},
  };
  for (const auto& c : cases) {
    const ProjectLoad r = load_from(c.text);
    EXPECT_EQ(r.warnings, 0U) << (c.text ? c.text : "(none)");
    EXPECT_EQ(r.settings.schema_version, 4U);
    EXPECT_EQ(r.settings.brush_output, c.brush) << (c.text ? c.text : "(none)");
  }
}

TEST(ProjectSettingsLoad, AcceptedValues) {
  {
    const ProjectLoad r = load_from(R"({"schemaVersion": 9, "nodataTolerance": 30, "other": [1, 2]})");
    EXPECT_EQ(r.settings.nodata_tolerance, 30);
    EXPECT_EQ(r.settings.schema_version, 4U);
  }
  {
    // Null is allowed for the optional keys and leaves them unset. The later refusal test shows
    // that null for maskSimplificationTolerance or autoCommitOnImageChange rejects the file.
    const ProjectLoad r = load_from(R"({"brushOutput": null, "nodataColor": null, "maskSimplificationTolerance": 3})");
    EXPECT_EQ(r.warnings, 0U);
    EXPECT_EQ(r.settings.brush_output, std::nullopt);
    EXPECT_EQ(r.settings.mask_simplification_tolerance, 3.0);
    EXPECT_FALSE(r.settings.auto_commit_on_image_change);
  }
  {
    // "levels" comes before "mode", so the loader cannot rely on seeing the mode first. The low
    // quantile of 0.9 lies above the high one of 0.1 and still loads, so their order is not
    // checked here.
    const ProjectLoad r = load_from(R"({"channelReviewPreset": {"levels": [{"channel": 2, "lowQuantile": 0.9,
        "highQuantile": 0.1}], "mode": "composite", "red": 2, "green": 1, "blue": 0}})");
    ASSERT_TRUE(r.settings.channel_review_preset);
    // get_if returns null when the preset holds another mode, hence the assertion before it is
    // used.
    const auto* composite = std::get_if<domain::ChannelReviewPreset::Composite>(&r.settings.channel_review_preset->kind);
    ASSERT_NE(composite, nullptr);
    EXPECT_EQ(composite->red, 2);
    ASSERT_EQ(composite->levels.size(), 1U);
    EXPECT_EQ(composite->levels[0], (domain::ChannelLevels{2, 0.9F, 0.1F}));
  }
}

TEST(ProjectSettingsLoad, RefusedFilesGiveDefaultsWithWarning) {
  // The preset rows fail for a missing "blue", a missing mode, a mode in the wrong case, channel
  // 70000 and a level without highQuantile. A fault that deep still discards the whole file, not
  // just the preset.
  const char* texts[] = {
      "",
      "   \n",
      R"({"nodataTolerance": 300})",
      R"({"nodataTolerance": 12.5})",
      R"({"nodataTolerance": -1})",
      R"({"brushOutput": "Mask"})",
      R"({"autoCommitOnImageChange": null})",
      R"({"maskSimplificationTolerance": null})",
      R"({"channelReviewPreset": {"mode": "composite", "red": 0, "green": 1}})",
      R"({"channelReviewPreset": {"channel": 0}})",
      R"({"channelReviewPreset": {"mode": "Grid"}})",
      R"({"channelReviewPreset": {"mode": "single", "channel": 70000}})",
      R"({"channelReviewPreset": {"mode": "grid", "levels": [{"channel": 0, "lowQuantile": 0.1}]}})",
      R"({"defaultBrushDiameter": 1, "defaultBrushDiameter": 2})",
  };
  for (const char* text : texts) {
    const ProjectLoad r = load_from(text);
    EXPECT_EQ(r.warnings, 1U) << text;
    EXPECT_EQ(r.settings, ProjectSettings{}) << text;
  }
}

TEST(ProjectSettingsSave, WrittenFormLeavesOutNoneAndKeepsQuantiles) {
  TempDir dir;
  ProjectSettings s;
  s.channel_review_preset = domain::ChannelReviewPreset{domain::GridChannelPreset{}};
  ASSERT_TRUE(save_project_settings(dir.path(), s));
  // The unset brushOutput and nodataColor are left out rather than written as null, but an empty
  // levels list is still written.
  EXPECT_EQ(read_bytes(dir / ".kestrova/project-settings.json"), R"({
  "schemaVersion": 4,
  "maskSimplificationTolerance": 2.0,
  "defaultBrushDiameter": 24,
  "nodataTolerance": 12,
  "autoCommitOnImageChange": false,
  "channelReviewPreset": {
    "mode": "grid",
    "levels": []
  }
})");

  domain::ChannelReviewPreset single;
  single.kind = domain::SingleChannelPreset{3, {{3, 0.01F, 0.99F}}};
  s.channel_review_preset = single;
  s.nodata_color = "#000000";
  ASSERT_TRUE(save_project_settings(dir.path(), s));
  const std::string text = read_bytes(dir / ".kestrova/project-settings.json");
  // The float 0.01F widened to double would print as about 0.00999999978, so this requires the
  // short decimal form.
  EXPECT_THAT(text, HasSubstr("\"lowQuantile\": 0.01,"));
  EXPECT_THAT(text, HasSubstr("\"highQuantile\": 0.99\n"));
  EXPECT_EQ(load_project_settings(dir.path()), s);
}

// Saving writes the version it is given and converts nothing. A mask choice saved under version 1
// is therefore read with the old meaning and comes back unset.
TEST(ProjectSettingsSave, WritesAsHeldAndTheNextLoadUpgrades) {
  TempDir dir;
  ProjectSettings s;
  s.schema_version = 1;
  s.brush_output = BrushOutput::Mask;
  ASSERT_TRUE(save_project_settings(dir.path(), s));
  EXPECT_THAT(read_bytes(dir / ".kestrova/project-settings.json"),
              ::testing::StartsWith("{\n  \"schemaVersion\": 1,\n  \"brushOutput\": \"mask\",\n"));
  EXPECT_EQ(load_project_settings(dir.path()).brush_output, std::nullopt);
}

TEST(ProjectSettingsSave, FailureLeavesTheFileAndReportsTheAtomicError) {
  TempDir dir;
  // A folder stands where the file should go, and a regular file cannot be renamed over a folder.
  // The save thus fails at its final rename, and the folder must still be there afterwards.
  fs::create_directories(dir / ".kestrova/project-settings.json");
  const auto result = save_project_settings(dir.path(), ProjectSettings{});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<ProjectStoreError::Atomic>());
  EXPECT_THAT(result.error().to_string(), ::testing::StartsWith("failed to rename "));
  EXPECT_TRUE(fs::is_directory(dir / ".kestrova/project-settings.json"));
}

}  // namespace
}  // namespace kestrova::project_store::settings
