#pragma once
// A streaming ZIP writer on an open file: stored or DEFLATE (level 6) entries with Unix mode
// 0100644, the earliest DOS date (1980-01-01 00:00:00) written as its fields, ZIP64 records
// where sizes, offsets or the entry count need them, and a 256 KiB buffer in front of the file.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::export_zip {

// An entry's file is larger than this: it carries ZIP64 sizes.
inline constexpr std::uint64_t kZip64Threshold = 0xFFFFFFFEULL;
inline constexpr std::size_t kArchiveBufferBytes = 256 * 1024;
inline constexpr std::size_t kCopyChunkBytes = 8 * 1024;
// DOS time and date fields of 1980-01-01 00:00:00.
inline constexpr std::uint16_t kDosTime = 0;
inline constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
inline constexpr std::uint32_t kUnixFileMode = 0100644;

bool needs_zip64(std::uint64_t size);

struct ZipFailure {
  enum class Kind : std::uint8_t {
    Writer,        // the writer's own refusal: `text`
    ReadSource,    // reading the entry's file failed: `os_error`
    WriteArchive,  // writing the archive failed: `os_error`
  };
  Kind kind = Kind::Writer;
  int os_error = 0;
  std::string text;
};

class ZipWriter {
 public:
  // Writes to `fd` from its current offset 0; the caller owns the descriptor.
  explicit ZipWriter(int fd);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Room for this many entries' directory records.
  void reserve(std::size_t entries) { entries_.reserve(entries); }
  // One entry from the open file `source` of `size` bytes (from metadata), copied in 8 KiB reads;
  // a `regular` file ends at the first short read once it has given `size` bytes.
  std::expected<void, ZipFailure> add(std::string_view name, bool deflate, int source, std::uint64_t size,
                                      bool regular = false);
  // The central directory and its end records; then the buffer is flushed.
  std::expected<void, ZipFailure> finish();

 private:
  struct Entry {
    std::string name;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    bool zip64 = false;
  };
  std::expected<void, ZipFailure> put(const void* data, std::size_t size);
  std::expected<void, ZipFailure> flush();
  std::expected<void, ZipFailure> patch(std::uint64_t at, const std::string& bytes);
  std::expected<void, ZipFailure> copy(Entry& entry, int source, std::optional<std::uint64_t> regular_size);

  int fd_;
  std::vector<unsigned char> buffer_;
  std::uint64_t flushed_ = 0;  // bytes already in the file
  std::vector<Entry> entries_;
  struct Deflater;
  std::unique_ptr<Deflater> deflater_;
};

// True when the open file is a readable ZIP archive (an end record, a central directory inside
// the file with good signatures) whose directory names an entry exactly `name`.
bool archive_has_entry(int fd, std::string_view name);

}  // namespace kestrova::export_zip
