#pragma once
// Internal: hits of a rule whose findings all carry one message, so that the listing order is
// image, annotation, then the order found. Only the hits the per-rule cap can list are built.

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

namespace kestrova::validator::rules::capped {

// Keeps in `hits` (in the order found) the first `cap` in listing order; `Hit` has `image`
// (a record) and `annotation_id` pointers. Returns how many were dropped.
template <class Hit>
std::uint64_t keep_listed(std::vector<Hit>& hits, std::uint64_t cap) {
  if (hits.size() <= cap) return 0;
  std::vector<std::size_t> order(hits.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto listed_before = [&](std::size_t a, std::size_t b) {
    const Hit& x = hits[a];
    const Hit& y = hits[b];
    if (x.image->id != y.image->id) return x.image->id < y.image->id;
    if (*x.annotation_id != *y.annotation_id) return *x.annotation_id < *y.annotation_id;
    return a < b;
  };
  const auto keep = static_cast<std::ptrdiff_t>(cap);
  std::nth_element(order.begin(), order.begin() + keep, order.end(), listed_before);
  order.resize(static_cast<std::size_t>(cap));
  std::sort(order.begin(), order.end());
  std::vector<Hit> kept;
  kept.reserve(order.size());
  for (const std::size_t i : order) kept.push_back(hits[i]);
  const std::uint64_t dropped = hits.size() - kept.size();
  hits = std::move(kept);
  return dropped;
}

}  // namespace kestrova::validator::rules::capped
