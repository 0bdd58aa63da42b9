/*
 * Checks the lease files that mark which device holds a key in a project folder. The only state
 * the calls share is the JSON file at lease_path, so most tests plant one there with put or
 * write_bytes, at a chosen age and owner, and then call acquire, current_holder or release. They
 * judge the outcome by the returned variant and by what is left on disk. Two things decide nearly
 * all cases: whether the lease belongs to the calling device, and whether its last renewal is at
 * most 300 s old.
 */
#include "kestrova/project_store/leases.hpp"

#include <gtest/gtest.h>

#include "kestrova/platform/json.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::project_store::leases {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
using namespace std::chrono_literals;

constexpr std::string_view kKey = "img_01HZZZZZZZZZZZZZZZZZZZZZZZ";

// Sets acquired_at one hour before the renewal, so a run that was kept can be told from a new one,
// where acquire makes both times equal.
Lease lease_of(const domain::DeviceId& device, platform::time::Timestamp renewed,
               std::string name = "Other Person") {
  return Lease{domain::UserId::generate(), device, std::move(name), renewed - 1h, renewed};
}

// Bypasses acquire, so a test can plant a lease of any age and device. The result of lease_path is
// dereferenced unchecked, so the key must be one that yields a path.
void put(const fs::path& root, const Lease& lease) {
  write_bytes(*lease_path(root, kKey), platform::json::to_pretty(lease));
}

TEST(Leases, PathIsTheKeyInTheLeasesFolder) {
  EXPECT_EQ(lease_path("/data/set", "__project__"), fs::path("/data/set/.kestrova/leases/__project__.json"));
}

TEST(Leases, LivenessIsInclusiveAtThreeHundredSecondsAndRefusesTheFuture) {
  const auto now = platform::time::now();
  const auto device = domain::DeviceId::generate();
  struct Case {
    std::chrono::nanoseconds age;
    bool live;
  } cases[] = {{0ns, true}, {300s, true}, {300s + 1ns, false}, {301s, false}, {-1ns, false}};
  // Ages are taken from one fixed now, so the edges are exact: 300 s still lives, 1 ns more does
  // not, and -1ns puts the renewal 1 ns in the future, which is refused.
  for (const Case& c : cases) EXPECT_EQ(is_live(lease_of(device, now - c.age), now), c.live) << c.age.count();
}

TEST(Leases, CurrentHolderReadsLiveLeasesOnly) {
  TempDir dir;
  const auto other = domain::DeviceId::generate();
  EXPECT_FALSE(current_holder(dir.path(), kKey));  // no file

  const Lease fresh = lease_of(other, platform::time::now());
  put(dir.path(), fresh);
  // The whole Lease is compared, so its times must come back from JSON unchanged.
  EXPECT_EQ(current_holder(dir.path(), kKey), fresh);

  // One second past the limit; time spent in the test only makes the lease older, so the result
  // cannot flip.
  put(dir.path(), lease_of(other, platform::time::now() - 301s));
  EXPECT_FALSE(current_holder(dir.path(), kKey));
}

// Field order and unknown fields do not matter, and a plain array in the order userId, deviceId,
// displayName, acquiredAt, renewedAt reads too. A missing or repeated field, a device id given as
// userId, a time that is no timestamp, or text after the value makes the file count as no lease,
// while trailing white space is accepted.
TEST(Leases, FileFormsThatReadAndThatDoNot) {
  TempDir dir;
  // Every well-formed case is renewed now, so a false answer comes from the file's form and not
  // from its age.
  const auto now = platform::time::now();
  const Lease l = lease_of(domain::DeviceId::generate(), now);
  const std::string u = l.user_id.to_string(), d = l.device_id.to_string();
  const std::string at = platform::time::format_rfc3339(now);
  struct Case {
    std::string text;
    bool reads;
  } cases[] = {
      {platform::json::to_pretty(l), true},
      {R"({"renewedAt":")" + at + R"(","acquiredAt":")" + at + R"(","displayName":"x","deviceId":")" + d +
           R"(","userId":")" + u + R"(","extra":1})",
       true},
      {R"([")" + u + R"(",")" + d + R"(","x",")" + at + R"(",")" + at + R"("])", true},
      {R"({"userId":")" + u + R"(","deviceId":")" + d + R"(","displayName":"x","acquiredAt":")" + at + R"("})", false},
      {R"({"userId":")" + u + R"(","deviceId":")" + d + R"(","displayName":"x","displayName":"y","acquiredAt":")" +
           at + R"(","renewedAt":")" + at + R"("})",
       false},
      {R"({"userId":")" + d + R"(","deviceId":")" + d + R"(","displayName":"x","acquiredAt":")" + at +
           R"(","renewedAt":")" + at + R"("})",
       false},
      {R"({"userId":")" + u + R"(","deviceId":")" + d + R"(","displayName":"x","acquiredAt":")" + at +
           R"(","renewedAt":"yesterday"})",
       false},
      {platform::json::to_pretty(l) + " x", false},
      {platform::json::to_pretty(l) + "\n  ", true},
      {"", false},
  };
  for (const Case& c : cases) {
    write_bytes(*lease_path(dir.path(), kKey), c.text);
    EXPECT_EQ(current_holder(dir.path(), kKey).has_value(), c.reads) << c.text;
  }
}

TEST(Leases, AcquireWritesPrettyJsonAndKeepsTheRunOfItsOwnDevice) {
  TempDir dir;
  const auto user = domain::UserId::generate();
  const auto device = domain::DeviceId::generate();
  auto first = acquire(dir.path(), kKey, user, device, "Ada");
  ASSERT_TRUE(std::holds_alternative<Acquired>(first));
  const Lease written = std::get<Acquired>(first).lease;
  EXPECT_EQ(written.acquired_at, written.renewed_at);
  EXPECT_EQ(read_bytes(*lease_path(dir.path(), kKey)), platform::json::to_pretty(written));
  // The file ends at the closing brace, with no newline after it.
  EXPECT_EQ(read_bytes(*lease_path(dir.path(), kKey)).back(), '}');

  // The same device under another user renews and keeps its acquiredAt.
  const auto other_user = domain::UserId::generate();
  auto second = acquire(dir.path(), kKey, other_user, device, "Ada at home");
  ASSERT_TRUE(std::holds_alternative<Acquired>(second));
  EXPECT_EQ(std::get<Acquired>(second).lease.acquired_at, written.acquired_at);
  // The device alone decides whose lease it is; the user id is replaced by that of the latest
  // caller.
  EXPECT_EQ(std::get<Acquired>(second).lease.user_id, other_user);
  EXPECT_EQ(current_holder(dir.path(), kKey), std::get<Acquired>(second).lease);
}

TEST(Leases, AnotherDevicesLiveLeaseHoldsUntilItExpires) {
  TempDir dir;
  const auto me = domain::DeviceId::generate();
  const Lease theirs = lease_of(domain::DeviceId::generate(), platform::time::now());
  put(dir.path(), theirs);
  // Kept to show that a refused acquire leaves the file byte for byte as it was.
  const std::string before = read_bytes(*lease_path(dir.path(), kKey));

  auto refused = acquire(dir.path(), kKey, domain::UserId::generate(), me, "Me");
  ASSERT_TRUE(std::holds_alternative<HeldByOther>(refused));
  EXPECT_EQ(std::get<HeldByOther>(refused).lease, theirs);
  EXPECT_EQ(read_bytes(*lease_path(dir.path(), kKey)), before);
  // This stamp is later than their renewal, so what keeps the file is that the lease is live and
  // belongs to another device.
  release(dir.path(), kKey, me, platform::time::now());
  EXPECT_TRUE(fs::exists(*lease_path(dir.path(), kKey)));

  // 301 s later it is overwritten, with a new run.
  put(dir.path(), lease_of(theirs.device_id, platform::time::now() - 301s));
  auto taken = acquire(dir.path(), kKey, domain::UserId::generate(), me, "Me");
  ASSERT_TRUE(std::holds_alternative<Acquired>(taken));
  EXPECT_EQ(std::get<Acquired>(taken).lease.device_id, me);
  EXPECT_EQ(std::get<Acquired>(taken).lease.acquired_at, std::get<Acquired>(taken).lease.renewed_at);

  // My own expired lease also starts a new run.
  Lease mine_old = lease_of(me, platform::time::now() - 400s);
  put(dir.path(), mine_old);
  auto renewed = acquire(dir.path(), kKey, mine_old.user_id, me, "Me");
  // The old run began 4000 s ago (400 s plus the hour from lease_of), so keeping it by mistake
  // would show here.
  EXPECT_NE(std::get<Acquired>(renewed).lease.acquired_at, mine_old.acquired_at);
}

TEST(Leases, AFailedWriteStillAnswersAcquired) {
  TempDir dir;
  // A plain file in the folder's place makes it impossible to create the lease file, yet the
  // caller is still told Acquired and learns nothing of the failed write.
  write_bytes(dir / ".kestrova" / "leases", "a file where the folder belongs");
  auto outcome = acquire(dir.path(), kKey, domain::UserId::generate(), domain::DeviceId::generate(), "Me");
  EXPECT_TRUE(std::holds_alternative<Acquired>(outcome));
}

TEST(Leases, ReleaseRemovesOwnExpiredAndUnreadableLeasesOnly) {
  TempDir dir;
  const auto me = domain::DeviceId::generate();
  const fs::path file = *lease_path(dir.path(), kKey);

  acquire(dir.path(), kKey, domain::UserId::generate(), me, "Me");
  release(dir.path(), kKey, me, platform::time::now());
  EXPECT_FALSE(fs::exists(file));
  release(dir.path(), kKey, me, platform::time::now());  // missing: nothing to do, no error

  // An expired lease may be removed by any device, not just by its owner.
  put(dir.path(), lease_of(domain::DeviceId::generate(), platform::time::now() - 301s));
  release(dir.path(), kKey, me, platform::time::now());
  EXPECT_FALSE(fs::exists(file));

  // An unreadable file names no owner, so release removes it as well.
  write_bytes(file, "{not json");
  release(dir.path(), kKey, me, platform::time::now());
  EXPECT_FALSE(fs::exists(file));
}

// A release asked before this device's last renewal (it reached the share late) keeps the lease;
// one asked at or after it removes the lease.
TEST(Leases, ReleaseLeavesARenewalNewerThanItsStamp) {
  TempDir dir;
  const auto me = domain::DeviceId::generate();
  const fs::path file = *lease_path(dir.path(), kKey);
  // The lease is this device's own and only 10 s old, so the stamp alone decides each case.
  const auto renewed = platform::time::now() - 10s;
  struct Case {
    std::chrono::nanoseconds stamp_after_renewal;
    bool kept;
  };
  for (const Case c : {Case{-1ns, true}, Case{-5s, true}, Case{0ns, false}, Case{1ns, false}}) {
    // Planted anew each round, because a round that is not kept deletes the file. The -1ns case
    // also needs the stored renewal not to be rounded down.
    put(dir.path(), lease_of(me, renewed));
    release(dir.path(), kKey, me, renewed + c.stamp_after_renewal);
    EXPECT_EQ(fs::exists(file), c.kept) << c.stamp_after_renewal.count();
  }
}

}  // namespace
}  // namespace kestrova::project_store::leases
