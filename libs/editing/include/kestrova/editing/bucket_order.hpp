#pragma once
// Filling a large hash table in the order of its buckets: each insertion then finds its bucket,
// and the entries already there, in cache, where in list order every one is a miss.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace kestrova::editing {

// Below this many entries the table fits the cache and the sort costs more than it saves.
inline constexpr std::size_t kBucketOrderFrom = 50'000;

// The places 0 … n-1 of `keys`, ordered by key; equal keys keep their order.
std::vector<std::uint32_t> order_by_key(std::span<const std::uint32_t> keys);

// Calls `insert(i)` for every i below `n`, in the order of `bucket_of(i)`; entries of one bucket
// keep their order. `bucket_of` must give the bucket the table will put entry i in, so the table
// has its final size before this is called.
template <class BucketOf, class Insert>
void insert_by_bucket(std::size_t n, std::size_t bucket_count, const BucketOf& bucket_of, const Insert& insert) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (n < kBucketOrderFrom || n > kMax || bucket_count > kMax) {
    for (std::size_t i = 0; i < n; ++i) insert(i);
    return;
  }
  std::vector<std::uint32_t> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = static_cast<std::uint32_t>(bucket_of(i));
  for (std::uint32_t i : order_by_key(keys)) insert(i);
}

}  // namespace kestrova::editing
