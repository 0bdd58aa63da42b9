#include "kestrova/platform/fd_io.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace kestrova::platform::fd_io {
namespace {

// `step(done)` reads into out[done..]; repeated until full, end of file or a real error.
template <class Step>
std::expected<std::size_t, int> fill(std::span<std::byte> out, Step step) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = step(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  return ::close(std::exchange(fd_, -1));
}

int open_retrying(const char* path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

std::expected<std::size_t, int> read_full(int fd, std::span<std::byte> out) {
  return fill(out, [&](std::size_t done) { return ::read(fd, out.data() + done, out.size() - done); });
}

std::expected<std::size_t, int> pread_full(int fd, std::uint64_t offset, std::span<std::byte> out) {
  return fill(out, [&](std::size_t done) {
    return ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
  });
}

}  // namespace kestrova::platform::fd_io
