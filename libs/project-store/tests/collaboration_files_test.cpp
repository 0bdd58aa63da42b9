// Collaboration records lie in folders every device writes into: only regular files, reached
// without following a link, and small ones for leases and presence, are read.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/conflict_records.hpp"
#include "kestrova/project_store/conflicts.hpp"
#include "kestrova/project_store/leases.hpp"
#include "kestrova/project_store/mirror.hpp"
#include "kestrova/project_store/presence.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::project_store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

constexpr std::string_view kImageKey = "img_01HZZZZZZZZZZZZZZZZZZZZZZZ";

leases::Lease live_lease() {
  const auto now = platform::time::now();
  return leases::Lease{domain::UserId::generate(), domain::DeviceId::generate(), "Other", now, now};
}

presence::PresenceRecord live_record() {
  return presence::PresenceRecord{domain::UserId::generate(), domain::DeviceId::generate(), "Other", std::nullopt,
                                  platform::time::now()};
}

// What can stand where a record should be, other than a record.
enum class Planted { pipe, link_to_record, folder };

void plant(const fs::path& at, Planted what, const fs::path& outside, const std::string& record) {
  fs::create_directories(at.parent_path());
  switch (what) {
    case Planted::pipe: ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); break;
    case Planted::link_to_record:
      write_bytes(outside, record);
      fs::create_symlink(outside, at);
      break;
    case Planted::folder: fs::create_directories(at); break;
  }
}

constexpr Planted kPlanted[] = {Planted::pipe, Planted::link_to_record, Planted::folder};

TEST(LeaseKeys, OnlyImageIdsAndTheProjectKeyNameAFile) {
  const fs::path root = "/data/set";
  EXPECT_EQ(leases::lease_path(root, kImageKey), root / ".kestrova/leases" / (std::string(kImageKey) + ".json"));
  EXPECT_EQ(leases::lease_path(root, "__project__"), root / ".kestrova/leases/__project__.json");
  for (std::string_view key : {"../project", "", "img_bad", "__project__/../x", "usr_01HZZZZZZZZZZZZZZZZZZZZZZZ",
                               "img_01HZZZZZZZZZZZZZZZZZZZZZZZ/../../project", "__PROJECT__"})
    EXPECT_FALSE(leases::lease_path(root, key)) << key;
}

TEST(LeaseKeys, AKeyThatIsNotOneTouchesNoFile) {
  TempDir dir;
  const fs::path project_file = dir / ".kestrova" / "project.json";
  write_bytes(project_file, platform::json::to_pretty(live_lease()));  // even a lease-shaped one
  const auto me = domain::DeviceId::generate();
  EXPECT_FALSE(leases::current_holder(dir.path(), "../project"));
  leases::release(dir.path(), "../project", me, platform::time::now());
  EXPECT_TRUE(fs::exists(project_file));
  auto outcome = leases::acquire(dir.path(), "../project", domain::UserId::generate(), me, "Me");
  EXPECT_TRUE(std::holds_alternative<leases::Acquired>(outcome));
  EXPECT_FALSE(fs::exists(dir / ".kestrova" / "leases"));
  EXPECT_FALSE(fs::exists(dir / ".kestrova" / "project.json.json"));
}

TEST(CollaborationFiles, ALeaseThatIsNotARegularFileIsNoLease) {
  const auto record = platform::json::to_pretty(live_lease());
  for (Planted what : kPlanted) {
    TempDir dir;
    const fs::path at = *leases::lease_path(dir.path(), kImageKey);
    plant(at, what, dir / "outside.json", record);
    EXPECT_FALSE(leases::current_holder(dir.path(), kImageKey)) << static_cast<int>(what);
    // The edit path acquires over it: a pipe or a link is replaced by this device's lease.
    auto outcome = leases::acquire(dir.path(), kImageKey, domain::UserId::generate(), domain::DeviceId::generate(), "Me");
    EXPECT_TRUE(std::holds_alternative<leases::Acquired>(outcome));
    if (what == Planted::link_to_record) {
      EXPECT_EQ(read_bytes(dir / "outside.json"), record) << "the target is kept";
    }
  }
}

TEST(CollaborationFiles, LeaseAndPresenceRecordsAreReadUpTo64KiB) {
  const auto lease = live_lease();
  const auto record = live_record();
  struct Case {
    std::size_t size;
    bool reads;
  } cases[] = {{64 * 1024, true}, {64 * 1024 + 1, false}};
  for (const Case& c : cases) {
    TempDir dir;
    auto padded = [&](std::string text) {
      text.resize(c.size, ' ');  // trailing white space is allowed after the record
      return text;
    };
    write_bytes(*leases::lease_path(dir.path(), kImageKey), padded(platform::json::to_pretty(lease)));
    write_bytes(presence::presence_path(dir.path(), record.device_id), padded(platform::json::to_pretty(record)));
    EXPECT_EQ(leases::current_holder(dir.path(), kImageKey).has_value(), c.reads) << c.size;
    EXPECT_EQ(presence::list_active_presence(dir.path()).size(), c.reads ? 1U : 0U) << c.size;
  }
}

TEST(CollaborationFiles, PresenceEntriesThatAreNotRegularFilesArePassedOver) {
  const auto good = live_record();
  for (Planted what : kPlanted) {
    TempDir dir;
    write_bytes(presence::presence_path(dir.path(), good.device_id), platform::json::to_pretty(good));
    plant(dir / ".kestrova" / "presence" / "planted.json", what, dir / "outside.json",
          platform::json::to_pretty(live_record()));
    const auto listed = presence::list_active_presence(dir.path());
    ASSERT_EQ(listed.size(), 1U) << static_cast<int>(what);
    EXPECT_EQ(listed[0], good);
  }
}

TEST(CollaborationFiles, AnOffsetHeartbeatIsMeasuredInUtc) {
  TempDir dir;
  const auto now = *platform::time::parse_rfc3339("2026-12-16T10:00:00Z");
  const auto record = live_record();
  auto text_at = [&](std::string_view stamp) {
    return R"({"userId":")" + record.user_id.to_string() + R"(","deviceId":")" + record.device_id.to_string() +
           R"(","displayName":"x","activeImageId":null,"lastHeartbeat":")" + std::string(stamp) + "\"}";
  };
  const fs::path file = presence::presence_path(dir.path(), record.device_id);
  struct Case {
    std::string_view stamp;
    bool live;
  } cases[] = {{"2026-12-16T11:59:00+02:00", true},      // 60 s ago
               {"2026-12-16T11:58:29.999+02:00", false},  // 90.001 s ago
               {"2026-12-16T12:00:00.000000001+02:00", false},
               {"2026-12-16T09:58:30Z", true}};
  for (const Case& c : cases) {
    write_bytes(file, text_at(c.stamp));
    EXPECT_EQ(presence::list_active_presence_at(dir.path(), now).size(), c.live ? 1U : 0U) << c.stamp;
  }
}

TEST(CollaborationFiles, ConflictRecordsBehindLinksOrPipesAreNotRead) {
  const auto project = domain::ProjectId::generate();
  conflicts::PendingConflict conflict;
  conflict.image.id = domain::ImageId::generate();
  conflict.image.relative_path = "a.jpg";
  conflict.masks_complete = true;
  for (Planted what : kPlanted) {
    TempDir app;
    const fs::path folder = conflicts::conflicts_dir(app.path(), project);
    plant(folder / "planted.json", what, app / "outside.json", conflicts::serialize(conflict));
    EXPECT_TRUE(conflicts::read_conflicts(app.path(), project).empty()) << static_cast<int>(what);
  }
}

}  // namespace
}  // namespace kestrova::project_store
