#pragma once
// The on-disk cache of rendered thumbnails and display tiles ("asset-cache" in the app-data
// folder), capped in bytes. The cache writes no pictures: writers produce files under
// begin_entry(), report them with record_access() and then call prune(), which keeps the folder
// under its cap by deleting the files least recently used in this run. Between full scans the
// total is kept by arithmetic; a scan runs at the first prune, after clear() and every 256
// written files, and deletes "*.tmp" leftovers older than an hour on the way.
//
// Lock order: folder lock (shared for writers, exclusive for clear) → bookkeeping → key lock;
// the bookkeeping is never held while a key lock or the folder lock is awaited, and the cap's
// mutex is never held together with the bookkeeping. One cache per process (std::shared_ptr).

#include <kestrova/platform/lock.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>

namespace kestrova::desktop::assets {

inline constexpr std::string_view kAssetCacheDirName = "asset-cache";
inline constexpr std::uint64_t kBytesPerCacheMb = 1048576;
inline constexpr std::uint16_t kWritesPerScan = 256;
inline constexpr std::int64_t kStaleTempAgeSeconds = 3601;

struct PathHash {
  std::size_t operator()(const std::filesystem::path& p) const noexcept { return std::filesystem::hash_value(p); }
};

// What the cache knows about its folder. Paths compare by component.
struct CacheState {
  std::optional<std::uint64_t> known_total;  // absent: the next prune scans
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> in_flight;
  std::unordered_map<std::filesystem::path, std::uint64_t, PathHash> last_access;
  std::unordered_map<std::filesystem::path, std::uint64_t, PathHash> sizes;
  std::uint64_t access_clock = 0;
  std::uint16_t writes_since_scan = 0;  // saturates at 65535
};

struct AssetCacheError {
  std::error_code code;
  std::string message;  // names the folder and the cause
};

struct AssetCacheStats {
  std::optional<std::uint64_t> known_total;
  std::size_t tracked_files = 0;
  std::uint64_t access_clock = 0;
  std::uint16_t writes_since_scan = 0;
  std::size_t in_flight = 0;
};

class AssetCache {
 public:
  // Wall-clock seconds since the Unix epoch; the stale-temporary-file rule reads it.
  using WallClock = std::function<std::int64_t()>;

  // `byte_cap` in bytes (see cap_bytes_for_mb). No folder is created.
  AssetCache(std::filesystem::path root, std::uint64_t byte_cap, WallClock clock = {});
  AssetCache(const AssetCache&) = delete;
  AssetCache& operator=(const AssetCache&) = delete;

  // thumbnailCacheMb × 1 MiB.
  static std::uint64_t cap_bytes_for_mb(std::uint32_t megabytes);

  const std::filesystem::path& root() const { return root_; }
  std::uint64_t byte_cap() const;

  // The settings change: sets the cap, then prunes with no file to keep and nothing written.
  void set_byte_cap(std::uint64_t byte_cap);

  // Held by a writer for the whole production of one entry: the folder lock shared, then the
  // per-key lock of `key`; two writers of one key run one after the other. Release it only
  // after prune() has returned (destruction releases the key lock, then the folder lock).
  class [[nodiscard]] EntryLock {
   public:
    EntryLock(EntryLock&&) noexcept = default;
    EntryLock& operator=(EntryLock&&) = delete;
    EntryLock(const EntryLock&) = delete;
    EntryLock& operator=(const EntryLock&) = delete;
    ~EntryLock();

   private:
    friend class AssetCache;
    EntryLock(AssetCache& cache, std::string key);
    AssetCache* cache_ = nullptr;
    std::string key_;
    std::shared_lock<std::shared_mutex> folder_;
    std::shared_ptr<std::mutex> key_mutex_;
    std::unique_lock<std::mutex> key_lock_;
  };
  EntryLock begin_entry(std::string key);

  // A file was served or written: it becomes the most recently used. Without a size, a known
  // size is kept, else the file's length is read (nothing recorded when that fails).
  void record_access(const std::filesystem::path& file, std::optional<std::uint64_t> size);

  // Brings the folder under the cap, least recently used first, never deleting `keep`.
  // `written`: `keep` was newly written (counts towards the next rescan).
  void prune(const std::optional<std::filesystem::path>& keep, bool written);

  // Removes the whole folder and forgets everything; waits for writers to finish their entries.
  // Answers the bytes of the files removed, summed as they go; a missing folder is success (0).
  // On failure the bookkeeping is left as it was.
  std::expected<std::uint64_t, AssetCacheError> clear();

  AssetCacheStats stats() const;

 private:
  std::int64_t now_seconds() const;
  void scan(CacheState& state);

  std::filesystem::path root_;
  WallClock clock_;
  mutable platform::lock::PoisonMutex<std::uint64_t> cap_;
  mutable platform::lock::PoisonMutex<CacheState> state_;
  std::shared_mutex folder_;
};

// True when a file starts with FF D8 and ends with FF D9; `ends` is the first two and the last
// two bytes of the file.
bool is_valid_jpeg(std::span<const std::uint8_t, 4> ends);

}  // namespace kestrova::desktop::assets
