/*
 * Checks the file behind the list of recent projects, which lies in an application data folder.
 * Reading never fails towards the caller: a missing or unreadable file gives an empty list in
 * silence, while one that does not parse or has a newer version gives an empty list and one
 * warning. Writing and clearing do report errors, and a write stores the given entries as they
 * stand. The read tests go through read_text(), which returns the entries together with the log
 * events of that one read.
 */
#include "kestrova/project_store/recents.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "kestrova/platform/log.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::project_store::recents {
namespace {

namespace fs = std::filesystem;
namespace log = platform::log;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
using ::testing::HasSubstr;

// The closing brace is left off so that file_with() can add members to the entry before closing
// it.
constexpr const char* kEntry =
    R"({"projectId": "prj_01HZY0000000000000000000PA", "datasetRoot": "/data/a", "name": "A", "format": "yolo_detection",
        "imageCount": 10, "annotationCount": 20, "classCount": 3, "lastOpenedAt": "2024-05-01T12:00:00.5+02:00")";

// `version` goes in as raw JSON. `entry_tail` must be empty or start with a comma.
std::string file_with(std::string_view version, std::string_view entry_tail) {
  return std::string(R"({"schemaVersion": )") + std::string(version) + R"(, "entries": [)" + kEntry +
         std::string(entry_tail) + "}]}";
}

struct Read {
  std::vector<RecentProject> entries;
  std::vector<log::Event> events;
};

Read read_text(const std::string& text) {
  TempDir dir;
  write_bytes(dir / kRecentsFileName, text);
  // Has to exist before the read, since it collects only what is logged while it lives.
  log::ScopedCapture capture;
  Read out{read_recents(dir.path()), {}};
  out.events = capture.events();
  EXPECT_EQ(read_bytes(dir / kRecentsFileName), text);  // a read never touches the file
  return out;
}

TEST(ReadRecents, EntryFormAcrossVersions) {
  // The older versions take the same entry form, and the optional members fall back: no `pinned`
  // means false, and a null mirrorProjectId means none.
  for (const char* version : {"0", "1", "3"}) {
    const Read r = read_text(file_with(version, R"(, "unknown": 1, "mirrorProjectId": null)"));
    EXPECT_TRUE(r.events.empty());
    ASSERT_EQ(r.entries.size(), 1U) << version;
    const RecentProject& e = r.entries[0];
    EXPECT_EQ(e.project_id.to_string(), "prj_01HZY0000000000000000000PA");
    EXPECT_EQ(e.dataset_root, "/data/a");
    EXPECT_EQ(e.image_count, 10U);
    // The fraction .5 is half a second, and 12:00 at +02:00 is 10:00 UTC.
    EXPECT_EQ(platform::time::format_rfc3339(e.last_opened_at), "2024-05-01T10:00:00.500Z");
    EXPECT_FALSE(e.pinned);
    EXPECT_EQ(e.mirror_project_id, std::nullopt);
  }
  const Read pinned = read_text(file_with("3", R"(, "pinned": true, "mirrorProjectId": "prj_01HZY0000000000000000000PB")"));
  ASSERT_EQ(pinned.entries.size(), 1U);
  EXPECT_TRUE(pinned.entries[0].pinned);
  ASSERT_TRUE(pinned.entries[0].mirror_project_id);
  EXPECT_EQ(pinned.entries[0].mirror_project_id->to_string(), "prj_01HZY0000000000000000000PB");

  // A missing `entries` is an empty list without a warning. A missing version is not forgiven, as
  // the next test shows.
  const Read bare = read_text(R"({"schemaVersion": 3, "other": []})");
  EXPECT_TRUE(bare.entries.empty());
  EXPECT_TRUE(bare.events.empty());
}

TEST(ReadRecents, UnparsableFileIsEmptyWithOneWarning) {
  // One bad entry costs the whole list. The second "name" is a valid value and still refused, so
  // unlike in the project file a repeated key is an error here and does not override the first.
  // Negative or fractional counts and text after the object are refused as well.
  const std::string texts[] = {
      "",
      "  \n ",
      R"({"entries": []})",
      file_with("3", R"(, "projectId": "img_01HZY0000000000000000000PA")"),
      std::string(R"({"schemaVersion": 3, "entries": [{"projectId": "prj_bad"}]})"),
      file_with("3", R"(, "name": "B")"),
      file_with("3", R"(, "imageCount": -1)"),
      file_with("3", R"(, "classCount": 1.5)"),
      file_with("3", R"(, "pinned": "yes")"),
      file_with("3", "") + " trailing",
  };
  for (const auto& text : texts) {
    const Read r = read_text(text);
    EXPECT_TRUE(r.entries.empty()) << text;
    ASSERT_EQ(r.events.size(), 1U) << text;
    EXPECT_EQ(r.events[0].level, log::Level::Warn);
    EXPECT_EQ(r.events[0].target, "kestrova_project_store::recents");
    EXPECT_EQ(r.events[0].message, "could not parse recent-projects.json; starting an empty list");
    ASSERT_EQ(r.events[0].fields.size(), 1U);
    EXPECT_EQ(r.events[0].fields[0].first, "error");
    // The position is in the message for every one of these cases, even for the empty file.
    EXPECT_THAT(r.events[0].fields[0].second.get<std::string>(), HasSubstr(" at line ")) << text;
  }
  // A missing `lastOpenedAt` names the key.
  std::string without_time = R"({"schemaVersion": 3, "entries": [{"projectId": "prj_01HZY0000000000000000000PA",
      "datasetRoot": "/a", "name": "A", "format": "f", "imageCount": 1, "annotationCount": 1, "classCount": 1}]})";
  const Read r = read_text(without_time);
  ASSERT_EQ(r.events.size(), 1U);
  EXPECT_THAT(r.events[0].fields[0].second.get<std::string>(), HasSubstr("missing field `lastOpenedAt`"));
}

TEST(ReadRecents, NewerVersionIsIgnoredWithItsVersion) {
  // The entry itself is well formed; the version alone, one above the 3 that is written, makes the
  // list come back empty.
  const Read r = read_text(file_with("4", ""));
  EXPECT_TRUE(r.entries.empty());
  ASSERT_EQ(r.events.size(), 1U);
  EXPECT_EQ(r.events[0].message, "recent-projects.json is from a newer version; ignoring it");
  EXPECT_EQ(r.events[0].fields, (log::Fields{{"version", 4}}));
}

TEST(ReadRecents, MissingOrUnreadableIsSilent) {
  TempDir dir;
  log::ScopedCapture capture;
  EXPECT_TRUE(read_recents(dir.path()).empty());
  // A folder in the file's place exists but cannot be read as a file, and is passed over as
  // quietly as a missing one.
  fs::create_directory(dir / kRecentsFileName);
  EXPECT_TRUE(read_recents(dir.path()).empty());
  EXPECT_TRUE(capture.events().empty());
}

RecentProject entry(std::string root, bool pinned) {
  RecentProject e;
  e.project_id = domain::ProjectId::generate();
  e.dataset_root = std::move(root);
  e.name = "n";
  e.format = "coco_detection";
  // Six decimals, so that the exact text checked later shows nothing below the millisecond is
  // lost.
  e.last_opened_at = *platform::time::parse_rfc3339("2024-01-02T03:04:05.123456Z");
  e.pinned = pinned;
  return e;
}

TEST(WriteRecents, WritesExactlyTheGivenEntriesInOrder) {
  TempDir dir;
  // Neither of the two folders exists yet; the write has to create both.
  const fs::path app_data = dir / "fresh/app-data";
  // The same root twice, with the pinned entry last: a writer that merged or sorted would change
  // this list, and the comparison below would catch it.
  std::vector<RecentProject> entries{entry("/same", false), entry("/same", true)};
  entries[1].mirror_project_id = domain::ProjectId::generate();
  ASSERT_TRUE(write_recents(app_data, entries));
  const std::string text = read_bytes(app_data / kRecentsFileName);
  EXPECT_THAT(text, ::testing::StartsWith("{\n  \"schemaVersion\": 3,\n  \"entries\": [\n    {\n      \"projectId\": "));
  // `pinned` closes the first entry, so an unset mirror id is left out and not written as null.
  EXPECT_THAT(text, HasSubstr("\"lastOpenedAt\": \"2024-01-02T03:04:05.123456Z\",\n      \"pinned\": false\n    },"));
  EXPECT_EQ(read_recents(app_data), entries);

  // An empty list is still written as a file, which is how it differs from clearing a list that is
  // already empty.
  ASSERT_TRUE(write_recents(app_data, {}));
  EXPECT_EQ(read_bytes(app_data / kRecentsFileName), "{\n  \"schemaVersion\": 3,\n  \"entries\": []\n}");
}

TEST(ClearRecents, RemovesPinnedEntriesAndWritesNothingForAnEmptyList) {
  TempDir dir;
  // Nothing is there to clear, so no file may appear.
  ASSERT_TRUE(clear_recents(dir.path()));
  EXPECT_FALSE(fs::exists(dir / kRecentsFileName));

  ASSERT_TRUE(write_recents(dir.path(), {entry("/a", true), entry("/b", true)}));
  ASSERT_TRUE(clear_recents(dir.path()));
  EXPECT_EQ(read_bytes(dir / kRecentsFileName), "{\n  \"schemaVersion\": 3,\n  \"entries\": []\n}");

  // A newer file reads as an empty list, so clearing finds nothing to do and leaves its entries
  // for the program that understands them.
  const std::string newer = file_with("4", "");
  write_bytes(dir / kRecentsFileName, newer);
  ASSERT_TRUE(clear_recents(dir.path()));
  EXPECT_EQ(read_bytes(dir / kRecentsFileName), newer);
}

TEST(WriteRecents, FailuresAreStoreErrors) {
  TempDir dir;
  write_bytes(dir / "file", "");
  // The data folder itself is a plain file, so the failure comes from creating the folder, before
  // any entry is written.
  auto created = write_recents(dir / "file", {});
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().is<ProjectStoreError::CreateDir>());
  // Here the folder is fine, but a directory stands where the finished file has to go, so it is
  // the replacing write that fails.
  fs::create_directory(dir / kRecentsFileName);
  auto replaced = write_recents(dir.path(), {entry("/a", false)});
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(replaced.error().is<ProjectStoreError::Atomic>());
}

}  // namespace
}  // namespace kestrova::project_store::recents
