/*
 * Pins the text of a change event as one line of JSON and the way it is read back. Writing is
 * compared byte for byte against an event made of literal values, and reading is checked by a
 * round trip, by variations that must be accepted and by lines that must be refused. A refused
 * line gives no event and one warning with the path. The refused lines are largely cut from the
 * same fixed event, so a change to it affects both the expected text and the pieces replaced in
 * the table.
 */
#include "kestrova/project_store/events.hpp"

#include <gtest/gtest.h>

#include "kestrova/platform/log.hpp"

namespace kestrova::project_store::events {
namespace {

namespace json = platform::json;
using platform::time::Timestamp;

ChangeEvent fixed_event() {
  ChangeEvent e;
  e.event_id = *domain::EventId::parse("evt_01HQ0000000000000000000001");
  // Nanoseconds since 1970, equal to 2025-03-14T09:26:53.589793238Z. All nine decimals are in use,
  // so any loss of precision changes the line.
  e.timestamp = Timestamp(std::chrono::nanoseconds(1741944413589793238));
  e.user_id = *domain::UserId::parse("usr_01HQ0000000000000000000002");
  e.device_id = *domain::DeviceId::parse("dev_01HQ0000000000000000000003");
  // Quotes and a line feed test the escaping. An unescaped feed would split the event over two
  // lines of the log.
  e.actor_display_name = "Kim \"K\"\n";
  e.image_id = *domain::ImageId::parse("img_01HQ0000000000000000000004");
  e.kind = std::string(kinds::kWorkflowStatusUpdated);
  e.before = json::Value("unreviewed");
  e.after = json::Value("approved");
  e.base_revision = 3;
  e.result_revision = 4;
  e.system_info = "linux (x86_64)";
  return e;
}

TEST(ChangeEventLine, IsCompactWithKeysInOrderAndAbsentOptionalsLeftOut) {
  // The last raw string uses the delimiter j because its text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string. No annotation id is set, so that key
  // is missing here too.
  EXPECT_EQ(event_line(fixed_event()),
            R"({"eventId":"evt_01HQ0000000000000000000001","timestamp":"2025-03-14T09:26:53.589793238Z",)"
            R"("userId":"usr_01HQ0000000000000000000002","deviceId":"dev_01HQ0000000000000000000003",)"
            R"("actorDisplayName":"Kim \"K\"\n","imageId":"img_01HQ0000000000000000000004",)"
            R"("kind":"image.workflow_status_updated","before":"unreviewed","after":"approved",)"
            R"j("baseRevision":3,"resultRevision":4,"systemInfo":"linux (x86_64)"})j");
  ChangeEvent bare = fixed_event();
  bare.actor_display_name.reset();
  bare.before.reset();
  bare.system_info.reset();
  const std::string line = event_line(bare);
  for (const char* key : {"actorDisplayName", "annotationId", "before", "systemInfo"})
    EXPECT_EQ(line.find(key), std::string::npos) << key;
  ChangeEvent null_after = fixed_event();
  // A JSON null is a value and is written out, unlike an empty optional, whose key is left out.
  null_after.after = json::Value(nullptr);
  EXPECT_NE(event_line(null_after).find(R"("after":null)"), std::string::npos);
}

TEST(ChangeEventLine, ObjectKeysInBeforeAndAfterAreSorted) {
  ChangeEvent e = fixed_event();
  // Sorting has to reach every depth: the outer object, the object inside it and the one inside
  // the array.
  e.after = json::parse(R"({"b":1,"a":{"z":true,"c":[{"y":0,"x":0}]}})").value();
  EXPECT_NE(event_line(e).find(R"("after":{"a":{"c":[{"x":0,"y":0}],"z":true},"b":1})"), std::string::npos);
}

TEST(ChangeEventLine, MadeEventReadsBackEqual) {
  auto made = ChangeEvent::make(domain::UserId::generate(), domain::DeviceId::generate(), std::string("Kim"),
                                domain::ImageId::generate(), domain::AnnotationId::generate(),
                                kinds::kAnnotationUpdated, json::parse(R"({"b":[1,2.5],"a":"x"})").value(),
                                json::parse(R"({"k":null})").value(), 1, 2);
  // The caller does not pass this; make fills it in. The literal ties the test to Linux on x86-64.
  EXPECT_EQ(made.system_info, "linux (x86_64)");
  auto back = parse_event_line(event_line(made), "log.jsonl");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, made);
}

TEST(ChangeEventLine, ReadsOffsetsExtraKeysNullsAndCarriageReturns) {
  const std::string line =
      R"( {"eventId":"evt_01HQ0000000000000000000001","timestamp":"2025-03-14T11:26:53+02:00","newer":{"k":[1]},)"
      R"("userId":"usr_01HQ0000000000000000000002","deviceId":"dev_01HQ0000000000000000000003","annotationId":null,)"
      R"("imageId":"img_01HQ0000000000000000000004","kind":"something.new","before":null,"baseRevision":0,)"
      "\"resultRevision\":18446744073709551615}\r";
  auto e = parse_event_line(line, "log.jsonl");
  ASSERT_TRUE(e);
  // 11:26:53 at an offset of two hours is 09:26:53 in UTC. A time without a fraction is also
  // written back without one.
  EXPECT_EQ(platform::time::format_rfc3339(e->timestamp), "2025-03-14T09:26:53Z");
  // An explicit null reads as absent, so reading does not keep the difference that writing makes
  // between null and unset.
  EXPECT_FALSE(e->before);
  EXPECT_FALSE(e->annotation_id);
  // This is the largest unsigned 64-bit number; a detour through a double or a signed type would
  // change it.
  EXPECT_EQ(e->result_revision, UINT64_MAX);
  EXPECT_EQ(e->kind, "something.new");
}

class UnreadableLine : public ::testing::TestWithParam<std::string> {};

TEST_P(UnreadableLine, IsSkippedWithTheWarning) {
  platform::log::ScopedCapture capture;
  EXPECT_FALSE(parse_event_line(GetParam(), "/p/events-x.jsonl").has_value());
  const auto warnings = capture.sink().find(kUnreadableEntryWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, platform::log::Level::Warn);
  EXPECT_EQ(warnings[0].fields.at(0).first, "error");
  // The path is whatever the caller passed in; no such file exists, and parsing does not need one.
  EXPECT_EQ(warnings[0].fields.at(1), (platform::log::Field{"path", "/p/events-x.jsonl"}));
}

// The fixed event's line with one piece of it replaced.
std::string with(std::string_view from, std::string_view to) {
  std::string line = event_line(fixed_event());
  // Only the first match is replaced. If the piece no longer occurs in the line, find gives npos
  // and replace throws, so an outdated table entry cannot pass unnoticed.
  line.replace(line.find(from), from.size(), to);
  return line;
}

// Valid JSON is not enough: the line must be one object with nothing behind it, revisions must be
// whole and not negative, and an id must have the prefix of its own type. Empty and blank texts
// warn here too, so a caller that wants blank lines passed over quietly must drop them before
// parsing.
INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableLine,
    ::testing::Values("", "   ", "not json", event_line(fixed_event()) + event_line(fixed_event()),
                      event_line(fixed_event()) + ",", with("\"baseRevision\":3", "\"baseRevision\":-1"),
                      with("\"baseRevision\":3", "\"baseRevision\":1.5"), with("img_01HQ", "ann_01HQ"),
                      with("2025-03-14T09:26:53.589793238Z", "yesterday"),
                      with("\"image.workflow_status_updated\"", "7"),
                      R"({"eventId":"evt_01HQ0000000000000000000001","eventId":"evt_01HQ0000000000000000000001"})",
                      "[1,2]"));

}  // namespace
}  // namespace kestrova::project_store::events
