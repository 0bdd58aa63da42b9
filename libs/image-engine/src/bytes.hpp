#pragma once
// Scans over runs of mask bytes, where any non-zero byte is a set pixel.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kestrova::image_engine::detail {

inline std::size_t count_nonzero(const std::uint8_t* bytes, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += bytes[i] != 0;
  return count;
}

inline bool any_nonzero(const std::uint8_t* bytes, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    if (word != 0) return true;
  }
  for (; i < n; ++i)
    if (bytes[i] != 0) return true;
  return false;
}

// Index of the first / last non-zero byte, or n when there is none.
inline std::size_t first_nonzero(const std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (bytes[i] != 0) return i;
  return n;
}

inline std::size_t last_nonzero(const std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = n; i > 0; --i)
    if (bytes[i - 1] != 0) return i - 1;
  return n;
}

}  // namespace kestrova::image_engine::detail
