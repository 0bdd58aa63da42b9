/*
 * Compares order_by_key with std::stable_sort over a range of key lists. The result is a list of
 * places, not of sorted keys, and equal keys have to keep their places in rising order.
 */
#include "kestrova/editing/bucket_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

namespace kestrova::editing {
namespace {

// Against a stable sort: no key, ties, keys of one, two and three 11-bit digits, the largest key.
TEST(OrderByKey, IsAStableSortOfThePlaces) {
  // The fixed seed gives the same random keys on each run, so a failure can be repeated.
  std::mt19937 random(3);
  const auto randoms = [&](std::size_t n, std::uint32_t below) {
    std::vector<std::uint32_t> keys(n);
    for (auto& k : keys) k = static_cast<std::uint32_t>(random() % below);
    return keys;
  };
  const std::vector<std::vector<std::uint32_t>> cases = {
      {},
      {0},
      {5, 5, 5},
      {3, 1, 2, 1, 3, 0},
      {2047, 2048, 0, 2047, 2048},
      {0xFFFFFFFFu, 0, 1u << 22, (1u << 22) - 1, 0xFFFFFFFFu},
      randoms(5000, 16),
      randoms(5000, 1u << 21),
      randoms(5000, 0xFFFFFFFFu),
  };
  for (const auto& keys : cases) {
    // For {3, 1, 2, 1, 3, 0} this becomes {5, 1, 3, 2, 0, 4}.
    std::vector<std::uint32_t> want(keys.size());
    std::iota(want.begin(), want.end(), 0u);
    std::stable_sort(want.begin(), want.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
    EXPECT_EQ(order_by_key(keys), want) << keys.size();
  }
}

}  // namespace
}  // namespace kestrova::editing
