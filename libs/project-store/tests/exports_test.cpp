/*
 * Checks reading and writing of a project's export history, a single JSON file, and above all
 * which failures are told apart. A missing file is an empty history without a log entry, while
 * text that does not parse or has a newer schema version is an empty history with a warning. A
 * file that cannot be read at all is an error. The bad inputs are mostly made by replacing one
 * piece of a single good record.
 */
#include "kestrova/project_store/exports.hpp"

#include <gtest/gtest.h>

#include "kestrova/platform/json.hpp"
#include "kestrova/platform/log.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::project_store::exports {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A valid record that leans on what the reader tolerates: a time with an offset, a null
// exportedBy, no countsByClass, a split plan without its flags, a whole number for a pixel size
// and an unknown key.
constexpr std::string_view kRecord =
    R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","configFingerprint":"a1b2c3","name":"out","destination":"/tmp/out",)"
    R"("exportedAt":"2025-01-01T02:00:00+02:00","exportedBy":null,"appVersion":"0.1.0","format":"yolo",)"
    R"("workspaceRevision":3,"sourceImageCount":10,"imageCount":9,"annotationCount":20,)"
    R"("splitPlan":{"train":80,"validation":10,"test":10,"seed":7,"trainCount":7,"validationCount":1,"testCount":1},)"
    R"("poseBox":{"minWidthPx":4,"minHeightPx":2.5},"future":[1],"labelContentSha256":"00ff"})";

std::string history_with(std::string_view record) {
  return std::string(R"({"schemaVersion":1,"revision":5,"entries":[)") + std::string(record) + "]}";
}

std::string replaced(std::string_view from, std::string_view to) {
  std::string s(kRecord);
  // Throws when the piece is not in the record, so editing kRecord cannot quietly turn a bad case
  // into the good one.
  s.replace(s.find(from), from.size(), to);
  return s;
}

TEST(ExportHistoryFile, MissingFileReadsEmptyWithoutAWarning) {
  TempDir root;
  platform::log::ScopedCapture capture;
  EXPECT_EQ(read_export_history(root.path()).value(), ExportHistory::empty());
  EXPECT_TRUE(capture.events().empty());
}

TEST(ExportHistoryFile, UnreadableFileIsAnErrorNotAnEmptyHistory) {
  TempDir root;
  // Puts a folder at the file's own path, which makes the read fail whatever rights the user
  // running the test has. Were this reported as empty, a later write could replace a history that
  // merely could not be read.
  fs::create_directories(export_history_path(root.path()));
  auto r = read_export_history(root.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("failed to read ")) << r.error().to_string();
}

TEST(ExportHistoryFile, ReadsDefaultsNullsOffsetsAndWritesThemBackCanonically) {
  TempDir root;
  testing::write_bytes(export_history_path(root.path()), history_with(kRecord));
  auto read = read_export_history(root.path());
  ASSERT_TRUE(read);
  ASSERT_EQ(read->entries.size(), 1u);
  const ExportRecord& r = read->entries[0];
  EXPECT_FALSE(r.exported_by);
  EXPECT_TRUE(r.counts_by_class.empty());
  EXPECT_FALSE(r.split_plan->group_by_source_folder);
  EXPECT_EQ(r.pose_box, (PoseBoxSettings{4.0, 2.5}));
  ASSERT_TRUE(write(root.path(), *read));
  const auto value = platform::json::parse(testing::read_bytes(export_history_path(root.path()))).value();
  const auto& entry = value["entries"][0];
  // 02:00 at an offset of two hours is midnight UTC, and times are written back in UTC.
  EXPECT_EQ(entry["exportedAt"], "2025-01-01T00:00:00Z");
  // A missing list is written as an empty one, whereas an absent exportedBy stays left out.
  EXPECT_EQ(entry["countsByClass"], platform::json::Value::array());
  EXPECT_FALSE(entry.contains("exportedBy"));
  // Unknown keys are not carried along, so reading and writing a file loses them.
  EXPECT_FALSE(entry.contains("future"));
  EXPECT_EQ(entry["splitPlan"]["duplicateSafe"], false);
  // The width was the integer 4 in the source. It is held as a double and therefore comes back as
  // 4.0.
  EXPECT_EQ(entry["poseBox"].dump(), R"({"minWidthPx":4.0,"minHeightPx":2.5})");
  EXPECT_EQ(read_export_history(root.path()).value(), *read);
}

TEST(ExportHistoryFile, OneBadRecordSpoilsTheWholeFile) {
  // Null is accepted for exportedBy but not for countsByClass or duplicateSafe, which may only be
  // left out. Removing labelContentSha256 takes the comma before it along, so that case fails for
  // the missing key and not for broken JSON.
  const std::vector<std::string> texts = {
      "",
      "  \n",
      history_with(kRecord) + " x",
      R"({"schemaVersion":1,"revision":5})",
      history_with(replaced(R"(,"labelContentSha256":"00ff")", "")),
      history_with(replaced(R"("exportedBy":null)", R"("exportedBy":"usr_nope")")),
      history_with(replaced(R"("imageCount":9)", R"("imageCount":-9)")),
      history_with(replaced(R"("imageCount":9)", R"("imageCount":9,"countsByClass":null)")),
      history_with(replaced(R"("seed":7,)", R"("seed":7,"duplicateSafe":null,)")),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    TempDir root;
    testing::write_bytes(export_history_path(root.path()), text);
    platform::log::ScopedCapture capture;
    EXPECT_EQ(read_export_history(root.path()).value(), ExportHistory::empty());
    const auto warnings = capture.sink().find(kParseWarning);
    ASSERT_EQ(warnings.size(), 1u);
    // The message must give a position for every case, including the empty text and values that
    // are valid JSON but not allowed.
    EXPECT_NE(warnings[0].fields.at(0).second.get<std::string>().find(" at line "), std::string::npos);
  }
}

TEST(ExportHistoryFile, NewerVersionIsIgnoredAndVersionZeroIsKept) {
  TempDir root;
  testing::write_bytes(export_history_path(root.path()), R"({"schemaVersion":2,"revision":9,"entries":[]})");
  platform::log::ScopedCapture capture;
  // Revision 9 is not taken over either: nothing from a newer file is used.
  EXPECT_EQ(read_export_history(root.path()).value(), ExportHistory::empty());
  const auto warnings = capture.sink().find(kNewerVersionWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields.at(0), (platform::log::Field{"version", 2}));

  testing::write_bytes(export_history_path(root.path()), R"({"schemaVersion":0,"revision":9,"entries":[]})");
  // An older version number is kept as read and not raised to the current one.
  EXPECT_EQ(read_export_history(root.path()).value().schema_version, 0u);
}

TEST(ExportHistoryFile, WriteCreatesTheProjectFolderAndReportsTheWritersError) {
  TempDir root;
  ExportHistory h;
  h.revision = 1;
  ASSERT_TRUE(write(root.path(), h));
  // Only the revision was set, so the 1 for the schema version is the default. The text is
  // indented by two spaces and has no line feed at the end.
  EXPECT_EQ(testing::read_bytes(export_history_path(root.path())),
            "{\n  \"schemaVersion\": 1,\n  \"revision\": 1,\n  \"entries\": []\n}");

  TempDir blocked;
  // A plain file in the folder's place makes creating the folder fail without relying on access
  // rights.
  testing::write_bytes(blocked / ".kestrova", "a file where the folder should be");
  auto r = write(blocked.path(), h);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("failed to create parent directory ")) << r.error().to_string();
}

}  // namespace
}  // namespace kestrova::project_store::exports
