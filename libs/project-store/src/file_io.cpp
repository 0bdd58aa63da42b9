#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::project_store::detail {

std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
  const platform::fd_io::UniqueFd file(platform::fd_io::open_retrying(path.c_str(), O_RDONLY));
  if (!file.valid()) return std::unexpected(IoError::last());
  const int fd = file.get();

  struct stat st {};
  std::size_t expected_size = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) expected_size = static_cast<std::size_t>(st.st_size);
  std::string out;
  int failure = 0;
  // Grows past the size fstat gave when the file is still being appended to; large corpus files
  // are read without first zero-filling the buffer.
  std::size_t capacity = expected_size + 1;
  std::size_t used = 0;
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

std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return bytes;
  if (!platform::utf8::is_valid(*bytes)) return std::unexpected(IoError::custom(std::string(error::kNotUtf8Message)));
  return bytes;
}

std::expected<Presence, IoError> probe(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Presence::missing;
    return std::unexpected(IoError::last());
  }
  return S_ISREG(st.st_mode) ? Presence::regular_file : Presence::other;
}

}  // namespace kestrova::project_store::detail
