#pragma once
// Filling a large hash table in the order of its buckets: each insertion then finds its bucket,
// and the entries already there, in cache, where in list order every one is a miss.

#include <cstddef>
#include <cstdint>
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

}  // namespace kestrova::editing
