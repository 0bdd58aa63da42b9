#include "yolo/file_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <span>
#include <vector>

#include "kestrova/platform/fd_io.hpp"

namespace kestrova::formats::yolo::file_bytes {

namespace fd_io = platform::fd_io;

std::expected<std::string, int> read_all(const std::filesystem::path &path) {
  fd_io::UniqueFd fd(fd_io::open_retrying(path.c_str(), O_RDONLY));
  if (!fd.valid())
    return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(errno);
  std::string out;
  std::size_t capacity =
      st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
  for (;;) {
    const std::size_t at = out.size();
    out.resize(at + capacity);
    auto n = fd_io::read_full(
        fd.get(), std::as_writable_bytes(std::span(out.data() + at, capacity)));
    if (!n)
      return std::unexpected(n.error());
    out.resize(at + *n);
    if (*n < capacity)
      return out;
    capacity = std::max<std::size_t>(capacity, 4096);
  }
}

std::expected<void, int>
read_chunks(const std::filesystem::path &path, std::size_t size,
            const std::function<void(std::string_view)> &chunk) {
  fd_io::UniqueFd fd(fd_io::open_retrying(path.c_str(), O_RDONLY));
  if (!fd.valid())
    return std::unexpected(errno);
  std::vector<char> buffer(size);
  for (;;) {
    auto n =
        fd_io::read_full(fd.get(), std::as_writable_bytes(std::span(buffer)));
    if (!n)
      return std::unexpected(n.error());
    if (*n > 0)
      chunk(std::string_view(buffer.data(), *n));
    if (*n < size)
      return {};
  }
}

} // namespace kestrova::formats::yolo::file_bytes
