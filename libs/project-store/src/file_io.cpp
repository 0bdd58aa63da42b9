#include "file_io.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/huge_pages.hpp"
#include "kestrova/platform/share_watch.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::project_store::detail {

std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
  const platform::fd_io::UniqueFd file(platform::fd_io::open_retrying(path.c_str(), O_RDONLY));
  if (!file.valid()) return std::unexpected(IoError::last());
  const int fd = file.get();

  struct stat st {};
  std::size_t expected_size = 0;
  if (const platform::share_watch::Call call; ::fstat(fd, &st) == 0 && st.st_size > 0) expected_size = static_cast<std::size_t>(st.st_size);
  std::string out;
  int failure = 0;
  // Grows past the size fstat gave when the file is still being appended to; large corpus files
  // are read without first zero-filling the buffer.
  std::size_t capacity = expected_size + 1;
  std::size_t used = 0;
  // A corpus file of megabytes fills fresh memory: on 2 MiB pages it takes a fault per page
  // instead of one per 4 KiB.
  if (capacity >= platform::memory::kHugePageBytes) {
    out.reserve(capacity);
    platform::memory::advise_huge_pages(out.data(), out.capacity());
  }
  for (;;) {
    out.resize_and_overwrite(capacity, [&](char* data, std::size_t size) {
      const auto got = platform::fd_io::read_full(fd, std::as_writable_bytes(std::span(data + used, size - used)));
      if (got)
        used += *got;
      else
        failure = got.error();
      return used;
    });
    if (failure != 0 || used < capacity) break;
    capacity = capacity * 2 + 4096;
  }
  if (failure != 0) return std::unexpected(IoError::from_errno(failure));
  return out;
}

std::expected<MappedBytes, IoError> MappedBytes::map(const std::filesystem::path& path) {
  const platform::fd_io::UniqueFd file(platform::fd_io::open_retrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY));
  if (!file.valid()) return std::unexpected(IoError::last());
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(IoError::last());
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::from_errno(EINVAL));
  MappedBytes out;
  if (st.st_size == 0) return out;
  const auto size = static_cast<std::size_t>(st.st_size);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.get(), 0);
  if (data == MAP_FAILED) return std::unexpected(IoError::last());
  out.data_ = data;
  out.size_ = size;
  return out;
}

void MappedBytes::unmap() noexcept {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return bytes;
  if (!platform::utf8::is_valid(*bytes)) return std::unexpected(IoError::custom(std::string(error::kNotUtf8Message)));
  return bytes;
}

std::expected<std::string, IoError> read_record_file(const std::filesystem::path& path,
                                                     std::optional<std::size_t> limit) {
  const platform::fd_io::UniqueFd file(
      platform::fd_io::open_retrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) return std::unexpected(IoError::last());
  struct stat st {};
  {
    const platform::share_watch::Call call;
    if (::fstat(file.get(), &st) != 0) return std::unexpected(IoError::last());
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::from_errno(EINVAL));
  if (limit && static_cast<std::uint64_t>(st.st_size) > *limit) return std::unexpected(IoError::from_errno(EFBIG));
  std::string out;
  // One byte more than allowed tells a file that grew past the limit since fstat.
  const std::size_t room = limit ? *limit + 1 : static_cast<std::size_t>(st.st_size) + 1;
  std::size_t used = 0;
  int failure = 0;
  for (;;) {
    const std::size_t capacity = std::max(room, used * 2 + 4096);
    out.resize_and_overwrite(capacity, [&](char* data, std::size_t size) {
      const auto got = platform::fd_io::read_full(file.get(), std::as_writable_bytes(std::span(data + used, size - used)));
      if (got)
        used += *got;
      else
        failure = got.error();
      return used;
    });
    if (failure != 0) return std::unexpected(IoError::from_errno(failure));
    if (limit && used > *limit) return std::unexpected(IoError::from_errno(EFBIG));
    if (used < capacity) break;
    if (limit) break;
  }
  if (!platform::utf8::is_valid(out)) return std::unexpected(IoError::custom(std::string(error::kNotUtf8Message)));
  return out;
}

std::expected<Presence, IoError> probe(const std::filesystem::path& path) {
  const platform::share_watch::Call call;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Presence::missing;
    return std::unexpected(IoError::last());
  }
  return S_ISREG(st.st_mode) ? Presence::regular_file : Presence::other;
}

}  // namespace kestrova::project_store::detail
