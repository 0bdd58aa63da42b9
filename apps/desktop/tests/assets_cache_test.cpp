/*
 * Exercises the asset cache against real files in a temporary folder, comparing what its
 * bookkeeping reports with what is on disk. Most tests go through `wrote`, which writes a file,
 * records its size and prunes, in the order a writer uses. The clock is fixed, so file ages are
 * exact, and recency follows the order of the `record_access` calls. The later tests cover
 * clearing, the locks on entries and the JPEG marker check.
 */
#include "assets/asset_cache.hpp"

#include "assets/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

namespace kestrova::desktop::assets {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::set_mtime;
using testing::write_file_of_size;

constexpr std::uint64_t kMiB = 1048576;
constexpr std::int64_t kNow = 1'700'000'000;

std::uint64_t bytes_on_disk(const fs::path& root) {
  std::uint64_t total = 0;
  std::error_code ec;
  // The error code form ends the walk instead of throwing when the root is missing, so a folder
  // that doesn't exist counts as 0 bytes.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) total += it->file_size();
  return total;
}

class AssetCacheTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "asset-cache"; }
  fs::path thumb(const std::string& name) const { return root() / "P" / "thumbnails" / name; }
  // Every cache made here reads the time as kNow, so an age set through a file's modification time
  // doesn't shift while a test runs.
  AssetCache make(std::uint64_t cap) { return AssetCache(root(), cap, [] { return kNow; }); }

  // What a writer does for a file it just wrote.
  static void wrote(AssetCache& cache, const fs::path& file, std::uint64_t size) {
    write_file_of_size(file, size);
    cache.record_access(file, size);
    // Naming the file as the one to keep stops a prune from evicting what was just written; `true`
    // counts the call as a write toward the next rescan.
    cache.prune(file, true);
  }

  TempDir dir_;
};

TEST_F(AssetCacheTest, CapFromMegabytes) {
  EXPECT_EQ(AssetCache::cap_bytes_for_mb(32), 32 * kMiB);
  EXPECT_EQ(AssetCache::cap_bytes_for_mb(1024), 1073741824u);
  // The largest 32-bit megabyte count gives a product far beyond 32 bits, so the multiplication
  // has to be done in 64 bits.
  EXPECT_EQ(AssetCache::cap_bytes_for_mb(4294967295U), 4294967295ULL * kMiB);
}

TEST_F(AssetCacheTest, FortyMegabytesWrittenUnderAThirtyTwoMegabyteCapLoseTheOldest) {
  auto cache = make(AssetCache::cap_bytes_for_mb(32));
  for (int i = 0; i < 40; ++i) wrote(cache, thumb(fmt::format("{:02}.jpg", i)), kMiB);

  EXPECT_LE(bytes_on_disk(root()), 32 * kMiB);
  EXPECT_EQ(cache.stats().known_total, bytes_on_disk(root()));
  // From the 33rd write on, each new file pushes out the oldest one: 40 - 32 = 8 go, 00 to 07, and
  // 08 to 39 stay.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(fs::exists(thumb(fmt::format("{:02}.jpg", i))), i >= 8) << i;
}

TEST_F(AssetCacheTest, FirstPruneScansAFullFolderAndSparesTheServedFile) {
  for (int i = 0; i < 10; ++i) write_file_of_size(root() / "P" / "display-tiles" / fmt::format("{}.png", i), 4 * kMiB);
  const auto served = thumb("served.jpg");
  write_file_of_size(served, 4 * kMiB);
  ASSERT_EQ(bytes_on_disk(root()), 44 * kMiB);

  auto cache = make(32 * kMiB);
  // No size is given, as when a file already on disk is served. The prune that follows is this
  // cache's first, so it has to learn the other ten files by scanning.
  cache.record_access(served, std::nullopt);
  cache.prune(served, false);
  EXPECT_LE(bytes_on_disk(root()), 32 * kMiB);
  EXPECT_TRUE(fs::exists(served));
  EXPECT_EQ(cache.stats().known_total, bytes_on_disk(root()));
}

TEST_F(AssetCacheTest, UsedFilesOutliveUnusedOnesAndReuseRefreshes) {
  const auto a = thumb("a.jpg"), b = thumb("b.jpg"), c = thumb("c.jpg"), unused = thumb("unused.jpg");
  for (const auto& f : {unused, a, b, c}) write_file_of_size(f, 100);
  auto cache = make(1000);
  cache.prune(std::nullopt, false);  // learns the folder: 400 bytes
  cache.record_access(a, std::nullopt);
  cache.record_access(b, std::nullopt);
  cache.record_access(c, std::nullopt);
  cache.record_access(a, std::nullopt);  // a served again: now the most recent

  // 400 bytes against 300 cost one file. The one never recorded goes first; after it the order is
  // b, c, a, because a was served again last.
  cache.set_byte_cap(300);
  EXPECT_FALSE(fs::exists(unused));
  EXPECT_TRUE(fs::exists(a) && fs::exists(b) && fs::exists(c));
  cache.set_byte_cap(200);
  EXPECT_FALSE(fs::exists(b));
  cache.set_byte_cap(100);
  EXPECT_FALSE(fs::exists(c));
  EXPECT_TRUE(fs::exists(a));
  EXPECT_EQ(cache.stats().known_total, 100u);
  EXPECT_EQ(cache.stats().tracked_files, 1u);
}

TEST_F(AssetCacheTest, RaisingTheCapKeepsPicturesLoweringItPrunesAtOnce) {
  auto cache = make(1000);
  for (int i = 0; i < 5; ++i) wrote(cache, thumb(fmt::format("{}.jpg", i)), 100);
  cache.set_byte_cap(10'000);
  EXPECT_EQ(bytes_on_disk(root()), 500u);
  cache.set_byte_cap(250);
  // Files go whole: 500 drops to 300, still over 250, and then to 200, which fits.
  EXPECT_EQ(bytes_on_disk(root()), 200u);
  EXPECT_EQ(cache.byte_cap(), 250u);
}

TEST_F(AssetCacheTest, StaleTemporaryFilesGoAtTheirAge) {
  struct Case {
    const char* name;
    std::int64_t age;
    bool kept;
  };
  // The age limit is strict: 3600 seconds is kept and 3601 is not. The ending must be a lower-case
  // `.tmp` after some name, so a file called just `.tmp` stays, and a modification time ahead of
  // the clock counts as not stale.
  const Case cases[] = {
      {"a.tmp", 3600, true},
      {"b.tmp", 3601, false},
      {"c.tmp", 100000, false},
      {".project.json.01HZX8K2M3N4P5Q6R7S8T9V0WX.tmp", 3601, false},
      {".tmp", 100000, true},
      {"d.TMP", 100000, true},
      {"e.tmpx", 100000, true},
      {"f.jpg", 100000, true},
      {"future.tmp", -500, true},
  };
  std::uint64_t kept_bytes = 0;
  for (const auto& c : cases) {
    const auto path = root() / "P" / "thumbnails" / c.name;
    write_file_of_size(path, 10);
    // Set after the write, since writing would put the modification time back to the present.
    set_mtime(path, kNow - c.age);
    if (c.kept) kept_bytes += 10;
  }
  auto cache = make(1 << 30);
  cache.prune(std::nullopt, false);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(root() / "P" / "thumbnails" / c.name), c.kept) << c.name;
  EXPECT_EQ(cache.stats().known_total, kept_bytes);
}

TEST_F(AssetCacheTest, TheTwoHundredFiftySixthWriteRescans) {
  auto cache = make(1 << 30);
  cache.prune(std::nullopt, false);  // empty folder: total 0
  ASSERT_EQ(cache.stats().known_total, 0u);
  write_file_of_size(thumb("behind-the-back.jpg"), 50);  // unknown to the bookkeeping
  // The scan above set the write count to 0, so these 255 calls stay one short of the rescan and
  // the hidden 50 bytes remain unseen.
  for (int i = 0; i < 255; ++i) cache.prune(std::nullopt, true);
  EXPECT_EQ(cache.stats().known_total, 0u);
  EXPECT_EQ(cache.stats().writes_since_scan, 255);
  cache.prune(std::nullopt, true);
  EXPECT_EQ(cache.stats().known_total, 50u);
  EXPECT_EQ(cache.stats().writes_since_scan, 0);
}

TEST_F(AssetCacheTest, FilesGoneBehindTheCachesBackCountAsEvicted) {
  auto cache = make(1000);
  wrote(cache, thumb("gone.jpg"), 600);
  wrote(cache, thumb("kept.jpg"), 300);
  fs::remove(thumb("gone.jpg"));
  // The books say 600 + 300 = 900, over 500. The oldest entry is the missing file; its 600 must
  // still come off, or kept.jpg would be evicted for space that is already free.
  cache.set_byte_cap(500);  // evicting the vanished file succeeds
  EXPECT_EQ(cache.stats().known_total, 300u);
  EXPECT_EQ(cache.stats().tracked_files, 1u);
  EXPECT_TRUE(fs::exists(thumb("kept.jpg")));
}

TEST_F(AssetCacheTest, AnUndeletableFileIsSkippedAndTheNextTried) {
  auto cache = make(1000);
  // A non-empty folder recorded as a file cannot be removed by a plain delete.
  const auto stuck = thumb("stuck.jpg");
  fs::create_directories(stuck / "inner");
  write_file_of_size(stuck / "inner" / "x", 1);
  cache.record_access(stuck, 400);
  cache.prune(std::nullopt, false);  // scan: the folder's one file is what it knows
  // Recorded again after the scan, so that the folder counts as a 400-byte entry older than b and
  // c.
  cache.record_access(stuck, 400);
  wrote(cache, thumb("b.jpg"), 400);
  // Stuck, b and c count 400 each, 1200 against a cap of 1000, so one of them has to go.
  wrote(cache, thumb("c.jpg"), 400);  // over the cap: stuck is oldest but cannot go, b goes
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_FALSE(fs::exists(thumb("b.jpg")));
  EXPECT_TRUE(fs::exists(thumb("c.jpg")));
}

TEST_F(AssetCacheTest, AKeptFileLargerThanTheCapStays) {
  auto cache = make(100);
  wrote(cache, thumb("big.jpg"), 500);
  EXPECT_TRUE(fs::exists(thumb("big.jpg")));
  EXPECT_EQ(cache.stats().known_total, 500u);
  // The total reaches 510 against a cap of 100. Only small.jpg is protected in this prune, so
  // big.jpg goes and 10 remains.
  wrote(cache, thumb("small.jpg"), 10);  // now big is the oldest and not kept
  EXPECT_FALSE(fs::exists(thumb("big.jpg")));
  EXPECT_EQ(cache.stats().known_total, 10u);
}

TEST_F(AssetCacheTest, RecordedSizesAdjustTheTotal) {
  auto cache = make(1 << 30);
  cache.prune(std::nullopt, false);
  const auto f = thumb("f.jpg");
  write_file_of_size(f, 77);
  // The caller's size is taken as given: 100 is counted although the file has 77 bytes. The next
  // call replaces it with 60 rather than adding to it.
  cache.record_access(f, 100);
  EXPECT_EQ(cache.stats().known_total, 100u);
  cache.record_access(f, 60);
  EXPECT_EQ(cache.stats().known_total, 60u);
  cache.record_access(f, std::nullopt);  // a known size is kept, the file not read
  EXPECT_EQ(cache.stats().known_total, 60u);
  cache.record_access(root() / "P" / "thumbnails" / "missing.jpg", std::nullopt);  // a tick, no size
  EXPECT_EQ(cache.stats().tracked_files, 1u);
  // Four calls so far, and each moved the clock, including the one for the missing file, which
  // added no tracked entry.
  EXPECT_EQ(cache.stats().access_clock, 4u);
  // Paths compare by component.
  cache.record_access(root() / "P" / "thumbnails//f.jpg", 10);
  EXPECT_EQ(cache.stats().known_total, 10u);
  EXPECT_EQ(cache.stats().tracked_files, 1u);
  // The total saturates rather than wrapping.
  cache.record_access(thumb("huge.jpg"), 18446744073709551615ULL);
  // The total was 10, so a wrapping sum would come out as 9 and make a full cache look almost
  // empty.
  EXPECT_EQ(cache.stats().known_total, 18446744073709551615ULL);
}

TEST_F(AssetCacheTest, ClearRemovesTheFolderAndResetsTheBookkeeping) {
  auto cache = make(1 << 30);
  wrote(cache, thumb("a.jpg"), 10);
  // These 300 bytes and the 10 of a.jpg make the 310 that `clear` reports.
  write_file_of_size(root() / "Q" / "tiles" / "0" / "b.bin", 300);  // not yet in the bookkeeping
  fs::create_symlink(thumb("a.jpg"), root() / "Q" / "link.jpg");
  // The files removed, as they were on disk, whatever the bookkeeping knew; a link counts nothing.
  EXPECT_EQ(cache.clear(), 310u);
  EXPECT_FALSE(fs::exists(root()));
  const auto s = cache.stats();
  // After a clear the total is unknown rather than 0, and the prune at the end of this test has to
  // scan before it can report 0.
  EXPECT_FALSE(s.known_total);
  EXPECT_EQ(s.tracked_files, 0u);
  EXPECT_EQ(s.access_clock, 0u);
  EXPECT_EQ(s.writes_since_scan, 0);

  EXPECT_EQ(cache.clear(), 0u);  // missing folder: success
  cache.prune(std::nullopt, false);
  EXPECT_EQ(cache.stats().known_total, 0u);
}

TEST_F(AssetCacheTest, ClearWaitsForAWriterInTheMiddleOfAnEntry) {
  auto cache = make(1 << 30);
  std::promise<void> holding;
  std::promise<void> finish;
  std::thread writer([&] {
    auto entry = cache.begin_entry("P:I:thumbnail:1");
    write_file_of_size(thumb("a.jpg"), 10);
    // Signalled only once the entry is held; otherwise `clear` could run before the writer and the
    // wait below would prove nothing.
    holding.set_value();
    finish.get_future().wait();
    cache.record_access(thumb("a.jpg"), 10);
    cache.prune(thumb("a.jpg"), true);
  });
  holding.get_future().wait();
  // The explicit async policy matters: a deferred call would not start until `get`, and `wait_for`
  // would report deferred instead of a timeout.
  auto cleared = std::async(std::launch::async, [&] { return cache.clear().has_value(); });
  EXPECT_EQ(cleared.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  finish.set_value();
  writer.join();
  EXPECT_TRUE(cleared.get());
  EXPECT_FALSE(fs::exists(thumb("a.jpg")));
  // An unset total shows that `clear` ran after the writer's last record and prune, not between
  // them.
  EXPECT_FALSE(cache.stats().known_total);
  EXPECT_EQ(cache.stats().tracked_files, 0u);
}

TEST_F(AssetCacheTest, WritersOfOneKeyTakeTurnsOthersRunSideBySide) {
  auto cache = make(1 << 30);
  std::atomic<bool> second_in{false};
  // Held in an optional so that `reset` can release the lock in the middle of the test.
  std::optional<AssetCache::EntryLock> first(cache.begin_entry("k"));
  std::thread same([&] {
    auto entry = cache.begin_entry("k");
    second_in = true;
  });
  std::thread other([&] { auto entry = cache.begin_entry("other"); });
  other.join();  // would hang if keys shared one lock
  // Gives the second writer time to reach the lock. If it is slow to start, the check below still
  // passes, so the delay can't cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_in);
  // The holder and any waiter on "k" share one entry, and "other" is already gone, so the count is
  // 1; it falls to 0 when the last user leaves.
  EXPECT_EQ(cache.stats().in_flight, 1u);
  first.reset();
  same.join();
  EXPECT_TRUE(second_in);
  EXPECT_EQ(cache.stats().in_flight, 0u);
}

TEST(IsValidJpeg, NeedsStartAndEndMarkers) {
  struct Case {
    std::array<std::uint8_t, 4> bytes;
    bool valid;
  };
  // Each false row spoils one part: the end marker, the start marker's second byte, its first
  // byte, or the first byte of the end marker.
  const Case cases[] = {
      {{0xFF, 0xD8, 0xFF, 0xD9}, true},
      {{0xFF, 0xD8, 0xFF, 0xD8}, false},
      {{0xFF, 0xD9, 0xFF, 0xD9}, false},
      {{0x89, 0x50, 0xFF, 0xD9}, false},
      {{0xFF, 0xD8, 0x00, 0xD9}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_jpeg(c.bytes), c.valid);
}

}  // namespace
}  // namespace kestrova::desktop::assets
