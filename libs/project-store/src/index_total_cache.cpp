/*
 * Remembers the total for a scope so that a repeated count on an unchanged index can be skipped.
 * An entry is found by path, file identity, revision and scope key. Each cached file is kept with
 * an open HeldFile, which stops its inode number from being reused, so an equal identity really
 * means the same file. Limits on entry count and key bytes are kept by evicting the least recently
 * used entry, under one mutex.
 */
#include "kestrova/project_store/index_total_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace kestrova::project_store::index {

namespace {

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

// ---- HeldFile --------------------------------------------------------------------------------

std::optional<HeldFile> HeldFile::open(const std::filesystem::path& path) {
  // O_PATH: no read access is needed, only a reference that keeps the inode allocated.
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Directories, devices and other non-regular files are refused, and the descriptor is closed on
  // this path since no HeldFile owns it yet.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return HeldFile(fd, identity_of(st));
}

// The source is left with -1, so its destructor doesn't close the descriptor that has moved here.
HeldFile::HeldFile(HeldFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), identity_(other.identity_) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    identity_ = other.identity_;
  }
  return *this;
}

HeldFile::~HeldFile() {
  if (fd_ >= 0) ::close(fd_);
}

// True while the path still leads to the held inode; a file renamed over it makes this false even
// if the contents match.
bool HeldFile::still_at(const std::filesystem::path& path) const {
  struct stat st {};
  return fd_ >= 0 && ::stat(path.c_str(), &st) == 0 && identity_of(st) == identity_;
}

// A link count of zero means the last name is gone and the descriptor alone keeps the file alive.
// An empty handle or failed fstat also counts as unlinked, which lets insert discard it.
bool HeldFile::unlinked() const {
  struct stat st {};
  return fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_nlink == 0;
}

// ---- scope keys ------------------------------------------------------------------------------

std::string scope_total_key(const ScopeClauses& scope) {
  // Every part is tagged and length-prefixed, so no two different scopes share a key.
  std::string key;
  // A clause `split = ?` with the value `train` becomes `c9:split = ?s5:train`. The lengths keep
  // text containing `:` or `;` from being read as a boundary.
  auto out = std::back_inserter(key);
  for (const auto& clause : scope.clauses) {
    fmt::format_to(out, "c{}:", clause.size());
    key += clause;
  }
  for (const auto& value : scope.values) {
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
      fmt::format_to(out, "i{};", *number);
    } else {
      const auto& text = std::get<std::string>(value);
      fmt::format_to(out, "s{}:", text.size());
      key += text;
    }
  }
  return key;
}

// ---- ScopeTotalCache -------------------------------------------------------------------------

std::optional<std::uint64_t> ScopeTotalCache::find(const std::filesystem::path& path, FileIdentity identity,
                                                   std::uint64_t revision, std::string_view key) {
  const std::lock_guard lock(mutex_);
  const auto file = std::find_if(files_.begin(), files_.end(), [&](const File& f) { return f.path == path; });
  if (file != files_.end()) {
    if (file->held.identity() != identity) {
      // That file has left the path for good; nothing kept for it can be asked for again.
      drop_file(static_cast<std::size_t>(file - files_.begin()));
    } else {
      // The revision must match exactly, so a total counted before an edit isn't returned for the
      // state after it.
      for (auto& e : file->entries) {
        if (e.revision == revision && e.key == key) {
          e.last_used = ++clock_;
          ++stats_.hits;
          return e.total;
        }
      }
    }
  }
  ++stats_.misses;
  return std::nullopt;
}

void ScopeTotalCache::insert(const std::filesystem::path& path, HeldFile held, std::uint64_t revision,
                             std::string key, std::uint64_t total) {
  // A key over the byte limit could never fit, and trying to make room would evict every other
  // entry first.
  if (capacity_ == 0 || key.size() > kMaxKeyBytes) return;
  const std::lock_guard lock(mutex_);
  // Runs backwards because drop_file erases from files_, which shifts the later elements but not
  // those still to be visited.
  for (std::size_t i = files_.size(); i-- > 0;)
    if (files_[i].held.unlinked()) drop_file(i);

  auto at_path = [&] { return std::find_if(files_.begin(), files_.end(), [&](const File& f) { return f.path == path; }); };
  if (auto file = at_path(); file != files_.end()) {
    if (file->held.identity() != held.identity()) {
      drop_file(static_cast<std::size_t>(file - files_.begin()));
    } else {
      // Revisions of one file only grow: older totals can only serve transactions already
      // past, so they make room.
      auto& entries = file->entries;
      for (auto e = entries.begin(); e != entries.end();) {
        if (e->revision < revision) {
          --entry_count_;
          key_bytes_ -= e->key.size();
          e = entries.erase(e);
        } else if (e->revision == revision && e->key == key) {
          // The same question was answered again, so the entry is refreshed in place and the
          // counters stay as they are.
          e->total = total;
          e->last_used = ++clock_;
          return;
        } else {
          ++e;
        }
      }
      if (entries.empty()) drop_file(static_cast<std::size_t>(file - files_.begin()));
    }
  }
  while (entry_count_ > 0 && (entry_count_ >= capacity_ || key_bytes_ + key.size() > kMaxKeyBytes)) evict_oldest();

  // Looked up again because dropping or evicting may have erased files_ elements, leaving earlier
  // iterators invalid or the file gone.
  auto file = at_path();
  if (file == files_.end()) {
    files_.push_back(File{path, std::move(held), {}});
    file = std::prev(files_.end());
  }
  key_bytes_ += key.size();
  ++entry_count_;
  file->entries.push_back(Entry{revision, std::move(key), total, ++clock_});
}

// Takes entries out of both counters before erasing them, which also closes the held descriptor.
// It takes no lock, so the caller must hold mutex_.
void ScopeTotalCache::drop_file(std::size_t index) {
  for (const auto& e : files_[index].entries) key_bytes_ -= e.key.size();
  entry_count_ -= files_[index].entries.size();
  files_.erase(files_.begin() + static_cast<std::ptrdiff_t>(index));
}

// Scans every entry for the smallest last_used. Values come from ++clock_, so no two entries tie.
// The caller must hold mutex_.
void ScopeTotalCache::evict_oldest() {
  std::size_t file_index = 0;
  std::size_t entry_index = 0;
  std::uint64_t oldest = UINT64_MAX;
  for (std::size_t f = 0; f < files_.size(); ++f)
    for (std::size_t e = 0; e < files_[f].entries.size(); ++e)
      if (files_[f].entries[e].last_used < oldest) {
        oldest = files_[f].entries[e].last_used;
        file_index = f;
        entry_index = e;
      }
  if (oldest == UINT64_MAX) return;
  auto& entries = files_[file_index].entries;
  --entry_count_;
  key_bytes_ -= entries[entry_index].key.size();
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(entry_index));
  // A file without entries is dropped so its descriptor isn't kept open for nothing.
  if (entries.empty()) drop_file(file_index);
}

// Drops the entries and closes their files; the hit and miss statistics carry on.
void ScopeTotalCache::clear() {
  const std::lock_guard lock(mutex_);
  files_.clear();
  entry_count_ = 0;
  key_bytes_ = 0;
}

ScopeTotalCache::Stats ScopeTotalCache::stats() const {
  const std::lock_guard lock(mutex_);
  return stats_;
}

std::size_t ScopeTotalCache::size() const {
  const std::lock_guard lock(mutex_);
  return entry_count_;
}

std::size_t ScopeTotalCache::held_files() const {
  const std::lock_guard lock(mutex_);
  return files_.size();
}

// One cache shared by the whole process, created on first use; C++ makes that initialization
// thread-safe.
ScopeTotalCache& ScopeTotalCache::process() {
  static ScopeTotalCache cache;
  return cache;
}

}  // namespace kestrova::project_store::index
