/*
 * Checks the listing of change events for the open project. The tests write JSON-lines logs by
 * hand, one file per device, under the project's .kestrova/changes folder, and the command merges
 * them into one list, newest first, with an optional image filter and limit. A project must be
 * opened first, since the command finds the logs through it. The ids() helper cuts each event id
 * down to its last character, so that an expected order reads as a few digits.
 */
#include "commands/collaboration/audit.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "kestrova/platform/json.hpp"
#include "project/app_state.hpp"
#include "project/fixture.hpp"
#include "project/temp_dir.hpp"

namespace kestrova::desktop::commands::collaboration {
namespace {
namespace fs = std::filesystem;
using testing::ScratchDir;

const std::string kImage = "img_01J00000000000000000000001";
const std::string kOther = "img_01J00000000000000000000002";

// The number completes the event id, so it must be a single digit; two would make the id a
// character too long. Text in extra goes inside the object after the last member and must start
// with a comma.
std::string line(int n, const std::string& image, const std::string& timestamp, const std::string& extra = "") {
  return R"({"eventId":"evt_01J0000000000000000000000)" + std::to_string(n) + R"(","timestamp":")" + timestamp +
         R"(","userId":"usr_01J00000000000000000000001","deviceId":"dev_01J00000000000000000000001","imageId":")" +
         image + R"(","kind":"annotation.created","baseRevision":0,"resultRevision":1)" + extra + "}\n";
}

class AuditList : public ::testing::Test {
 protected:
  // Opens the project in memory only. Nothing is written under root, so the changes folder is
  // missing until write_log() runs.
  void open() {
    auto file = testing::project_file();
    *state->open_project.lock_recover() = editing::OpenProject::with_review_sets(
        root.path(), file, {}, {}, project_store::review_sets::ReviewSets::empty());
  }
  // Opening the stream truncates, so a second call for a device replaces its log. The stream is a
  // temporary that closes at the end of the statement, so the text is written before any listing.
  void write_log(const std::string& device, const std::string& text) {
    fs::create_directories(root.path() / ".kestrova" / "changes");
    std::ofstream(root.path() / ".kestrova" / "changes" / ("events-" + device + ".jsonl")) << text;
  }
  std::vector<std::string> ids(std::optional<std::string> image, std::optional<std::uint64_t> limit) {
    std::optional<domain::ImageId> id;
    // Dereferenced without a check, so the image passed in must be a well-formed id.
    if (image) id = *domain::ImageId::parse(*image);
    auto listed = audit_list_events(*state, id, limit);
    EXPECT_TRUE(listed) << (listed ? "" : listed.error().message);
    // An event id has 30 characters, four of prefix and 26 after it, so substr(29) keeps just the
    // last one.
    std::vector<std::string> out;
    if (listed)
      for (const auto& e : *listed) out.push_back(e.event_id.to_string().substr(29));
    return out;
  }

  ScratchDir app_data, root;
  std::shared_ptr<state::AppState> state = testing::make_state(app_data.path());
};

// No open project is an error, unlike an open project without logs, which gives an empty list.
TEST_F(AuditList, RefusesWithoutAnOpenProject) {
  auto listed = audit_list_events(*state, std::nullopt, std::nullopt);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code, kNoProjectOpenCode);
  EXPECT_EQ(listed.error().message, kNoProjectOpenMessage);
}

TEST_F(AuditList, AnswersNewestFirstAcrossDevicesWithTiesByGreaterId) {
  open();
  write_log("dev_01J00000000000000000000001",
            line(1, kImage, "2026-01-01T00:00:00Z") + line(3, kOther, "2026-01-03T00:00:00Z"));
  // Event 2 has the same time as event 3 in the other log, so the greater id puts 3 first. This
  // log is also out of time order, so reading the files in sequence would not give the expected
  // answer.
  write_log("dev_01J00000000000000000000002",
            line(2, kImage, "2026-01-03T00:00:00Z") + line(4, kImage, "2026-01-02T00:00:00Z"));
  EXPECT_EQ(ids(std::nullopt, std::nullopt), (std::vector<std::string>{"3", "2", "4", "1"}));
  EXPECT_EQ(ids(kImage, std::nullopt), (std::vector<std::string>{"2", "4", "1"}));
  // The filter comes before the limit. The image has 2, 4 and 1, of which two are kept; cutting
  // the full list 3, 2, 4, 1 to two first would leave only 2.
  EXPECT_EQ(ids(kImage, 2), (std::vector<std::string>{"2", "4"}));
  // Zero is a real limit and does not mean unlimited.
  EXPECT_TRUE(ids(kImage, 0).empty());
  EXPECT_TRUE(ids("img_01J00000000000000000000009", 10).empty());
  // No room is taken for the limit before anything is read.
  EXPECT_EQ(ids(kOther, std::numeric_limits<std::uint64_t>::max()), (std::vector<std::string>{"3"}));
}

TEST_F(AuditList, DefaultsToOneHundred) {
  open();
  std::string text;
  // The ids are generated because line() can number only single digits. A limit left out stops at
  // 100, while an explicit 150 is not capped.
  for (int i = 0; i < 150; ++i) {
    text += R"({"eventId":")" + domain::EventId::generate().to_string() +
            R"(","timestamp":"2026-01-01T00:00:00Z","userId":"usr_01J00000000000000000000001","deviceId":"dev_01J00000000000000000000001","imageId":")" +
            kImage + R"(","kind":"image.qc_tags_updated","baseRevision":0,"resultRevision":1})" + "\n";
  }
  write_log("dev_01J00000000000000000000001", text);
  EXPECT_EQ(ids(std::nullopt, std::nullopt).size(), 100u);
  EXPECT_EQ(ids(std::nullopt, 150).size(), 150u);
}

TEST_F(AuditList, LeavesOutAbsentAndNullKeys) {
  open();
  write_log("dev_01J00000000000000000000001",
            line(1, kImage, "2026-01-01T00:00:00Z", R"(,"before":null,"annotationId":null,"systemInfo":null)") +
                line(2, kImage, "2026-01-02T00:00:00Z",
                     R"js(,"actorDisplayName":"Ann","before":"unreviewed","after":"approved","systemInfo":"linux (x86_64)")js"));
  auto listed = audit_list_events(*state, std::nullopt, std::nullopt);
  ASSERT_TRUE(listed);
  const auto json = platform::json::to_value(*listed);
  ASSERT_EQ(json.size(), 2u);
  std::vector<std::string> full, bare;
  // Newest first puts event 2, the one with the optional values, at index 0 and the one with nulls
  // at index 1.
  for (const auto& [key, value] : json[0].items()) full.push_back(key);
  for (const auto& [key, value] : json[1].items()) bare.push_back(key);
  // The order of the keys counts as well. It is the answer's own order: actorDisplayName follows
  // deviceId here, although the log line has it after resultRevision.
  EXPECT_EQ(full, (std::vector<std::string>{"eventId", "timestamp", "userId", "deviceId", "actorDisplayName", "imageId",
                                            "kind", "before", "after", "baseRevision", "resultRevision",
                                            "systemInfo"}));
  // A key that is null in the log and a key that is not there at all both come out as no key.
  EXPECT_EQ(bare, (std::vector<std::string>{"eventId", "timestamp", "userId", "deviceId", "imageId", "kind",
                                            "baseRevision", "resultRevision"}));
}

TEST_F(AuditList, AMissingFolderIsEmptyAndAFolderNamedLikeALogIsSkipped) {
  open();
  // The changes folder does not exist yet; ids() would record a failure if that were reported as
  // an error.
  EXPECT_TRUE(ids(std::nullopt, std::nullopt).empty());
  write_log("dev_01J00000000000000000000001", line(1, kImage, "2026-01-01T00:00:00Z"));
  // A folder where a log should be is not a regular file: skipped, not a failure.
  fs::create_directories(root.path() / ".kestrova" / "changes" / "events-dev_01J00000000000000000000002.jsonl");
  EXPECT_EQ(ids(std::nullopt, std::nullopt), (std::vector<std::string>{"1"}));
}

}  // namespace
}  // namespace kestrova::desktop::commands::collaboration
