#pragma once
// Raw descriptors: an owner that closes, and an open and reads that retry when a signal
// interrupts them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>

#include <sys/types.h>

namespace kestrova::platform::fd_io {

// Owns one descriptor (or none, when negative) and closes it on every path out.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = other.release();
    }
    return *this;
  }
  ~UniqueFd() { close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over; this no longer closes it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now and returns close()'s own result (0 when there was nothing to close).
  int close();

 private:
  int fd_;
};

// open(2) with O_CLOEXEC added, again when a signal interrupts it; -1 with errno on failure.
int open_retrying(const char* path, int flags, mode_t mode = 0);

// Reads until `out` is full or the file ends; the bytes read, or the errno of a failed read.
std::expected<std::size_t, int> read_full(int fd, std::span<std::byte> out);

// As read_full, from `offset` on, leaving the descriptor's own position alone.
std::expected<std::size_t, int> pread_full(int fd, std::uint64_t offset, std::span<std::byte> out);

}  // namespace kestrova::platform::fd_io
