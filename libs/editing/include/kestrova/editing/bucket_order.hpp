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

// How far ahead of the entry being inserted its successors' data is fetched: in bucket order the
// entries are read at random, one cache miss each unless asked for early.
inline constexpr std::size_t kFetchAhead = 16;

// Calls `visit(order[k])` for every k, and `fetch(order[k + kFetchAhead])` before it.
template <class Fetch, class Visit>
void visit_fetching_ahead(std::span<const std::uint32_t> order, const Fetch& fetch, const Visit& visit) {
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k + kFetchAhead < order.size()) fetch(order[k + kFetchAhead]);
    visit(order[k]);
  }
}

// Calls `insert(i)` for every i below `n`, in the order of `bucket_of(i)`; entries of one bucket
// keep their order. `bucket_of` must give the bucket the table will put entry i in, so the table
// has its final size before this is called. `fetch(i)` is called a little before `insert(i)`, to
// ask for the memory that entry will read.
template <class BucketOf, class Insert, class Fetch>
void insert_by_bucket(std::size_t n, std::size_t bucket_count, const BucketOf& bucket_of, const Insert& insert,
                      const Fetch& fetch) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (n < kBucketOrderFrom || n > kMax || bucket_count > kMax) {
    for (std::size_t i = 0; i < n; ++i) insert(i);
    return;
  }
  std::vector<std::uint32_t> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = static_cast<std::uint32_t>(bucket_of(i));
  visit_fetching_ahead(order_by_key(keys), fetch, insert);
}

template <class BucketOf, class Insert>
void insert_by_bucket(std::size_t n, std::size_t bucket_count, const BucketOf& bucket_of, const Insert& insert) {
  insert_by_bucket(n, bucket_count, bucket_of, insert, [](std::size_t) {});
}

}  // namespace kestrova::editing
