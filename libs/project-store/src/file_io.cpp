#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kestrova/platform/utf8.hpp"

namespace kestrova::project_store::detail {

std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::last());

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
      while (used < size) {
        const ssize_t n = ::read(fd, data + used, size - used);
        if (n > 0) {
          used += static_cast<std::size_t>(n);
        } else if (n == 0) {
          break;
        } else if (errno != EINTR) {
          failure = errno;
          break;
        }
      }
      return used;
    });
    if (failure != 0 || used < capacity) break;
    capacity = capacity * 2 + 4096;
  }
  ::close(fd);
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
