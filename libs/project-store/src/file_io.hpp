#pragma once
// Internal: whole-file reads on raw descriptors and the "is it there" probe every reader shares.

#include <expected>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestrova/platform/fd_io.hpp"
#include "kestrova/project_store/error.hpp"

namespace kestrova::project_store::detail {

// The text of a read refused because something other than a regular file (a pipe, a folder, a
// device) stands where the file belongs.
inline constexpr std::string_view kNotRegularMessage = "it is not a regular file";

// "4 MiB", "64 KiB", or so many bytes: a size limit as messages give it.
std::string size_text(std::size_t bytes);

// Opens `path` for reading without waiting: a pipe or a device there never blocks the open, and
// anything but a regular file fails with kNotRegularMessage. With a `root` (a dataset folder,
// perhaps on a share other people write) the path is opened beneath it, so a link that leads out
// fails with the platform's leads-out text. None when nothing is there.
std::expected<std::optional<platform::fd_io::UniqueFd>, IoError> open_regular(const std::filesystem::path* root,
                                                                             const std::filesystem::path& path);

// The bytes of a file open for reading, from its position on: at most `limit`, refused when
// fstat or the reading itself finds more.
std::expected<std::string, IoError> read_open(int fd, std::optional<std::size_t> limit);

// The whole file's bytes, the file opened as open_regular does (nothing there: ENOENT). Above
// `limit` bytes it fails before a byte is read, saying how large a file it takes.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                              std::optional<std::size_t> limit = std::nullopt);
// As read_file, beneath the dataset folder `root`.
std::expected<std::string, IoError> read_dataset_file(const std::filesystem::path& root,
                                                      const std::filesystem::path& path,
                                                      std::optional<std::size_t> limit = std::nullopt);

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
std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path,
                                                   std::optional<std::size_t> limit = std::nullopt);
// As read_text_file, beneath the dataset folder `root`.
std::expected<std::string, IoError> read_dataset_text(const std::filesystem::path& root,
                                                      const std::filesystem::path& path,
                                                      std::optional<std::size_t> limit = std::nullopt);
// As read_dataset_text; none when nothing is there.
std::expected<std::optional<std::string>, IoError> read_dataset_text_if_present(const std::filesystem::path& root,
                                                                               const std::filesystem::path& path,
                                                                               std::optional<std::size_t> limit);

// Lease and presence records are a few hundred bytes; anything larger is not one.
inline constexpr std::size_t kSmallRecordLimit = 64 * 1024;

// A record other devices can write: read only from a regular file reached without following a
// link as its last step (nor, with a `root`, a link out of that dataset folder anywhere on the
// way), never waiting on a pipe, and at most `limit` bytes when given. Anything else fails.
std::expected<std::string, IoError> read_record_file(const std::filesystem::path& path,
                                                     std::optional<std::size_t> limit,
                                                     const std::filesystem::path* root = nullptr);

enum class Presence { missing, regular_file, other };

// What `path` names, following links. Only a name that does not exist (or a parent that is not a
// folder) is `missing`; any other failure to look is an error, so that an unreachable share is
// never mistaken for an empty one.
std::expected<Presence, IoError> probe(const std::filesystem::path& path);

}  // namespace kestrova::project_store::detail
