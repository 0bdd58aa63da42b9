/*
 * Reads whole files into strings or maps them into memory, with failures returned as IoError
 * values. The path-based string reads open the file, check on the open descriptor that it is a
 * regular one, then fill a buffer under an optional size limit; the text variants check the bytes
 * for UTF-8 last. Given a root, the open is confined beneath it. Mapping and probing stand apart,
 * each with its own system calls and its own treatment of what it finds.
 */
#include "file_io.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "kestrova/platform/beneath.hpp"
#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/huge_pages.hpp"
#include "kestrova/platform/share_watch.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::project_store::detail {

namespace fs = std::filesystem;

namespace {

using platform::fd_io::UniqueFd;

IoError open_error(int code) {
  return code == platform::beneath::kLeadsOut ? IoError::custom(std::string(platform::beneath::kLeadsOutMessage))
                                              : IoError::from_errno(code);
}

IoError too_large(std::size_t limit) { return IoError::custom(fmt::format("it is larger than {}", size_text(limit))); }

// open_regular with `extra` flags added (O_NOFOLLOW).
std::expected<std::optional<UniqueFd>, IoError> open_regular_with(const fs::path* root, const fs::path& path,
                                                                   int extra) {
  // Without O_NONBLOCK, opening a pipe would wait for a writer, and O_NOCTTY keeps a terminal from
  // becoming the controlling one. Both are needed because the kind of file is checked only after
  // the open.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | extra;
  UniqueFd fd(root != nullptr ? platform::beneath::open(*root, platform::beneath::inside(*root, path), flags)
                              : platform::fd_io::open_retrying(path.c_str(), flags));
  if (!fd.valid()) {
    // Copied at once, since later calls may overwrite errno.
    const int code = errno;
    if (code == ENOENT || code == ENOTDIR) return std::optional<UniqueFd>{};
    return std::unexpected(open_error(code));
  }
  struct stat st {};
  {
    // The inner braces end this watch object with the fstat, so the steps below do not run under
    // it.
    const platform::share_watch::Call call;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last());
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::custom(std::string(kNotRegularMessage)));
  // Reads of a regular file then block as reads of any file do, and the share's deadline
  // watches them.
  const int now = ::fcntl(fd.get(), F_GETFL);
  // F_SETFL replaces the whole set of status flags, so the current ones are fetched first and only
  // O_NONBLOCK is taken out.
  if (now == -1 || ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK) == -1) return std::unexpected(IoError::last());
  return std::optional<UniqueFd>(std::move(fd));
}

// The open file's bytes: at most `limit` (refused when fstat or the reading finds more), grown
// past the size fstat gave when the file is still being appended to; large corpus files are read
// without first zero-filling the buffer.
std::expected<std::string, IoError> read_open_file(int fd, std::optional<std::size_t> limit) {
  struct stat st {};
  std::size_t expected_size = 0;
  // A failed fstat is not an error here: the expected size stays 0 and the loop below finds the
  // real length by reading.
  if (const platform::share_watch::Call call; ::fstat(fd, &st) == 0 && st.st_size > 0)
    expected_size = static_cast<std::size_t>(st.st_size);
  if (limit && expected_size > *limit) return std::unexpected(too_large(*limit));
  std::string out;
  int failure = 0;
  // One byte more than allowed tells a file that grew past the limit since fstat.
  std::size_t capacity = limit ? std::min(expected_size, *limit) + 1 : expected_size + 1;
  std::size_t used = 0;
  // A corpus file of megabytes fills fresh memory: on 2 MiB pages it takes a fault per page
  // instead of one per 4 KiB.
  if (capacity >= platform::memory::kHugePageBytes) {
    // Reserving first fixes the buffer's address, so the advice covers the memory that the loop
    // then fills without reallocating, unless the file turns out longer.
    out.reserve(capacity);
    platform::memory::advise_huge_pages(out.data(), out.capacity());
  }
  // A pass that leaves room in the buffer has met the end of the file. With no limit and 100 bytes
  // expected, the capacity is 101 and one pass is enough; had the file grown to 5000 bytes, the
  // capacity would go from 101 to 4298 to 12692.
  for (;;) {
    // Growing keeps the first `used` bytes, and the callback reads in behind them. What it returns
    // becomes the string's length, so an error has to leave through `failure`.
    out.resize_and_overwrite(capacity, [&](char* data, std::size_t size) {
      const auto got = platform::fd_io::read_full(fd, std::as_writable_bytes(std::span(data + used, size - used)));
      if (got)
        used += *got;
      else
        failure = got.error();
      return used;
    });
    if (failure != 0) return std::unexpected(IoError::from_errno(failure));
    if (limit && used > *limit) return std::unexpected(too_large(*limit));
    if (used < capacity) break;
    capacity = capacity * 2 + 4096;
    // The cap cannot stall the loop: a filled buffer of limit + 1 bytes was already refused above.
    if (limit) capacity = std::min(capacity, *limit + 1);
  }
  return out;
}

std::expected<std::string, IoError> read_regular(const fs::path* root, const fs::path& path,
                                                 std::optional<std::size_t> limit, int extra = 0) {
  auto file = open_regular_with(root, path, extra);
  if (!file) return std::unexpected(std::move(file.error()));
  // Nothing there becomes ENOENT even when the open failed with ENOTDIR, so callers have one code
  // to test.
  if (!*file) return std::unexpected(IoError::from_errno(ENOENT));
  return read_open_file((*file)->get(), limit);
}

std::expected<std::string, IoError> checked_text(std::expected<std::string, IoError> bytes) {
  if (bytes && !platform::utf8::is_valid(*bytes))
    return std::unexpected(IoError::custom(std::string(error::kNotUtf8Message)));
  return bytes;
}

}  // namespace

std::expected<std::optional<UniqueFd>, IoError> open_regular(const fs::path* root, const fs::path& path) {
  return open_regular_with(root, path, 0);
}

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024, kMiB = kKiB * 1024;
  // Only whole multiples get the larger unit: 1572864 bytes gives "1536 KiB", and 1536 bytes stays
  // "1536 bytes".
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

// The descriptor stays the caller's, neither rewound nor closed. The limit is also held against
// the full size from fstat, even when the position is past the start.
std::expected<std::string, IoError> read_open(int fd, std::optional<std::size_t> limit) {
  return read_open_file(fd, limit);
}

std::expected<std::string, IoError> read_file(const fs::path& path, std::optional<std::size_t> limit) {
  return read_regular(nullptr, path, limit);
}

std::expected<std::string, IoError> read_dataset_file(const fs::path& root, const fs::path& path,
                                                      std::optional<std::size_t> limit) {
  return read_regular(&root, path, limit);
}

std::expected<MappedBytes, IoError> MappedBytes::map(const std::filesystem::path& path) {
  const platform::fd_io::UniqueFd file(platform::fd_io::open_retrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) return std::unexpected(IoError::last());
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(IoError::last());
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::from_errno(EINVAL));
  MappedBytes out;
  // mmap refuses a length of zero, so an empty file gives a default object, whose view is empty.
  if (st.st_size == 0) return out;
  const auto size = static_cast<std::size_t>(st.st_size);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.get(), 0);
  // MAP_FAILED is not null, so it must be caught before it reaches `data_`, where unmap tests only
  // for null. After success the mapping outlives `file`, which closes on return.
  if (data == MAP_FAILED) return std::unexpected(IoError::last());
  out.data_ = data;
  out.size_ = size;
  return out;
}

// Resetting both members makes a second call harmless; default and moved-from objects pass through
// here with null as well.
void MappedBytes::unmap() noexcept {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

std::expected<std::string, IoError> read_text_file(const fs::path& path, std::optional<std::size_t> limit) {
  return checked_text(read_file(path, limit));
}

std::expected<std::string, IoError> read_dataset_text(const fs::path& root, const fs::path& path,
                                                      std::optional<std::size_t> limit) {
  return checked_text(read_dataset_file(root, path, limit));
}

std::expected<std::optional<std::string>, IoError> read_dataset_text_if_present(const fs::path& root,
                                                                               const fs::path& path,
                                                                               std::optional<std::size_t> limit) {
  // Opened here and not through read_regular, so that a missing file stays a value apart from the
  // errors.
  auto file = open_regular(&root, path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!*file) return std::optional<std::string>{};
  auto text = checked_text(read_open_file((*file)->get(), limit));
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

std::expected<std::string, IoError> read_record_file(const fs::path& path, std::optional<std::size_t> limit,
                                                     const fs::path* root) {
  // O_NOFOLLOW makes a link at the last step an error, not a missing file.
  return checked_text(read_regular(root, path, limit, O_NOFOLLOW));
}

std::expected<Presence, IoError> probe(const std::filesystem::path& path) {
  const platform::share_watch::Call call;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // errno has to be read before another call can change it; the answer holds only for the moment
    // of the stat.
    if (errno == ENOENT || errno == ENOTDIR) return Presence::missing;
    return std::unexpected(IoError::last());
  }
  return S_ISREG(st.st_mode) ? Presence::regular_file : Presence::other;
}

}  // namespace kestrova::project_store::detail
