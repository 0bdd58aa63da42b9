/*
 * Writes event logs as raw bytes into temporary project folders and checks what comes back from
 * the recent-event readers, the approval backfill and the copying of one device's log from a local
 * folder to a shared one. The helpers build events at small second offsets from a fixed base, turn
 * them into log text and reduce results to those offsets again, so an expected order reads as a
 * short list of integers. Log files are written by hand where damage, size or line ends matter.
 * Tests that count warnings install a log capture before the call they check.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include <fmt/format.h>

#include "kestrova/platform/log.hpp"
#include "kestrova/project_store/events.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::project_store::events {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using platform::time::Timestamp;
using testing::TempDir;

const domain::UserId kEventsUser = domain::UserId::generate();

// The default image id is evaluated at every call, so two events share an image only when the test
// passes one in. The display name is always set, and the revisions are always 0 and 1.
ChangeEvent at(std::int64_t seconds, const domain::DeviceId& device, domain::ImageId image = domain::ImageId::generate(),
               std::string_view kind = kinds::kQcTagsUpdated, std::optional<json::Value> after = std::nullopt) {
  ChangeEvent e = ChangeEvent::make(kEventsUser, device, std::string("Kim"), image, std::nullopt, kind, std::nullopt,
                                    std::move(after), 0, 1);
  // Replaces the time given by make, so that order never depends on the clock: at(5, d) lands on
  // second 1'700'000'005.
  e.timestamp = Timestamp(std::chrono::seconds(1'700'000'000 + seconds));
  return e;
}

// Every line ends in a line feed, the last one too. Tests that need an unfinished last line put
// the text together from event_line instead.
std::string lines_of(const std::vector<ChangeEvent>& events) {
  std::string out;
  for (const auto& e : events) out += event_line(e) + "\n";
  return out;
}

// Takes off the same base that at() adds, so both places must change together. Fractions of a
// second would be dropped, which is harmless for the whole seconds used here.
std::vector<std::int64_t> seconds_of(const std::vector<ChangeEvent>& events) {
  std::vector<std::int64_t> out;
  for (const auto& e : events)
    out.push_back(std::chrono::duration_cast<std::chrono::seconds>(e.timestamp.time_since_epoch()).count() -
                  1'700'000'000);
  return out;
}

// The device's live log. Rotated segments carry a number before the extension, and the tests spell
// out their names by hand.
fs::path log_of(const TempDir& root, const domain::DeviceId& d) { return device_events_path(root.path(), d); }

TEST(ReadRecent, NewestFiveOverTwoFilesInAscendingOrder) {
  TempDir root;
  const auto d1 = domain::DeviceId::generate();
  const auto d2 = domain::DeviceId::generate();
  std::vector<ChangeEvent> first, second;
  for (int i = 0; i < 10; ++i) {
    first.push_back(at(2 * i, d1));       // 0, 2, ..., 18
    second.push_back(at(2 * i + 1, d2));  // 1, 3, ..., 19
  }
  testing::write_bytes(log_of(root, d1), lines_of(first));
  testing::write_bytes(log_of(root, d2), lines_of(second));
  // The five newest of 0 to 19 lie in both files: 16 and 18 in the first, 15, 17 and 19 in the
  // second. Reading only one file, or five lines from each without merging, would give a different
  // list.
  auto events = read_recent_change_events(root.path(), 5);
  ASSERT_TRUE(events) << events.error().to_string();
  EXPECT_EQ(seconds_of(*events), (std::vector<std::int64_t>{15, 16, 17, 18, 19}));
  // A limit of zero is a valid request and gives an empty list, not an error and not the whole
  // log.
  EXPECT_TRUE(read_recent_change_events(root.path(), 0).value().empty());
}

TEST(ReadRecent, LimitOneFindsTheNewestByTimeNotByFile) {
  TempDir root;
  const auto image = domain::ImageId::generate();
  const auto d1 = domain::DeviceId::generate();
  const auto d2 = domain::DeviceId::generate();
  // The wanted event, 50, is in the middle of its file and is followed by an older one for another
  // image. The second file also ends with an older time, 3 after 40. Taking the last matching line
  // of the last file would return 3.
  testing::write_bytes(log_of(root, d1), lines_of({at(1, d1, image), at(50, d1, image), at(2, d1)}));
  testing::write_bytes(log_of(root, d2), lines_of({at(40, d2, image), at(3, d2, image)}));
  auto newest = read_recent_change_events_for_image(root.path(), image, 1);
  EXPECT_EQ(seconds_of(newest.value()), std::vector<std::int64_t>{50});
}

TEST(ReadRecent, EqualTimestampsOrderByEventId) {
  TempDir root;
  const auto d = domain::DeviceId::generate();
  auto a = at(5, d);
  auto b = at(5, d);
  // The ids run against the order in the file: a ends in 9 and is written first, b ends in 2 and
  // comes second. With equal times, b can only come out first if the id decides.
  a.event_id = *domain::EventId::parse("evt_01HQ0000000000000000000009");
  b.event_id = *domain::EventId::parse("evt_01HQ0000000000000000000002");
  testing::write_bytes(log_of(root, d), lines_of({a, b}));
  auto events = read_recent_change_events(root.path(), 10).value();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event_id, b.event_id);
}

TEST(ReadRecent, BlankLinesTrailingFeedsAndACutLastLine) {
  const auto d = domain::DeviceId::generate();
  const auto e1 = at(1, d);
  const auto e2 = at(2, d);
  const std::string full = event_line(e2);
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::int64_t> expected;
  };
  // A last line without a line feed counts when it is complete. When only its first half is there,
  // as an interrupted append leaves it, that event is dropped and the one before it is still
  // returned. Lines of spaces, tabs or a lone carriage return yield nothing.
  const std::vector<Case> cases = {
      {"blank only", "\n \t\n\r\n\n", {}},
      {"two final feeds", event_line(e1) + "\n" + full + "\n\n", {1, 2}},
      {"no final feed", event_line(e1) + "\n" + full, {1, 2}},
      {"cut in the middle", event_line(e1) + "\n" + full.substr(0, full.size() / 2), {1}},
      {"crlf", event_line(e1) + "\r\n" + full + "\r\n", {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    testing::write_bytes(log_of(root, d), c.content);
    EXPECT_EQ(seconds_of(read_recent_change_events(root.path(), 10).value()), c.expected);
  }
}

TEST(ReadRecent, LinesLongerThanAChunkAndAFileOfExactlyOneChunk) {
  const auto d = domain::DeviceId::generate();
  auto big = at(7, d);
  // The test needs this line to be longer than kReadChunkBytes. If that constant grew past 200'000
  // the test would still pass, but it would no longer cover the joining of pieces.
  big.after = json::Value(std::string(200'000, 'x'));
  auto small = at(8, d);
  {
    TempDir root;
    testing::write_bytes(log_of(root, d), event_line(big) + "\n" + event_line(small) + "\n");
    auto events = read_recent_change_events(root.path(), 10).value();
    ASSERT_EQ(events.size(), 2u);
    // Comparing the whole event, not just its time, shows a byte lost or repeated where two chunks
    // meet.
    EXPECT_EQ(events[0], big);
  }
  {
    TempDir root;
    auto exact = at(9, d);
    // Counts both lines with their feeds while the name is still "Kim". The new name fills the
    // rest of the chunk plus the 3 bytes that "Kim" gives back: with a base of 600 and a chunk of
    // 1000 it has 403 letters, and 600 - 3 + 403 is 1000.
    const std::size_t base = event_line(exact).size() + 1 + event_line(small).size() + 1;
    exact.actor_display_name = std::string(kReadChunkBytes - base + 3, 'k');  // "Kim" is replaced
    const std::string content = event_line(exact) + "\n" + event_line(small) + "\n";
    ASSERT_EQ(content.size(), kReadChunkBytes);
    testing::write_bytes(log_of(root, d), content);
    // The filter turns down the small event by its short name, so the match has to be the line
    // that starts at the first byte of the file. Dereferencing the name is fine here because at()
    // always sets one.
    auto only = read_recent_matching(root.path(), 5, [](const ChangeEvent& e) { return e.base_revision == 0 && e.actor_display_name->size() > 100; });
    ASSERT_EQ(only.value().size(), 1u);
    EXPECT_EQ(only.value()[0], exact);
  }
}

TEST(ReadRecent, OverlongLineIsSkippedWithAWarningWithoutHoldingItWhole) {
  TempDir root;
  const auto d = domain::DeviceId::generate();
  const auto before = at(1, d);
  const auto after = at(2, d);
  // The middle line passes the limit by more than three chunks, so the reader must go on through
  // several reads after giving it up and still find the line end. The events on both sides have to
  // survive.
  std::string content = event_line(before) + "\n" + std::string(kMaxLineBytes + kReadChunkBytes * 3 + 17, 'z') +
                        "\n" + event_line(after) + "\n";
  testing::write_bytes(log_of(root, d), content);
  platform::log::ScopedCapture capture;
  auto events = read_recent_change_events(root.path(), 10);
  ASSERT_TRUE(events);
  EXPECT_EQ(seconds_of(*events), (std::vector<std::int64_t>{1, 2}));
  const auto warnings = capture.sink().find(kUnreadableEntryWarning);
  ASSERT_EQ(warnings.size(), 1u);
  // Field 0 holds the error and field 1 the path, so adding a field in front of them breaks this
  // check.
  EXPECT_EQ(warnings[0].fields.at(1).second, log_of(root, d).string());

  // A file that is one long line from the start: skipped as well.
  TempDir flat;
  testing::write_bytes(log_of(flat, d), std::string(kMaxLineBytes + 1, 'q'));
  // Drops the warning from the first half, so that the count of one below belongs to the flat file
  // alone. That file is one byte over the limit and has no line feed at all.
  capture.sink().clear();
  EXPECT_TRUE(read_recent_change_events(flat.path(), 3).value().empty());
  EXPECT_EQ(capture.sink().find(kUnreadableEntryWarning).size(), 1u);
}

// Nothing is written under the root, so this also checks that a missing folder is not reported as
// an error.
TEST(ReadRecent, MissingFolderIsEmpty) {
  TempDir root;
  EXPECT_TRUE(read_recent_change_events(root.path(), 10).value().empty());
}

TEST(ApprovalBackfill, TakesEachImagesNewestApproval) {
  TempDir root;
  const auto d = domain::DeviceId::generate();
  auto make = [](domain::WorkflowStatus s) {
    auto r = domain::ImageRecord::make("x.jpg", 10, 10).value();
    r.workflow_status = s;
    return r;
  };
  // Each image stands for one rule: the first has several approvals, the second has none in the
  // log, the third already carries a time and the fourth is not approved at present.
  std::vector<domain::ImageRecord> images = {make(domain::WorkflowStatus::Approved), make(domain::WorkflowStatus::Approved),
                                             make(domain::WorkflowStatus::Approved), make(domain::WorkflowStatus::InReview)};
  // A time that is already set stays, although the log has an approval of this image at 60.
  images[2].approved_at = Timestamp(std::chrono::seconds(1));
  const json::Value approved("approved");
  testing::write_bytes(
      log_of(root, d),
      lines_of({at(10, d, images[0].id, kinds::kWorkflowStatusUpdated, approved),
                at(20, d, images[0].id, kinds::kWorkflowStatusUpdated, json::Value("needsChanges")),
                at(30, d, images[0].id, kinds::kWorkflowStatusUpdated, approved),
                at(40, d, images[0].id, kinds::kQcTagsUpdated, approved),
                at(50, d, images[1].id, kinds::kWorkflowStatusUpdated, json::Value("skipped")),
                at(60, d, images[2].id, kinds::kWorkflowStatusUpdated, approved),
                at(70, d, images[3].id, kinds::kWorkflowStatusUpdated, approved)}));
  backfill_approval_times(root.path(), images);
  // Of this image's events, 10 and 30 are approvals. The one at 20 sets another status, and the
  // one at 40 has the value "approved" but the wrong kind, so 30 wins although 40 is later.
  EXPECT_EQ(images[0].approved_at, Timestamp(std::chrono::seconds(1'700'000'030)));
  // The log knows only a change to "skipped" for this approved image, so the time stays unset
  // instead of being taken from some other event.
  EXPECT_FALSE(images[1].approved_at);
  EXPECT_EQ(images[2].approved_at, Timestamp(std::chrono::seconds(1)));
  // The approval at 70 is ignored because the record's present status is InReview.
  EXPECT_FALSE(images[3].approved_at);
}

TEST(Replication, CopiesOnlyMissingEventsByteForByteInEventOrder) {
  TempDir local, shared;
  const auto d = domain::DeviceId::generate();
  const auto e1 = at(1, d), e2 = at(2, d), e3 = at(3, d);
  // A source line with keys in an unusual order must arrive exactly as written.
  std::string odd = event_line(e3);
  // Position 1 is just behind the opening brace, so the line stays valid JSON and gains an unknown
  // first key.
  odd.insert(1, R"("zz":1,)");
  testing::write_bytes(log_of(local, d), event_line(e2) + "\n" + odd + "\n");
  // The oldest event is in a numbered segment, so the copy must read segments as well as the live
  // log and sort across them.
  testing::write_bytes(local / ".kestrova" / "changes" / ("events-" + d.to_string() + "-1.jsonl"), event_line(e1) + "\n");
  // The copy has to add the missing line feed before it appends. Otherwise the next event would
  // run on from e2 and neither could be read.
  testing::write_bytes(log_of(shared, d), event_line(e2));  // no final line feed
  auto copied = replicate_device_events(local.path(), shared.path(), d);
  ASSERT_TRUE(copied) << copied.error().to_string();
  EXPECT_EQ(*copied, 2u);
  // What the share already holds stays where it is, and only the added events are sorted among
  // themselves. The file therefore reads 2, 1, 3 and not 1, 2, 3.
  EXPECT_EQ(testing::read_bytes(log_of(shared, d)), event_line(e2) + "\n" + event_line(e1) + "\n" + odd + "\n");

  // With nothing left to send, the file must not even be opened for a rewrite that leaves the same
  // bytes; the unchanged write time shows this.
  const auto unchanged = fs::last_write_time(log_of(shared, d));
  EXPECT_EQ(replicate_device_events(local.path(), shared.path(), d).value(), 0u);
  EXPECT_EQ(fs::last_write_time(log_of(shared, d)), unchanged);
}

TEST(Replication, CreatesTheDestinationLogAndRotatesAFullOne) {
  const auto d = domain::DeviceId::generate();
  const auto e = at(1, d);
  {
    TempDir local, shared;
    testing::write_bytes(log_of(local, d), event_line(e) + "\n");
    EXPECT_EQ(replicate_device_events(local.path(), shared.path(), d).value(), 1u);
    EXPECT_EQ(testing::read_bytes(log_of(shared, d)), event_line(e) + "\n");
  }
  {
    TempDir local, shared;
    testing::write_bytes(log_of(local, d), event_line(e) + "\n");
    testing::write_bytes(log_of(shared, d), "");
    // resize_file fills the file with zero bytes up to exactly the threshold. Reaching it is
    // enough to rotate: the full file moves to segment 1 with its size intact, and the event
    // starts a new live log.
    fs::resize_file(log_of(shared, d), kRotationThresholdBytes);
    EXPECT_EQ(replicate_device_events(local.path(), shared.path(), d).value(), 1u);
    EXPECT_EQ(testing::read_bytes(log_of(shared, d)), event_line(e) + "\n");
    EXPECT_EQ(fs::file_size(shared / ".kestrova" / "changes" / ("events-" + d.to_string() + "-1.jsonl")),
              kRotationThresholdBytes);
  }
  {
    // With no log on either side the call succeeds with zero and must not create the folder on the
    // share as a side effect.
    TempDir local, shared;
    EXPECT_EQ(replicate_device_events(local.path(), shared.path(), d).value(), 0u);
    EXPECT_FALSE(fs::exists(shared / ".kestrova"));
  }
}

// The logs are read a chunk at a time: a line longer than a chunk still arrives byte for byte,
// a carriage return before a line feed belongs to the line end, and an overlong line is passed
// over with its warning. A file of this device's on the share larger than any device writes (a
// gibibyte planted there) is read in pieces, none of its junk is kept, and it is removed.
TEST(Replication, ReadsTheLogsInChunksAndTakesNoJunkFromAnOutsizedFile) {
  TempDir local, shared;
  const auto d = domain::DeviceId::generate();
  // Three chunks and 11 bytes of value put this line across at least four chunks.
  auto long_event = at(1, d, domain::ImageId::generate(), kinds::kAnnotationUpdated,
                       json::Value(std::string(3 * kReadChunkBytes + 11, 'x')));
  const auto e2 = at(2, d), e3 = at(3, d), e4 = at(4, d), e5 = at(5, d);
  testing::write_bytes(log_of(local, d), event_line(long_event) + "\n" + event_line(e2) + "\r\n" +
                                             std::string(kMaxLineBytes + 5, 'z') + "\n" + event_line(e3) + "\n");
  // This device's own segment in its own copy, larger than the share's limit after a bulk change:
  // still read.
  testing::write_bytes(local / ".kestrova" / "changes" / ("events-" + d.to_string() + "-1.jsonl"),
                       event_line(e5) + "\n" + std::string(kLargestLogFileBytes, '\n'));
  // On the share a segment of this device larger than any device writes, holding e3 and then a
  // gibibyte without a line feed.
  const fs::path planted = shared / ".kestrova" / "changes" / ("events-" + d.to_string() + "-7.jsonl");
  testing::write_bytes(planted, event_line(e3) + "\n");
  // The bytes added are zeros, so everything after e3 is one line that never ends.
  fs::resize_file(planted, std::uintmax_t{1} << 30);
  testing::write_bytes(log_of(shared, d), event_line(e4) + "\n");
  platform::log::ScopedCapture capture;
  auto copied = replicate_device_events(local.path(), shared.path(), d);
  ASSERT_TRUE(copied) << copied.error().to_string();
  // The four are long_event, e2, e3 and e5. The event e3 is in the local log and in the planted
  // file but counts once, and e4 was already in the share's live log. Although e5 sits in a
  // numbered segment, it comes last because time decides, not the file it was found in.
  EXPECT_EQ(*copied, 4u);
  EXPECT_EQ(testing::read_bytes(log_of(shared, d)), event_line(e4) + "\n" + event_line(long_event) + "\n" +
                                                        event_line(e2) + "\n" + event_line(e3) + "\n" +
                                                        event_line(e5) + "\n");
  EXPECT_EQ(capture.sink().find(kUnreadableEntryWarning).size(), 2u) << "the local line and the planted gibibyte";
  const auto rewritten = capture.sink().find(kOutsizedLogRewrittenWarning);
  ASSERT_EQ(rewritten.size(), 1u);
  EXPECT_EQ(rewritten[0].fields.at(0).second, planted.string());
  EXPECT_FALSE(fs::exists(planted));
}

// The size of every file of the share's changes folder, by name.
std::map<std::string, std::uintmax_t> sizes_in(const TempDir& root) {
  std::map<std::string, std::uintmax_t> out;
  // directory_iterator throws when the folder is missing, so call this only after something has
  // been written to the changes folder.
  for (const auto& entry : fs::directory_iterator(root / ".kestrova" / "changes"))
    out[entry.path().filename().string()] = entry.file_size();
  return out;
}

std::uintmax_t total_of(const std::map<std::string, std::uintmax_t>& sizes) {
  std::uintmax_t sum = 0;
  for (const auto& [name, size] : sizes) sum += size;
  return sum;
}

// A polygon edit of about 8 KiB, as a segmentation model's outline gives.
ChangeEvent polygon_edit(std::int64_t seconds, const domain::DeviceId& device) {
  return at(seconds, device, domain::ImageId::generate(), kinds::kAnnotationUpdated,
            json::Value(std::string(8000, 'p')));
}

// A long offline session: a backlog of 20 MiB in files rotated at 8 MiB reaches the share in
// files that every reader takes, and the sends after it add only their own event.
TEST(Replication, ALongBacklogIsWrittenInPiecesEveryReaderTakesAndNeverSentTwice) {
  TempDir local, shared;
  const auto d = domain::DeviceId::generate();
  std::vector<ChangeEvent> backlog;
  std::string file;
  int segment = 0;
  // Writes the text gathered so far as the next segment and empties the buffer. The counter goes
  // up before it is used, so names start at 1.
  const auto flush_segment = [&] {
    testing::write_bytes(local / ".kestrova" / "changes" / fmt::format("events-{}-{}.jsonl", d.to_string(), ++segment),
                         file);
    file.clear();
  };
  // 8100 is a rough size for one line, used only to fix the count: 20 MiB, or 20'971'520 bytes,
  // gives 2590 events.
  while (backlog.size() * 8100 < (std::size_t{20} << 20)) {
    // The size is checked before a line is added, so a segment passes the threshold by less than
    // one line. What remains after the loop becomes the live log.
    if (file.size() >= kRotationThresholdBytes) flush_segment();
    backlog.push_back(polygon_edit(static_cast<std::int64_t>(backlog.size()), d));
    file += event_line(backlog.back()) + "\n";
  }
  testing::write_bytes(log_of(local, d), file);
  ASSERT_EQ(segment, 2);

  platform::log::ScopedCapture capture;
  ASSERT_EQ(replicate_device_events(local.path(), shared.path(), d).value(), backlog.size());
  auto sizes = sizes_in(shared);
  // The allowance is for a last line that crosses the threshold, as rotation happens between lines
  // and never inside one.
  for (const auto& [name, size] : sizes) EXPECT_LE(size, kRotationThresholdBytes + 8200) << name;
  EXPECT_GE(sizes.size(), 3u);
  // The limit is ten above the expected number, so an event sent twice would show up in the result
  // instead of being cut off.
  auto events = read_recent_change_events(shared.path(), backlog.size() + 10);
  ASSERT_TRUE(events) << events.error().to_string();
  EXPECT_EQ(*events, backlog) << "each event once, in order";

  for (int send = 0; send < 2; ++send) {
    SCOPED_TRACE(send);
    const auto before = total_of(sizes);
    // Far beyond the backlog's last second, 2589, so each new edit is the newest event.
    const auto edit = at(100000 + send, d);
    ASSERT_TRUE(append_change_event_with_retention(local.path(), edit, 0));
    ASSERT_EQ(replicate_device_events(local.path(), shared.path(), d).value(), 1u);
    sizes = sizes_in(shared);
    // The sum over all files is compared, so a rotation in between does no harm. Growth by exactly
    // one line and its feed means that nothing older was sent again.
    EXPECT_EQ(total_of(sizes), before + event_line(edit).size() + 1);
  }
  EXPECT_TRUE(capture.sink().find(kOutsizedLogWarning).empty());
  EXPECT_TRUE(capture.sink().find(kOutsizedLogRewrittenWarning).empty());
}

// A file of this device's on the share of exactly the largest size a device writes is read
// where it stands; one byte more and no reader takes it, so a send writes its events again in
// pieces (also those this copy no longer has) and removes it, losing none and doubling none.
TEST(Replication, AnOutsizedFileThisDeviceWroteHealsAtTheNextSend) {
  for (const std::uint64_t size : {kLargestLogFileBytes, kLargestLogFileBytes + 1}) {
    SCOPED_TRACE(size);
    const bool outsized = size > kLargestLogFileBytes;
    TempDir local, shared;
    const auto d = domain::DeviceId::generate();
    // Events 0..9 reached the share in one file; this copy has pruned 0..4 since.
    std::vector<ChangeEvent> sent;
    std::string text;
    for (int i = 0; i < 10; ++i) {
      sent.push_back(at(i, d));
      text += event_line(sent.back()) + "\n";
    }
    const fs::path on_share = shared / ".kestrova" / "changes" / ("events-" + d.to_string() + "-1.jsonl");
    // Line feeds pad the file to the exact size under test without adding events or unreadable
    // lines.
    testing::write_bytes(on_share, text + std::string(size - text.size(), '\n'));
    // Leaves events 5 to 9 in the local copy, then adds event 10, which the share has not seen.
    std::vector<ChangeEvent> kept(sent.begin() + 5, sent.end());
    kept.push_back(at(10, d));
    testing::write_bytes(log_of(local, d), lines_of(kept));

    platform::log::ScopedCapture capture;
    auto copied = replicate_device_events(local.path(), shared.path(), d);
    ASSERT_TRUE(copied) << copied.error().to_string();
    // Within the limit only event 10 is new. One byte over, the ten events of the old file are
    // written again as well, which makes 11, five of them found only on the share.
    EXPECT_EQ(*copied, outsized ? 11u : 1u);
    EXPECT_EQ(fs::exists(on_share), !outsized);
    for (const auto& [name, bytes] : sizes_in(shared)) EXPECT_LE(bytes, kLargestLogFileBytes) << name;
    auto events = read_recent_change_events(shared.path(), 100);
    ASSERT_TRUE(events) << events.error().to_string();
    std::vector<ChangeEvent> all = sent;
    all.push_back(kept.back());
    EXPECT_EQ(*events, all);
    EXPECT_EQ(capture.sink().find(kOutsizedLogRewrittenWarning).size(), outsized ? 1u : 0u);
    EXPECT_EQ(replicate_device_events(local.path(), shared.path(), d).value(), 0u) << "nothing sent twice";
  }
}

}  // namespace
}  // namespace kestrova::project_store::events
