/*
 * Writes presence records as JSON files under .kestrova/presence in a temporary root and checks
 * which of them the lister returns. One test goes through heartbeat() from end to end; the others
 * craft the file text themselves, so that they control its timestamp, name and shape. Where the
 * age of a record matters, the test passes its own `now` to list_active_presence_at(), so the
 * result does not hang on how fast the test runs.
 */
#include "kestrova/project_store/presence.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "kestrova/platform/json.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::project_store::presence {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stream is a temporary that is flushed and closed at the end of its statement, so the whole
// text is in the file before a lister opens it.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Presence, HeartbeatWritesThePrettyRecordThatTheListerReads) {
  testing::TempDir root;
  const auto user = domain::UserId::generate();
  const auto device = domain::DeviceId::generate();
  ASSERT_TRUE(heartbeat(root.path(), user, device, "Ana", std::nullopt));
  const fs::path path = presence_path(root.path(), device);
  EXPECT_EQ(path, root.path() / ".kestrova" / "presence" / (device.to_string() + ".json"));
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // An unset image is written as an explicit null, not left out.
  EXPECT_NE(text.find("\"activeImageId\": null"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  const auto live = list_active_presence(root.path());
  ASSERT_EQ(live.size(), 1U);
  EXPECT_EQ(live[0].user_id, user);
  EXPECT_EQ(live[0].display_name, "Ana");
}

// With `now` at 01:00:00, a record from 00:58:30 is still live and one a nanosecond older is not.
// The case a nanosecond ahead also needs the JSON text to keep nanoseconds: cut to a coarser unit,
// it would read as `now` and count as live.
TEST(Presence, LiveForNinetySecondsAndNeverFromTheFuture) {
  testing::TempDir root;
  const auto now = *platform::time::parse_rfc3339("2026-12-16T01:00:00Z");
  const struct {
    const char* name;
    platform::time::Timestamp written;
    bool live;
  } cases[] = {
      {"exactly 90 s", now - 90s, true},
      {"90 s and a nanosecond", now - 90s - 1ns, false},
      {"now", now, true},
      {"a nanosecond ahead", now + 1ns, false},
  };
  for (const auto& c : cases) {
    // Each case has a new device id and so a new file; without this, a live record from an earlier
    // case would be counted again.
    fs::remove_all(root.path() / ".kestrova");
    const PresenceRecord r{domain::UserId::generate(), domain::DeviceId::generate(), c.name, std::nullopt, c.written};
    write(presence_path(root.path(), r.device_id), platform::json::to_pretty(r));
    EXPECT_EQ(list_active_presence_at(root.path(), now).size(), c.live ? 1U : 0U) << c.name;
  }
}

TEST(Presence, EachDeviceOnceAndNoWriteThatHasNotLanded) {
  testing::TempDir root;
  const auto now = platform::time::now();
  const PresenceRecord ana{domain::UserId::generate(), domain::DeviceId::generate(), "Ana", std::nullopt, now - 5s};
  const PresenceRecord bo{domain::UserId::generate(), domain::DeviceId::generate(), "Bo", std::nullopt, now - 8s};
  // The same device with a newer heartbeat, 1 s old instead of 5 s. It is stored under a name that
  // is not the device's, so the two can only be matched by the device id inside the record, and
  // the newer one must win.
  PresenceRecord ana_later = ana;
  ana_later.last_heartbeat = now - 1s;
  const fs::path folder = root.path() / ".kestrova" / "presence";
  write(presence_path(root.path(), ana.device_id), platform::json::to_pretty(ana));
  write(presence_path(root.path(), bo.device_id), platform::json::to_pretty(bo));
  // What an interrupted replacing write leaves beside the record, and a copy under another name.
  write(folder / ("." + bo.device_id.to_string() + ".json.01MA38F0X53AHQQXFXQ7VXSB08.tmp"), platform::json::to_pretty(bo));
  write(folder / "ana-copy.json", platform::json::to_pretty(ana_later));
  const auto live = list_active_presence_at(root.path(), now);
  ASSERT_EQ(live.size(), 2U);
  std::map<std::string, platform::time::Timestamp> seen;
  // Keyed by name because the listing order is not part of the check. The size was asserted first,
  // since a map would hide a duplicate.
  for (const auto& r : live) seen[r.display_name] = r.last_heartbeat;
  EXPECT_EQ(seen["Ana"], ana_later.last_heartbeat);
  EXPECT_EQ(seen["Bo"], bo.last_heartbeat);
}

TEST(Presence, UnreadableEntriesArePassedOver) {
  testing::TempDir root;
  const fs::path folder = root.path() / ".kestrova" / "presence";
  EXPECT_TRUE(list_active_presence(root.path()).empty());  // no folder yet
  const std::string user = domain::UserId::generate().to_string();
  const std::string device = domain::DeviceId::generate().to_string();
  const std::string stamp = platform::time::format_rfc3339(platform::time::now());
  // A repeated key spoils the record even when both values agree.
  write(folder / "twice.json", R"({"userId":")" + user + R"(","userId":")" + user + R"(","deviceId":")" + device +
                                   R"(","displayName":"x","lastHeartbeat":")" + stamp + "\"}");
  write(folder / "bad-image.json", R"({"userId":")" + user + R"(","deviceId":")" + device +
                                       R"(","displayName":"x","activeImageId":"img_nope","lastHeartbeat":")" + stamp +
                                       "\"}");
  write(folder / "trailing.json", R"({"userId":")" + user + R"(","deviceId":")" + device +
                                      R"(","displayName":"x","lastHeartbeat":")" + stamp + "\"} x");
  fs::create_directories(folder / "a-folder.json");
  // The one good record: neither the .txt ending, the unknown key nor the missing activeImageId
  // stands in its way.
  write(folder / "good.txt", R"({"extra":1,"lastHeartbeat":")" + stamp + R"(","userId":")" + user +
                                 R"(","deviceId":")" + device + R"(","displayName":"ok"})");
  const auto live = list_active_presence(root.path());
  ASSERT_EQ(live.size(), 1U);
  // All the records here share one device, so the name, not the count alone, shows which of them
  // was read.
  EXPECT_EQ(live[0].display_name, "ok");
}

}  // namespace
}  // namespace kestrova::project_store::presence
