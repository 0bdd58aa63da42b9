/*
 * Sorts samples by a total order over doubles, then derives the statistics and kBucketCount
 * buckets of equal width from the sorted copy. The order gives NaN and signed zeros fixed places,
 * and saturating_index turns each offset into a bucket number without an out-of-range cast, so
 * non-finite samples are counted as well.
 */
#include "kestrova/reports/histogram.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace kestrova::reports::histogram {
namespace {

// Signed keys whose order is IEEE 754 totalOrder (-NaN < -inf < … < -0 < +0 < … < inf < NaN).
std::int64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  // Flips the lower 63 bits of negative values only, so larger magnitudes sort lower: -0.0 gives
  // -1 and +0.0 gives 0.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

std::uint64_t saturating_index(double q) {
  // Negated so that NaN takes this branch too.
  if (!(q > 0)) return 0;
  constexpr double kLimit = 18446744073709551616.0;  // 2^64
  if (q >= kLimit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(q);
}

Histogram Histogram::compute(std::span<const double> samples) {
  Histogram h;
  if (samples.empty()) return h;
  std::vector<double> sorted(samples.begin(), samples.end());
  std::sort(sorted.begin(), sorted.end(),
            [](double a, double b) { return total_order_key(a) < total_order_key(b); });
  const std::size_t n = sorted.size();
  h.min = sorted.front();
  h.max = sorted.back();
  h.sample_count = n;
  // Adding in sorted order makes the mean independent of the input order.
  double sum = 0;
  for (double v : sorted) sum += v;
  h.mean = sum / static_cast<double>(n);
  h.median = sorted[n / 2];
  const double spread = h.max - h.min;
  constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
  // A NaN spread takes the epsilon too.
  const double width = (spread > kEpsilon ? spread : kEpsilon) / static_cast<double>(kBucketCount);
  std::uint64_t counts[kBucketCount] = {};
  for (double v : sorted) {
    const std::uint64_t i = saturating_index((v - h.min) / width);
    // The maximum lands one past the end: for 0, 5, 10 the width is 1 and 10 gives index 10, which
    // goes to bucket 9.
    ++counts[std::min<std::uint64_t>(i, kBucketCount - 1)];
  }
  h.buckets.reserve(kBucketCount);
  for (std::size_t i = 0; i < kBucketCount; ++i) {
    const double start = static_cast<double>(i) * width + h.min;
    const double end = static_cast<double>(i + 1) * width + h.min;
    h.buckets.push_back({start, end, counts[i]});
  }
  return h;
}

}  // namespace kestrova::reports::histogram
