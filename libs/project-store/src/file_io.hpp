#pragma once
// Internal: whole-file reads on raw descriptors and the "is it there" probe every reader shares.

#include <expected>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestrova/project_store/error.hpp"

namespace kestrova::project_store::detail {

// The whole file's bytes.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path);

// A file's bytes mapped read-only from the page cache: nothing is copied and no fresh memory is
// faulted in. Only for files that are replaced by renaming, never rewritten in place: a mapped
// file cut short would fault on the next access.
class MappedBytes {
 public:
  MappedBytes() = default;
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;
  MappedBytes(MappedBytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedBytes& operator=(MappedBytes&& other) noexcept {
    if (this != &other) {
      unmap();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~MappedBytes() { unmap(); }

  // The whole regular file at `path`, its pages read in at once.
  static std::expected<MappedBytes, IoError> map(const std::filesystem::path& path);
  std::string_view view() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void unmap() noexcept;

  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Bytes held in memory or mapped from a file, seen the same way.
class FileText {
 public:
  FileText() = default;
  explicit FileText(std::string bytes) : owned_(std::move(bytes)) {}
  explicit FileText(MappedBytes mapped) : mapped_(std::move(mapped)), is_mapped_(true) {}

  std::string_view view() const { return is_mapped_ ? mapped_.view() : std::string_view(owned_); }
  // Lets the bytes go; the view is empty afterwards.
  void release() {
    std::string().swap(owned_);
    mapped_ = MappedBytes();
    is_mapped_ = false;
  }

 private:
  std::string owned_;
  MappedBytes mapped_;
  bool is_mapped_ = false;
};

// The whole file as UTF-8 text; bytes that are not UTF-8 fail with "stream did not contain valid UTF-8".
std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path);

// Lease and presence records are a few hundred bytes; anything larger is not one.
inline constexpr std::size_t kSmallRecordLimit = 64 * 1024;

// A record other devices can write: read only from a regular file reached without following a
// link as its last step, never waiting on a pipe, and at most `limit` bytes when given. Anything
// else fails, as unreadable.
std::expected<std::string, IoError> read_record_file(const std::filesystem::path& path,
                                                     std::optional<std::size_t> limit);

enum class Presence { missing, regular_file, other };

// What `path` names, following links. Only a name that does not exist (or a parent that is not a
// folder) is `missing`; any other failure to look is an error, so that an unreachable share is
// never mistaken for an empty one.
std::expected<Presence, IoError> probe(const std::filesystem::path& path);

}  // namespace kestrova::project_store::detail
