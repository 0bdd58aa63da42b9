/*
 * Tracks the sizes and last uses of the files below one folder and deletes the least recently used
 * ones when their sum passes a cap. A writer takes an entry lock, produces its file, calls
 * record_access() and then prune(), and lets go of the lock last. record_access() adjusts the
 * running total, prune() compares it with the cap, and scan() rebuilds it from the disk when it is
 * absent or enough writes have gone by. They share one CacheState behind a mutex, while clear()
 * shuts writers out through the folder lock and starts that state afresh.
 */
#include "assets/asset_cache.hpp"

#include "kestrova/segmenter/session/disk_files.hpp"

#include <kestrova/project_store/mirror.hpp>

#include <kestrova/platform/os_error.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace kestrova::desktop::assets {
namespace fs = std::filesystem;
using kestrova::segmenter::session::collect_disk_files;
using kestrova::segmenter::session::DiskFile;
namespace {

// "name.tmp" with something before the dot; the atomic writer's leftovers have this form.
bool is_temporary_name(const fs::path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  // The last dot decides: "a.tmp" matches, while ".tmp" (dot at 0) and "a.tmp.jpg" do not. The
  // comparison is case-sensitive.
  return dot != std::string::npos && dot > 0 && std::string_view(name).substr(dot + 1) == "tmp";
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Comparing against max - a keeps the test itself from wrapping.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return b > a ? 0 : a - b; }

std::int64_t system_now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count(), 0);
}

}  // namespace

AssetCache::AssetCache(fs::path root, std::uint64_t byte_cap, WallClock clock)
    : root_(std::move(root)), clock_(std::move(clock)), cap_(byte_cap) {}

std::uint64_t AssetCache::cap_bytes_for_mb(std::uint32_t megabytes) {
  // The largest argument gives just under 2^52 bytes, so the product cannot overflow.
  return static_cast<std::uint64_t>(megabytes) * kBytesPerCacheMb;
}

std::uint64_t AssetCache::byte_cap() const { return *cap_.lock_recover(); }

void AssetCache::set_byte_cap(std::uint64_t byte_cap) {
  *cap_.lock_recover() = byte_cap;
  // The guard above lives only to the end of its statement. prune() locks the cap again through
  // byte_cap(), so holding it across this call would deadlock.
  prune(std::nullopt, false);
}

std::int64_t AssetCache::now_seconds() const {
  // An empty clock_ means the system clock. Both sources are clamped to 0, so times before the
  // epoch never reach the age arithmetic.
  return clock_ ? std::max<std::int64_t>(clock_(), 0) : system_now_seconds();
}

AssetCache::EntryLock::EntryLock(AssetCache& cache, std::string key)
    : cache_(&cache), key_(std::move(key)), folder_(cache.folder_) {
  {
    auto state = cache.state_.lock_recover();
    auto& slot = state->in_flight[key_];
    if (!slot) slot = std::make_shared<std::mutex>();
    // Copied while the bookkeeping is still locked, so every waiter is already in the use count
    // when a destructor checks it.
    key_mutex_ = slot;
  }
  key_lock_ = std::unique_lock(*key_mutex_);
}

AssetCache::EntryLock::~EntryLock() {
  if (cache_ == nullptr || !key_mutex_) return;  // moved from
  // The reset() below may destroy the mutex, and key_lock_ outlives this body, so the unlock has
  // to come first. With a waiter the use count is at least 3 and the slot stays for that waiter.
  key_lock_.unlock();
  {
    auto state = cache_->state_.lock_recover();
    // The table's reference and ours: nobody else waits for this key.
    if (auto found = state->in_flight.find(key_);
        found != state->in_flight.end() && found->second == key_mutex_ && key_mutex_.use_count() == 2)
      state->in_flight.erase(found);
  }
  key_mutex_.reset();
  // folder_ is released after this body, so after the key lock.
}

AssetCache::EntryLock AssetCache::begin_entry(std::string key) { return EntryLock(*this, std::move(key)); }

void AssetCache::record_access(const fs::path& file, std::optional<std::uint64_t> size) {
  auto guard = state_.lock_recover();
  CacheState& s = *guard;
  s.access_clock += 1;
  s.last_access[file] = s.access_clock;
  if (!size) {
    // The tick has already been advanced above, so a served file becomes most recent without a
    // disk access.
    if (s.sizes.contains(file)) return;
    std::error_code ec;
    const auto length = fs::file_size(file, ec);
    if (ec) return;
    size = length;
  }
  std::optional<std::uint64_t> older;
  if (auto [at, inserted] = s.sizes.try_emplace(file, *size); !inserted) {
    older = at->second;
    at->second = *size;
  }
  // Without a total there is nothing to adjust; the next prune() scans. Otherwise a rewrite swaps
  // the old size for the new: total 100, old 30, new 50 gives 150, then 120.
  if (s.known_total) {
    std::uint64_t total = saturating_add(*s.known_total, *size);
    if (older) total = saturating_sub(total, *older);
    s.known_total = total;
  }
}

void AssetCache::scan(CacheState& s) {
  std::vector<DiskFile> files;
  collect_disk_files(root_, files);
  const std::int64_t now = now_seconds();
  std::erase_if(files, [&](const DiskFile& f) {
    // A modification time in the future counts as age 0, so such a file is kept for now.
    if (!is_temporary_name(f.path) || std::max<std::int64_t>(now - f.modified, 0) < kStaleTempAgeSeconds) return false;
    std::error_code ec;
    // A leftover that could not be deleted stays in the list, and so in the total.
    return fs::remove(f.path, ec) && !ec;
  });
  s.sizes.clear();
  std::uint64_t total = 0;
  for (auto& f : files) {
    total = saturating_add(total, f.size);
    s.sizes.insert_or_assign(std::move(f.path), f.size);
  }
  // Ticks of files no longer on disk are dropped here. Ticks of surviving files remain, so a
  // rescan does not disturb the eviction order.
  std::erase_if(s.last_access, [&](const auto& item) { return !s.sizes.contains(item.first); });
  s.known_total = total;
  s.writes_since_scan = 0;
}

void AssetCache::prune(const std::optional<fs::path>& keep, bool written) {
  const std::uint64_t cap = byte_cap();
  auto guard = state_.lock_recover();
  CacheState& s = *guard;
  // The counter stops at its maximum instead of wrapping to 0, which would put off the next scan.
  if (written && s.writes_since_scan < std::numeric_limits<std::uint16_t>::max()) s.writes_since_scan += 1;
  if (!s.known_total || s.writes_since_scan >= kWritesPerScan) scan(s);
  std::uint64_t total = *s.known_total;
  if (total <= cap) return;

  struct Candidate {
    const fs::path* path;
    std::uint64_t size;
    std::uint64_t tick;
  };
  std::vector<Candidate> order;
  order.reserve(s.sizes.size());
  for (const auto& [path, size] : s.sizes) {
    const auto tick = s.last_access.find(path);
    // A file not used in this run has no tick and gets 0, below any recorded tick, so it is
    // evicted first.
    order.push_back({&path, size, tick == s.last_access.end() ? 0 : tick->second});
  }
  std::ranges::stable_sort(order, {}, &Candidate::tick);

  std::vector<fs::path> evicted;
  for (const auto& c : order) {
    // With cap 100 and files of 20, 15 and 95 bytes in tick order, the total goes 130, 110, 95 and
    // the third file stays.
    if (total <= cap) break;
    if (keep && *c.path == *keep) continue;
    std::error_code ec;
    fs::remove(*c.path, ec);  // false without error: already gone, which counts as evicted
    // A file that cannot be deleted remains tracked and counted, so the total may end above the
    // cap. The same holds when the kept file alone exceeds it.
    if (ec) continue;
    total = saturating_sub(total, c.size);
    evicted.push_back(*c.path);
  }
  // The candidates point at keys inside s.sizes, so entries are erased only after the loop over
  // them has ended.
  for (const auto& path : evicted) {
    s.sizes.erase(path);
    s.last_access.erase(path);
  }
  s.known_total = total;
}

std::expected<std::uint64_t, AssetCacheError> AssetCache::clear() {
  // Entry locks hold this lock shared for their whole life. Once it is held exclusively no key
  // mutex is in use, and replacing the state, in_flight included, cannot split two writers of one
  // key.
  std::unique_lock folder(folder_);
  auto removed = project_store::mirror::remove_tree_measured(root_);
  if (!removed) {
    // The walk reports every failure as a Read carrying the system's error number.
    const auto* read = removed.error().get_if<project_store::ProjectStoreError::Read>();
    // Code 0 would read as success in a std::error_code, so a missing number becomes EIO.
    const int code = read != nullptr && read->source.code() != 0 ? read->source.code() : EIO;
    return std::unexpected(AssetCacheError{std::error_code(code, std::generic_category()),
                                           fmt::format("could not remove the asset cache {}: {}", root_.native(),
                                                       platform::os_error_text(code))});
  }
  *state_.lock_recover() = CacheState{};
  return *removed;
}

AssetCacheStats AssetCache::stats() const {
  auto guard = state_.lock_recover();
  return AssetCacheStats{guard->known_total, guard->sizes.size(), guard->access_clock, guard->writes_since_scan,
                         guard->in_flight.size()};
}

bool is_valid_jpeg(std::span<const std::uint8_t, 4> ends) {
  // These are the JPEG start and end markers. A file cut off while being written normally lacks
  // the second; the bytes between are not looked at.
  return ends[0] == 0xFF && ends[1] == 0xD8 && ends[2] == 0xFF && ends[3] == 0xD9;
}

}  // namespace kestrova::desktop::assets
