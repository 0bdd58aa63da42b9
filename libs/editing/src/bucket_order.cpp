/*
 * Returns the indices of keys in ascending key order by radix sort, leaving equal keys in input
 * order: {5, 2, 5} gives {1, 0, 2}.
 */
#include "kestrova/editing/bucket_order.hpp"

#include <algorithm>
#include <array>

namespace kestrova::editing {

std::vector<std::uint32_t> order_by_key(std::span<const std::uint32_t> keys) {
  // Least significant digit first, 11 bits a pass: each pass is stable, so the whole sort is.
  constexpr int kBits = 11;
  constexpr std::uint32_t kDigits = 1u << kBits;
  std::vector<std::uint32_t> order(keys.size());
  std::vector<std::uint32_t> next(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  const std::uint32_t top = keys.empty() ? 0 : *std::max_element(keys.begin(), keys.end());
  // Stops once no key has bits left: a largest key of 3000 takes two passes, while empty or
  // all-zero input takes none.
  for (int shift = 0; shift < 32 && (top >> shift) != 0; shift += kBits) {
    std::array<std::uint32_t, kDigits + 1> starts{};
    for (std::uint32_t k : keys) ++starts[((k >> shift) & (kDigits - 1)) + 1];
    // Afterwards starts[d] is the first output slot for digit d.
    for (std::uint32_t d = 0; d < kDigits; ++d) starts[d + 1] += starts[d];
    for (std::uint32_t i : order) next[starts[(keys[i] >> shift) & (kDigits - 1)]++] = i;
    order.swap(next);
  }
  return order;
}

}  // namespace kestrova::editing
