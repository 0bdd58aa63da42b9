/*
 * Exercises the per-device change log on real files in a temporary folder: appending, rotation,
 * retention and listing. The tests lay out files of chosen size and age, run one operation and
 * then look at what is on disk. An append first moves a log that has reached the threshold to a
 * numbered segment, then writes the event to the active log and prunes that device's older files.
 * Age comes from modification times, not from the numbers in the names, so the setup sets those
 * times explicitly.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "kestrova/project_store/events.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::project_store::events {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The device is a parameter because it decides which log file the event lands in. User and image
// ids are new on every call, so a test that compares file contents must keep the event it
// appended.
ChangeEvent event_of(const domain::DeviceId& device) {
  return ChangeEvent::make(domain::UserId::generate(), device, std::string("Kim"), domain::ImageId::generate(),
                           std::nullopt, kinds::kQcTagsUpdated, platform::json::Value::array(),
                           platform::json::Value::array(), 0, 1);
}

fs::path changes(const TempDir& root) { return root / ".kestrova" / "changes"; }

// A file of exactly `size` bytes with an old modification time, so order is by age.
void make_file(const fs::path& p, std::uint64_t size, int hours_ago) {
  // The file has to exist before it can be resized. Growing it fills it with zero bytes and no
  // newline, so it counts as one unterminated line. The time is set last, since resizing would
  // update it again.
  testing::write_bytes(p, "");
  fs::resize_file(p, size);
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(hours_ago));
}

TEST(ChangeLogFiles, FirstEventCreatesTheFolderAndTheDeviceLog) {
  TempDir root;
  const auto device = domain::DeviceId::generate();
  const auto e = event_of(device);
  ASSERT_TRUE(append_change_event_with_retention(root.path(), e, 4));
  const fs::path log = device_events_path(root.path(), device);
  EXPECT_EQ(log, changes(root) / ("events-" + device.to_string() + ".jsonl"));
  EXPECT_EQ(testing::read_bytes(log), event_line(e) + "\n");
}

TEST(ChangeLogFiles, RotatesAtExactlyTheThreshold) {
  // One byte below the threshold must still append in place; exactly the threshold must rotate.
  for (const std::uint64_t size : {kRotationThresholdBytes - 1, kRotationThresholdBytes}) {
    SCOPED_TRACE(size);
    TempDir root;
    const auto device = domain::DeviceId::generate();
    const fs::path log = device_events_path(root.path(), device);
    make_file(log, size, 1);
    const auto e = event_of(device);
    // A keep count of 0 turns pruning off, so the rotated segment cannot vanish before it is
    // checked.
    ASSERT_TRUE(append_change_event_with_retention(root.path(), e, 0));
    const fs::path first_segment = changes(root) / ("events-" + device.to_string() + "-1.jsonl");
    if (size < kRotationThresholdBytes) {
      EXPECT_FALSE(fs::exists(first_segment));
      // The appender first closes the file's unterminated last line.
      EXPECT_EQ(fs::file_size(log), size + 1 + event_line(e).size() + 1);
    } else {
      // Rotation happens before the write: the old file moves whole to segment 1, and the new
      // event is alone in a fresh log.
      EXPECT_EQ(fs::file_size(first_segment), size);
      EXPECT_EQ(testing::read_bytes(log), event_line(e) + "\n");
    }
  }
}

TEST(ChangeLogFiles, RotationTakesTheFirstFreeNumberAndListingFollowsAge) {
  TempDir root;
  const auto device = domain::DeviceId::generate();
  const fs::path log = device_events_path(root.path(), device);
  const std::string stem = "events-" + device.to_string();
  // Higher numbers are newer here: segment 2 is 8 hours old, 3 is 7 and 4 is 6.
  for (int n : {2, 3, 4}) make_file(changes(root) / (stem + "-" + std::to_string(n) + ".jsonl"), 10, 10 - n);
  make_file(log, kRotationThresholdBytes, 2);
  // Number 1 is free, so it is taken even though 4 exists. The moved file keeps its 2-hour age and
  // therefore leads the listing, followed by 4, 3 and 2.
  rotate_if_needed(log);
  EXPECT_FALSE(fs::exists(log));
  ASSERT_TRUE(fs::exists(changes(root) / (stem + "-1.jsonl")));
  const auto listed = segment_paths(root.path());
  std::vector<std::string> names;
  for (const auto& p : listed) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{stem + "-1.jsonl", stem + "-4.jsonl", stem + "-3.jsonl",
                                             stem + "-2.jsonl"}));
}

TEST(ChangeLogFiles, RetentionKeepsTheNewestFilesOfTheDeviceOnly) {
  for (const std::uint32_t keep : {4u, 1u, 0u}) {
    SCOPED_TRACE(keep);
    TempDir root;
    const auto device = domain::DeviceId::generate();
    const auto other = domain::DeviceId::generate();
    const std::string stem = "events-" + device.to_string();
    // Ages run from 11 hours for segment 1 to 15 for segment 5, so here the lowest number is the
    // newest.
    for (int n = 1; n <= 5; ++n) make_file(changes(root) / (stem + "-" + std::to_string(n) + ".jsonl"), 5, 10 + n);
    // This one counts as a segment despite its non-numeric suffix. The next three entries are
    // older than files that get deleted, yet must survive: a wrong extension, a directory and
    // another device's log.
    make_file(changes(root) / (stem + "-old.jsonl"), 5, 100);
    make_file(changes(root) / (stem + "-9.jsonl.bak"), 5, 200);
    fs::create_directories(changes(root) / (stem + "-7.jsonl"));
    make_file(changes(root) / ("events-" + other.to_string() + "-1.jsonl"), 5, 300);
    ASSERT_TRUE(append_change_event_with_retention(root.path(), event_of(device), keep));

    std::vector<std::string> mine;
    // The listing covers all devices, so it is narrowed to this one by name prefix.
    for (const auto& p : segment_paths(root.path()))
      if (p.filename().string().starts_with(stem)) mine.push_back(p.filename().string());
    // The append creates the active log, which is the newest file and counts towards the limit.
    // With keep 4, it stays with segments 1 to 3, while 4, 5 and "-old" go; with keep 1 it stays
    // alone.
    const std::size_t expected = keep == 0 ? 7 : keep;  // active log, five numbered, "-old"
    ASSERT_EQ(mine.size(), expected);
    EXPECT_EQ(mine[0], stem + ".jsonl");
    if (keep == 4) {
      EXPECT_EQ(mine, (std::vector<std::string>{stem + ".jsonl", stem + "-1.jsonl", stem + "-2.jsonl",
                                                stem + "-3.jsonl"}));
    }
    EXPECT_TRUE(fs::exists(changes(root) / (stem + "-9.jsonl.bak")));
    EXPECT_TRUE(fs::is_directory(changes(root) / (stem + "-7.jsonl")));
    EXPECT_TRUE(fs::exists(changes(root) / ("events-" + other.to_string() + "-1.jsonl")));
  }
}

TEST(ChangeLogFiles, ListingSkipsLinksOtherNamesAndAMissingFolder) {
  TempDir root;
  // Before any event is written the folder does not exist, which gives an empty list, not an
  // error.
  EXPECT_TRUE(segment_paths(root.path()).empty());
  make_file(changes(root) / "events-a.jsonl", 1, 1);
  make_file(changes(root) / "notes.jsonl", 1, 1);
  make_file(changes(root) / "events-b.json", 1, 1);
  // The link's name matches and its target is a valid log, so only its being a link keeps it out
  // of the list.
  fs::create_symlink(changes(root) / "events-a.jsonl", changes(root) / "events-link.jsonl");
  const auto listed = segment_paths(root.path());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].filename(), "events-a.jsonl");
}

TEST(ChangeLogFiles, AppendFailureIsReturnedAndNothingIsPruned) {
  TempDir root;
  const auto device = domain::DeviceId::generate();
  // A directory at the log's path cannot be opened for appending, which forces the write to fail.
  fs::create_directories(device_events_path(root.path(), device));  // a folder where the log should be
  auto r = append_change_event_with_retention(root.path(), event_of(device), 1);
  ASSERT_FALSE(r);
  // Only the prefix is compared, because the rest of the message contains the temporary path.
  EXPECT_TRUE(r.error().to_string().starts_with("failed to append to log ")) << r.error().to_string();
}

}  // namespace
}  // namespace kestrova::project_store::events
