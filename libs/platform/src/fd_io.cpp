#include "kestrova/platform/fd_io.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kestrova/platform/share_watch.hpp"

namespace kestrova::platform::fd_io {
namespace {

// `step(done, want)` reads up to `want` bytes into out[done..]; repeated until full, end of file
// or a real error. Each step is one watched call of at most a mebibyte.
template <class Step>
std::expected<std::size_t, int> fill(std::span<std::byte> out, Step step) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t want = std::min(out.size() - done, share_watch::kMaxCallBytes);
    ssize_t n = 0;
    {
      const share_watch::Call call;
      n = step(done, want);
    }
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
  const share_watch::Call call;  // a close flushes, and a share may not answer it
  return ::close(std::exchange(fd_, -1));
}

int open_retrying(const char* path, int flags, mode_t mode) {
  const share_watch::Call call;
  for (;;) {
    const int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

std::expected<std::size_t, int> read_full(int fd, std::span<std::byte> out) {
  return fill(out, [&](std::size_t done, std::size_t want) { return ::read(fd, out.data() + done, want); });
}

std::expected<std::size_t, int> pread_full(int fd, std::uint64_t offset, std::span<std::byte> out) {
  return fill(out, [&](std::size_t done, std::size_t want) {
    return ::pread(fd, out.data() + done, want, static_cast<off_t>(offset + done));
  });
}

}  // namespace kestrova::platform::fd_io
