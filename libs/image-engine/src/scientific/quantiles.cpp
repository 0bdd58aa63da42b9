/*
 * Finds the exact values at two quantile ranks of a strided channel by narrowing each rank to a
 * band of values read off a sorted sample. quantile_values counts and samples the finite values in
 * one pass, collect gathers those inside the bands in a second, and pick selects the wanted rank
 * among them. Small channels, and bands that miss their rank, go to select_all, which copies every
 * finite value. The sample therefore decides the cost, not the result.
 */
#include "scientific/quantiles.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kestrova::image_engine::scientific::detail {
namespace {

// A sample of this many pixels bounds each rank within a narrow band of values; the band is
// wide enough (hundreds of standard deviations of the sample's rank error) that missing it is
// rare, and a miss falls back to selecting over every value.
constexpr std::size_t kSampleTarget = 65536;
constexpr std::size_t kBandMargin = 512;
// Channels this small are simply copied and selected.
constexpr std::uint64_t kDirectLimit = 1U << 17;

constexpr float kInf = std::numeric_limits<float>::infinity();

struct Band {
  float lo = -kInf;
  float hi = kInf;
  std::uint64_t below = 0;  // finite values < lo
  // Stays empty when lo == hi: the values inside are then all equal, so counting them is enough.
  std::vector<float> values;
  std::uint64_t inside = 0;  // finite values in [lo, hi]
};

Band band_for(const std::vector<float>& sorted, std::uint64_t rank, std::uint64_t finite) {
  Band b;
  const std::size_t s = sorted.size();
  // Scales the rank to a position in the sample. With 1,000,001 finite values and 66,667 sampled,
  // rank 500,000 maps to position 33,333, so the band runs from sorted[32821] to sorted[33845].
  const double at = finite > 1 ? static_cast<double>(rank) / static_cast<double>(finite - 1) * static_cast<double>(s - 1) : 0;
  const auto pos = static_cast<std::size_t>(at);
  // A margin that reaches past either end of the sample leaves that side infinite, because the
  // channel may hold values beyond the sampled extremes.
  if (pos > kBandMargin) b.lo = sorted[pos - kBandMargin];
  if (pos + kBandMargin < s) b.hi = sorted[pos + kBandMargin];
  return b;
}

void collect(const float* samples, std::size_t count, std::size_t stride, std::vector<Band*>& bands) {
  for (Band* b : bands) {
    if (b->lo != b->hi) b->values.reserve(1024);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const float v = samples[i * stride];
    if (!std::isfinite(v)) continue;
    for (Band* b : bands) {
      if (v < b->lo) {
        ++b->below;
      } else if (v <= b->hi) {
        ++b->inside;
        if (b->lo != b->hi) b->values.push_back(v);
      }
    }
  }
}

// The values below the band take ranks 0 to below − 1, so the band covers the next `inside` ranks.
bool holds(const Band& b, std::uint64_t rank) { return rank >= b.below && rank < b.below + b.inside; }

// The value of `rank` inside a band that holds it; `from` is where a smaller rank already sits.
float pick(Band& b, std::uint64_t rank, std::size_t from = 0) {
  if (b.lo == b.hi) return b.lo;
  const auto k = static_cast<std::size_t>(rank - b.below);
  // nth_element leaves nothing larger before the position it settled, so a second, higher pick may
  // skip that part. The min keeps the start at or before k.
  auto first = b.values.begin() + static_cast<std::ptrdiff_t>(std::min(from, k));
  std::nth_element(first, b.values.begin() + static_cast<std::ptrdiff_t>(k), b.values.end());
  return b.values[k];
}

struct RankRequest {
  std::uint64_t low_rank = 0;
  std::uint64_t high_rank = 0;
};

RankRequest ranks_of(std::uint64_t finite, float low, float high) {
  const std::uint64_t m = finite - 1;
  auto rank = [m](float q) {
    const double r = std::round(static_cast<double>(q) * static_cast<double>(m));
    return r <= 0 ? std::uint64_t{0} : std::min<std::uint64_t>(m, static_cast<std::uint64_t>(r));
  };
  const std::uint64_t lo = rank(low);
  // The high rank is never under the low one, even for swapped quantiles; the picks in ascending
  // order rely on this.
  return {lo, std::max(lo, rank(high))};
}

RankValues select_all(const float* samples, std::size_t count, std::size_t stride, RankRequest r,
                      std::uint64_t finite) {
  Band all;
  all.values.reserve(finite);
  for (std::size_t i = 0; i < count; ++i)
    if (const float v = samples[i * stride]; std::isfinite(v)) all.values.push_back(v);
  // With below at 0 and infinite bounds, a rank is directly an index into values.
  all.inside = all.values.size();
  RankValues out{finite};
  out.low = pick(all, r.low_rank);
  out.high = r.high_rank > r.low_rank ? pick(all, r.high_rank, static_cast<std::size_t>(r.low_rank) + 1) : out.low;
  return out;
}

}  // namespace

RankValues quantile_values(const float* samples, std::size_t count, std::size_t stride, float low_quantile,
                           float high_quantile) {
  // A count of 1,000,000 gives step 15; anything under 131,072 gives step 1.
  const std::size_t step = std::max<std::size_t>(1, count / kSampleTarget);
  std::vector<float> sample;
  sample.reserve(count / step + 1);
  std::uint64_t finite = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const float v = samples[i * stride];
    if (!std::isfinite(v)) continue;
    ++finite;
    if (i % step == 0) sample.push_back(v);
  }
  if (finite == 0) return {};
  const RankRequest r = ranks_of(finite, low_quantile, high_quantile);
  // Sampling goes by index, so a channel with many non-finite values can leave too few samples for
  // a useful band.
  if (finite <= kDirectLimit || sample.size() < 2 * kBandMargin) return select_all(samples, count, stride, r, finite);

  std::sort(sample.begin(), sample.end());
  Band low = band_for(sample, r.low_rank, finite);
  Band high = band_for(sample, r.high_rank, finite);
  // Overlapping bands become one, so a value in both is stored once. The high rank is at least the
  // low rank, so low.lo is already the smaller lower bound.
  const bool merged = high.lo <= low.hi;
  if (merged) low.hi = std::max(low.hi, high.hi);
  std::vector<Band*> bands{&low};
  if (!merged) bands.push_back(&high);
  sample = {};
  collect(samples, count, stride, bands);
  Band& high_band = merged ? low : high;
  // The counts from the full pass prove whether each band really contains its rank.
  if (!holds(low, r.low_rank) || !holds(high_band, r.high_rank)) return select_all(samples, count, stride, r, finite);

  RankValues out{finite};
  out.low = pick(low, r.low_rank);
  if (r.high_rank == r.low_rank)
    out.high = out.low;
  else if (merged)
    out.high = pick(low, r.high_rank, static_cast<std::size_t>(r.low_rank - low.below) + 1);
  else
    out.high = pick(high, r.high_rank);
  return out;
}

}  // namespace kestrova::image_engine::scientific::detail
