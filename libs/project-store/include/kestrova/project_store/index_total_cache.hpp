#pragma once
// Totals of image scopes, remembered per index file and projection revision, so that only the
// first page of a scope at a revision pays for counting the whole scope.
//
// Why a remembered total is the total: the count of a scope depends only on the rows of one
// index file, and every write that changes rows advances that file's projection revision in
// its own transaction, so within one file a revision names one state of the rows. A build
// never writes into the file readers use: it swaps a new file in, which is a new file identity
// even when its revision repeats an old one (after a quarantine the revision starts at 1 again).
// The cache holds each file it has totals of open, so the file's device and inode numbers
// cannot pass to another file while the totals are kept; and a page trusts an identity only
// when the path named that file both before its connection opened and after its transaction
// read, because a file that leaves the index path never comes back to it.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/project_store/index_scope.hpp"

namespace kestrova::project_store::index {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The file at a path, held open (without being readable through this handle) so that its
// identity stays its own while the handle lives.
class HeldFile {
 public:
  // None when nothing can be opened at the path.
  static std::optional<HeldFile> open(const std::filesystem::path& path);

  HeldFile(HeldFile&& other) noexcept;
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile();

  FileIdentity identity() const { return identity_; }
  // True when the path names this file now.
  bool still_at(const std::filesystem::path& path) const;
  // True when no directory entry names the file any more.
  bool unlinked() const;

 private:
  HeldFile(int fd, FileIdentity identity) : fd_(fd), identity_(identity) {}
  int fd_ = -1;
  FileIdentity identity_;
};

// The canonical text of a scope's conditions and bound values: two scopes with equal keys
// count the same rows of one state of the index. The order is not part of it.
std::string scope_total_key(const ScopeClauses& scope);

// A bounded, thread-safe map from (index path, file identity, projection revision, scope key)
// to the scope's total.
class ScopeTotalCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 64;
  // Keys of id lists can be long; past this many key bytes in all, the oldest entries go.
  static constexpr std::size_t kMaxKeyBytes = std::size_t{8} << 20;

  struct Stats {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
  };

  explicit ScopeTotalCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  ScopeTotalCache(const ScopeTotalCache&) = delete;
  ScopeTotalCache& operator=(const ScopeTotalCache&) = delete;

  // The total remembered for this state, counting a hit or a miss. A different identity at
  // the path drops everything kept for the file that was there before.
  std::optional<std::uint64_t> find(const std::filesystem::path& path, FileIdentity identity,
                                    std::uint64_t revision, std::string_view key);
  // Remembers a total counted at `revision` of `file`, which is at `path`. Totals of older
  // revisions of that file are dropped; so are files no directory names any more.
  void insert(const std::filesystem::path& path, HeldFile file, std::uint64_t revision, std::string key,
              std::uint64_t total);

  void clear();
  Stats stats() const;
  std::size_t size() const;
  std::size_t held_files() const;

  // The one cache that every page of this process consults.
  static ScopeTotalCache& process();

 private:
  struct Entry {
    std::uint64_t revision = 0;
    std::string key;
    std::uint64_t total = 0;
    std::uint64_t last_used = 0;
  };
  struct File {
    std::filesystem::path path;
    HeldFile held;
    std::vector<Entry> entries;
  };

  void drop_file(std::size_t index);
  void evict_oldest();

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::vector<File> files_;
  std::size_t entry_count_ = 0;
  std::size_t key_bytes_ = 0;
  std::uint64_t clock_ = 0;
  Stats stats_;
};

}  // namespace kestrova::project_store::index
