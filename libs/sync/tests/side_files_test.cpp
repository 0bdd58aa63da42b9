/*
 * Checks how the files beside a project's main data travel between two project folders: review
 * sets, export history and the change logs kept per device. Each test writes files under a scratch
 * folder, calls one replication function and reads the target back. Review sets and export history
 * are replaced whole, by revision. Change logs take two routes: replicate_audit appends this
 * device's missing lines to the target, while bring_in_other_audits copies the other devices'
 * files whole. The identity in the app folder decides which logs are this device's own, so
 * device() and the calls under test must use the same folder.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "kestrova/platform/json.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/project_store/events.hpp"
#include "kestrova/project_store/exports.hpp"
#include "kestrova/project_store/identity.hpp"
#include "kestrova/project_store/review_sets.hpp"
#include "kestrova/sync/side_files.hpp"
#include "support/files.hpp"

namespace kestrova::sync {
namespace {
namespace fs = std::filesystem;
namespace rs = project_store::review_sets;
namespace events = project_store::events;
using testing::read_text;
using testing::write_text;

// Each test gets its own scratch folder. The folders below it are only paths until something is
// written there, which is how a test gets a missing source or target.
class SideFiles : public ::testing::Test {
 protected:
  fs::path src() const { return dir.path() / "src"; }
  fs::path dst() const { return dir.path() / "dst"; }
  fs::path app() const { return dir.path() / "app"; }
  // Writes the JSON text straight to the file, so names that fail validation can be put on disk
  // too.
  void sets_at(const fs::path& root, std::uint64_t revision, std::vector<std::string> names) {
    rs::ReviewSets sets;
    sets.revision = revision;
    for (auto& name : names) {
      rs::ReviewSet set;
      set.id = domain::ReviewSetId::generate();
      set.name = std::move(name);
      sets.sets.push_back(std::move(set));
    }
    write_text(rs::review_sets_path(root), platform::json::to_pretty(sets));
  }
  std::uint64_t revision_of(const fs::path& root) { return rs::read_review_sets(root)->revision; }
  // One change event as compact JSON, without a line end; callers add it. The user and image ids
  // are generated on each call, so two lines with the same device and time still differ.
  std::string line_of(const domain::DeviceId& device, platform::time::Timestamp at) {
    auto e = events::ChangeEvent::make(domain::UserId::generate(), device, std::nullopt, domain::ImageId::generate(),
                                       std::nullopt, "annotation.created", std::nullopt, std::nullopt, 0, 1);
    e.timestamp = at;
    return platform::json::to_compact(e);
  }
  // Repeated calls must give the same id, since the code under test looks the identity up again in
  // the same folder.
  domain::DeviceId device() { return project_store::identity::ensure_user_identity(app())->device_id; }
  testing::ScratchDir dir;
};

TEST_F(SideFiles, ReviewSetsTravelOnlyToALowerRevision) {
  struct Case {
    const char* name;
    // No value means that no file is written on that side.
    std::optional<std::uint64_t> source, target;
    std::vector<std::string> source_names;
    bool replaced;
  };
  // In the last case revision 4 against 1 would allow the replacement; only the two names, equal
  // but for letter case, stop it.
  const Case cases[] = {
      {"equal revisions write nothing", 3, 3, {"a"}, false},
      {"a higher target is kept", 2, 5, {"a"}, false},
      {"a lower target is replaced", 4, 1, {"a", "b"}, true},
      {"a missing target takes revision 1", 1, std::nullopt, {"a"}, true},
      {"sets that fail validation are not written", 4, 1, {"Same", "same"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's files; otherwise the missing target would still hold an older
    // set.
    fs::remove_all(dir.path());
    if (c.source) sets_at(src(), *c.source, c.source_names);
    if (c.target) sets_at(dst(), *c.target, {"target"});
    // Kept as text, so a rewrite of the target in the cases that must leave it alone shows up even
    // if it parses to the same sets.
    const std::string before = read_text(rs::review_sets_path(dst()));
    EXPECT_EQ(replicate_review_sets(src(), dst()), c.replaced);
    if (c.replaced)
      EXPECT_EQ(*rs::read_review_sets(dst()), *rs::read_review_sets(src()));
    else
      EXPECT_EQ(read_text(rs::review_sets_path(dst())), before);
  }
}

TEST_F(SideFiles, ExportHistoryTravelsOnlyToALowerRevision) {
  project_store::exports::ExportHistory h;
  h.revision = 2;
  ASSERT_TRUE(project_store::exports::write(src(), h));
  // The target has no history yet, so revision 2 is taken. Afterwards the target is set to 7, and
  // the source's 2 must not replace it.
  replicate_export_history(src(), dst());
  EXPECT_EQ(project_store::exports::read_export_history(dst())->revision, 2u);
  h.revision = 7;
  ASSERT_TRUE(project_store::exports::write(dst(), h));
  replicate_export_history(src(), dst());
  EXPECT_EQ(project_store::exports::read_export_history(dst())->revision, 7u);
}

TEST_F(SideFiles, ChangeLogCarriesThisDevicesMissingLinesOnce) {
  const auto me = device();
  const auto other = domain::DeviceId::generate();
  const auto t = platform::time::now();
  const std::string early = line_of(me, t), late = line_of(me, t + std::chrono::seconds(5));
  const std::string shared_line = line_of(me, t + std::chrono::seconds(1));
  // The source holds the later line first, so the order expected in the target can't come from
  // copying in file order.
  write_text(events::device_events_path(src(), me), late + "\n" + early + "\n" + shared_line + "\n");
  write_text(events::device_events_path(src(), other), line_of(other, t) + "\n");
  // The target's last line has no line end.
  write_text(events::device_events_path(dst(), me), shared_line);

  auto appended = replicate_audit(app(), src(), dst());
  ASSERT_TRUE(appended) << appended.error().to_string();
  EXPECT_EQ(*appended, 2u);
  // A line end is put after the shared line before anything is appended, or two events would run
  // together. The missing lines follow in time order, early (t) before late (t + 5 s), while the
  // shared line (t + 1 s) stays first because existing content is not reordered.
  EXPECT_EQ(read_text(events::device_events_path(dst(), me)), shared_line + "\n" + early + "\n" + late + "\n");
  EXPECT_FALSE(fs::exists(events::device_events_path(dst(), other)));
  // A failure would give 99, so it can't pass for "nothing appended".
  EXPECT_EQ(replicate_audit(app(), src(), dst()).value_or(99), 0u);
}

TEST_F(SideFiles, LinksAndPipesInTheChangeLogFolderAreNotRead) {
  const auto me = device();
  // A valid line of this very device: if the link were followed, the count would be 1 instead of
  // 0.
  write_text(dir.path() / "secret", line_of(me, platform::time::now()) + "\n");
  fs::create_directories(events::device_events_path(src(), me).parent_path());
  fs::create_symlink(dir.path() / "secret", events::device_events_path(src(), me));
  const fs::path pipe = events::device_events_path(src(), me).parent_path() /
                        ("events-" + me.to_string() + "-1.jsonl");
  // The pipe has the name of a log segment. An ordinary blocking open for reading would wait for a
  // writer that never comes, so the test would hang.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(replicate_audit(app(), src(), dst()).value_or(99), 0u);
  EXPECT_FALSE(fs::exists(events::device_events_path(dst(), me)));

  // A link where the target's log is fails the replication.
  write_text(events::device_events_path(dir.path() / "src2", me), line_of(me, platform::time::now()) + "\n");
  fs::create_directories(events::device_events_path(dst(), me).parent_path());
  fs::create_symlink(dir.path() / "secret", events::device_events_path(dst(), me));
  // A second source with a real log is needed: src has no line to append, so the link at the
  // target would not matter.
  EXPECT_FALSE(replicate_audit(app(), dir.path() / "src2", dst()));
}

TEST_F(SideFiles, OtherDevicesLogsComeInWholeAndThisDevicesStaysAsItIs) {
  const auto me = device();
  const auto bob = domain::DeviceId::generate();
  const auto eve = domain::DeviceId::generate();
  const auto t = platform::time::now();
  const fs::path from = events::device_events_path(src(), bob).parent_path();
  const fs::path to = events::device_events_path(dst(), bob).parent_path();
  const std::string bob_log = line_of(bob, t) + "\n" + line_of(bob, t + std::chrono::seconds(1)) + "\n";
  const std::string bob_segment = line_of(bob, t - std::chrono::hours(1)) + "\n";
  write_text(events::device_events_path(src(), bob), bob_log);
  write_text(from / ("events-" + bob.to_string() + "-1.jsonl"), bob_segment);
  const std::string older_log = line_of(eve, t) + "\n";
  // A log without a device id in its name is brought in as well.
  write_text(from / "events.jsonl", older_log);
  // The share's copy of this device's log is behind the one here.
  const std::string sent = line_of(me, t) + "\n";
  write_text(events::device_events_path(src(), me), sent);
  // One line more than the share holds; overwriting this file with the share's copy would lose it.
  const std::string mine = sent + line_of(me, t + std::chrono::seconds(2)) + "\n";
  write_text(events::device_events_path(dst(), me), mine);
  // Not change logs, or not files to read: never copied.
  write_text(from / "notes.txt", "x");
  write_text(from / "events-.jsonl", "x");
  write_text(from / "eventsx.jsonl", "x");
  write_text(dir.path() / "secret.jsonl", line_of(eve, t) + "\n");
  fs::create_symlink(dir.path() / "secret.jsonl", from / ("events-" + eve.to_string() + ".jsonl"));
  fs::create_directories(from / "events-folder.jsonl");
  ASSERT_EQ(::mkfifo((from / "events-pipe.jsonl").c_str(), 0600), 0);

  auto copied = bring_in_other_audits(app(), src(), dst());
  ASSERT_TRUE(copied) << copied.error().to_string();
  // Counts files, not lines: bob's log, his segment and events.jsonl.
  EXPECT_EQ(*copied, 3u);
  EXPECT_EQ(read_text(events::device_events_path(dst(), bob)), bob_log);
  EXPECT_EQ(read_text(to / ("events-" + bob.to_string() + "-1.jsonl")), bob_segment);
  EXPECT_EQ(read_text(to / "events.jsonl"), older_log);
  EXPECT_EQ(read_text(events::device_events_path(dst(), me)), mine);
  for (const char* name : {"notes.txt", "events-.jsonl", "eventsx.jsonl", "events-folder.jsonl", "events-pipe.jsonl"})
    EXPECT_FALSE(fs::exists(to / name)) << name;
  EXPECT_FALSE(fs::exists(to / ("events-" + eve.to_string() + ".jsonl")));
  auto read = events::read_recent_change_events(dst(), 10);
  ASSERT_TRUE(read);
  // Two lines from bob's log, one from his segment, one from events.jsonl and two of this device
  // make six.
  EXPECT_EQ(read->size(), 6u) << "the copy's readers see every device's lines";

  // Nothing new: nothing written. A longer log on the share replaces the copy's whole.
  EXPECT_EQ(bring_in_other_audits(app(), src(), dst()).value_or(99), 0u);
  const std::string longer = bob_log + line_of(bob, t + std::chrono::seconds(3)) + "\n";
  write_text(events::device_events_path(src(), bob), longer);
  // Only bob's log differs now, so the count is 1 although his segment and events.jsonl are still
  // on the share.
  EXPECT_EQ(bring_in_other_audits(app(), src(), dst()).value_or(99), 1u);
  EXPECT_EQ(read_text(events::device_events_path(dst(), bob)), longer);

  // No change-log folder on the share: nothing to bring in.
  EXPECT_EQ(bring_in_other_audits(app(), dir.path() / "empty", dst()).value_or(99), 0u);
}

// Another device's logs are copied in pieces, never held whole; one larger than any device writes
// (a gibibyte planted on the share) is passed over with a warning and nothing of it is copied.
TEST_F(SideFiles, OtherDevicesLogsAreCopiedInPiecesAndOneNoDeviceWritesIsPassedOver) {
  (void)device();
  const auto bob = domain::DeviceId::generate();
  const auto eve = domain::DeviceId::generate();
  const auto t = platform::time::now();
  // Whole lines are added until the log reaches at least 5 MiB / 2 = 2621440 bytes, so a copy that
  // ended early would fail the comparison below.
  std::string bob_log;
  while (bob_log.size() < (std::size_t{5} << 20) / 2) bob_log += line_of(bob, t) + "\n";
  write_text(events::device_events_path(src(), bob), bob_log);
  const fs::path planted = events::device_events_path(src(), eve);
  write_text(planted, line_of(eve, t) + "\n");
  // Growing the file fills it with zero bytes behind a valid first line, so a look at the start
  // alone would not show that it is outsized.
  fs::resize_file(planted, std::uintmax_t{1} << 30);
  // Must exist before the call, or the warning is not captured.
  platform::log::ScopedCapture capture;
  auto copied = bring_in_other_audits(app(), src(), dst());
  ASSERT_TRUE(copied) << copied.error().to_string();
  EXPECT_EQ(*copied, 1u);
  EXPECT_EQ(read_text(events::device_events_path(dst(), bob)), bob_log);
  EXPECT_FALSE(fs::exists(events::device_events_path(dst(), eve)));
  const auto warned = capture.sink().find(events::kOutsizedLogWarning);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields.at(0).second, planted.string());
}

// The limit is the largest file a device writes: a log of exactly that size is copied, one byte
// more and it is passed over.
TEST_F(SideFiles, AnotherDevicesLogOfTheLargestSizeADeviceWritesIsCopied) {
  (void)device();
  // Both rounds share the folders. In the second, the first log is still on the share but already
  // equal in the target, so it adds nothing and the expected count is 0.
  for (const std::uint64_t size : {events::kLargestLogFileBytes, events::kLargestLogFileBytes + 1}) {
    SCOPED_TRACE(size);
    // A new device each round, so the target has no log under that name yet.
    const auto bob = domain::DeviceId::generate();
    const std::string line = line_of(bob, platform::time::now()) + "\n";
    // One event padded with line ends to exactly `size` bytes.
    const std::string log = line + std::string(size - line.size(), '\n');
    write_text(events::device_events_path(src(), bob), log);
    platform::log::ScopedCapture capture;
    auto copied = bring_in_other_audits(app(), src(), dst());
    ASSERT_TRUE(copied) << copied.error().to_string();
    const bool taken = size <= events::kLargestLogFileBytes;
    EXPECT_EQ(*copied, taken ? 1u : 0u);
    EXPECT_EQ(fs::exists(events::device_events_path(dst(), bob)), taken);
    EXPECT_EQ(capture.sink().find(events::kOutsizedLogWarning).size(), taken ? 0u : 1u);
  }
}

}  // namespace
}  // namespace kestrova::sync
