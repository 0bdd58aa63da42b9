#include "scientific/quantiles.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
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

// Channels this large are counted on several threads.
constexpr std::size_t kParallelLimit = std::size_t{1} << 22;
constexpr unsigned kMaxThreads = 4;

constexpr float kInf = std::numeric_limits<float>::infinity();

struct Band {
  float lo = -kInf;
  float hi = kInf;
  std::uint64_t below = 0;  // finite values < lo
  std::vector<float> values;
  std::uint64_t inside = 0;  // finite values in [lo, hi]
};

Band band_for(const std::vector<float>& sorted, std::uint64_t rank, std::uint64_t finite) {
  Band b;
  const std::size_t s = sorted.size();
  const double at = finite > 1 ? static_cast<double>(rank) / static_cast<double>(finite - 1) * static_cast<double>(s - 1) : 0;
  const auto pos = static_cast<std::size_t>(at);
  if (pos > kBandMargin) b.lo = sorted[pos - kBandMargin];
  if (pos + kBandMargin < s) b.hi = sorted[pos + kBandMargin];
  return b;
}

// One pass: the finite count, and each band's count below it, count inside it and (unless the
// band is a single value) its values.
std::uint64_t collect(const float* samples, std::size_t count, std::size_t stride, Band& first, Band* second) {
  std::uint64_t finite = 0;
  const bool keep_first = first.lo != first.hi;
  const bool keep_second = second != nullptr && second->lo != second->hi;
  for (std::size_t i = 0; i < count; ++i) {
    const float v = samples[i * stride];
    if (!std::isfinite(v)) continue;
    ++finite;
    if (v < first.lo) {
      ++first.below;
    } else if (v <= first.hi) {
      ++first.inside;
      if (keep_first) first.values.push_back(v);
    }
    if (second == nullptr) continue;
    if (v < second->lo) {
      ++second->below;
    } else if (v <= second->hi) {
      ++second->inside;
      if (keep_second) second->values.push_back(v);
    }
  }
  return finite;
}

// The same pass split over a few threads for large channels, each part merged into the bands.
std::uint64_t collect_parallel(const float* samples, std::size_t count, std::size_t stride, Band& first,
                               Band* second) {
  const unsigned threads = count < kParallelLimit ? 1U : std::min(kMaxThreads, std::max(1U, std::thread::hardware_concurrency()));
  if (threads <= 1) return collect(samples, count, stride, first, second);
  struct Part {
    Band first, second;
    std::uint64_t finite = 0;
  };
  std::vector<Part> parts(threads);
  {
    std::vector<std::jthread> pool;
    const std::size_t chunk = count / threads;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        Part& p = parts[t];
        p.first.lo = first.lo;
        p.first.hi = first.hi;
        p.first.values.reserve(first.values.capacity() / threads);
        if (second) {
          p.second.lo = second->lo;
          p.second.hi = second->hi;
          p.second.values.reserve(second->values.capacity() / threads);
        }
        const std::size_t begin = t * chunk;
        const std::size_t end = t + 1 == threads ? count : begin + chunk;
        p.finite = collect(samples + begin * stride, end - begin, stride, p.first, second ? &p.second : nullptr);
      });
    }
  }
  std::uint64_t finite = 0;
  auto merge = [](Band& into, Band& from) {
    into.below += from.below;
    into.inside += from.inside;
    into.values.insert(into.values.end(), from.values.begin(), from.values.end());
    from.values = {};
  };
  for (Part& p : parts) {
    finite += p.finite;
    merge(first, p.first);
    if (second) merge(*second, p.second);
  }
  return finite;
}

bool holds(const Band& b, std::uint64_t rank) { return rank >= b.below && rank < b.below + b.inside; }

// The value of `rank` inside a band that holds it; `from` is where a smaller rank already sits.
float pick(Band& b, std::uint64_t rank, std::size_t from = 0) {
  if (b.lo == b.hi) return b.lo;
  const auto k = static_cast<std::size_t>(rank - b.below);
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
  return {lo, std::max(lo, rank(high))};
}

// Every finite value copied and selected: small channels, and the rare band that misses.
RankValues select_all(const float* samples, std::size_t count, std::size_t stride, float low_quantile,
                      float high_quantile) {
  Band all;
  for (std::size_t i = 0; i < count; ++i)
    if (const float v = samples[i * stride]; std::isfinite(v)) all.values.push_back(v);
  all.inside = all.values.size();
  if (all.values.empty()) return {};
  const std::uint64_t finite = all.values.size();
  const RankRequest r = ranks_of(finite, low_quantile, high_quantile);
  RankValues out{finite};
  out.low = pick(all, r.low_rank);
  out.high = r.high_rank > r.low_rank ? pick(all, r.high_rank, static_cast<std::size_t>(r.low_rank) + 1) : out.low;
  return out;
}

}  // namespace

RankValues quantile_values(const float* samples, std::size_t count, std::size_t stride, float low_quantile,
                           float high_quantile) {
  if (count <= kDirectLimit) return select_all(samples, count, stride, low_quantile, high_quantile);
  // Bands from a strided sample, placed by the ranks of an estimated finite count; the pass
  // over the channel then counts exactly, and a band that misses its exact rank falls back.
  const std::size_t step = std::max<std::size_t>(1, count / kSampleTarget);
  std::vector<float> sample;
  sample.reserve(count / step + 1);
  std::size_t looked = 0;
  for (std::size_t i = 0; i < count; i += step, ++looked)
    if (const float v = samples[i * stride]; std::isfinite(v)) sample.push_back(v);
  if (sample.size() < 4 * kBandMargin) return select_all(samples, count, stride, low_quantile, high_quantile);
  const auto estimate = static_cast<std::uint64_t>(static_cast<double>(count) * static_cast<double>(sample.size()) /
                                                   static_cast<double>(looked));
  std::sort(sample.begin(), sample.end());
  const RankRequest guess = ranks_of(std::max<std::uint64_t>(estimate, 1), low_quantile, high_quantile);
  Band low = band_for(sample, guess.low_rank, estimate);
  Band high = band_for(sample, guess.high_rank, estimate);
  const bool merged = high.lo <= low.hi;
  if (merged) low.hi = std::max(low.hi, high.hi);
  const std::size_t expected_band = count / sample.size() * (2 * kBandMargin + 1);
  low.values.reserve(merged ? 2 * expected_band : expected_band);
  if (!merged) high.values.reserve(expected_band);
  sample = {};
  const std::uint64_t finite = collect_parallel(samples, count, stride, low, merged ? nullptr : &high);
  if (finite == 0) return {};
  const RankRequest r = ranks_of(finite, low_quantile, high_quantile);
  Band& high_band = merged ? low : high;
  if (!holds(low, r.low_rank) || !holds(high_band, r.high_rank))
    return select_all(samples, count, stride, low_quantile, high_quantile);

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
