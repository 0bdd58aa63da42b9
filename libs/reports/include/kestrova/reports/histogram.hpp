#pragma once
// A distribution of samples: its four statistics and ten equal buckets between min and max.

#include <cstdint>
#include <span>
#include <vector>

namespace kestrova::reports::histogram {

inline constexpr std::size_t kBucketCount = 10;

struct Bucket {
  double range_start = 0;
  double range_end = 0;
  std::uint64_t count = 0;
  friend bool operator==(const Bucket&, const Bucket&) = default;
};

struct Histogram {
  double min = 0;
  double max = 0;
  double mean = 0;
  double median = 0;  // the upper middle value for an even count
  std::uint64_t sample_count = 0;
  std::vector<Bucket> buckets;  // ten, or none for no samples

  // Sorted by IEEE 754 totalOrder, so infinities and NaN have their places too.
  static Histogram compute(std::span<const double> samples);
};

// Truncation towards zero with saturation: NaN and negatives give 0.
std::uint64_t saturating_index(double q);

}  // namespace kestrova::reports::histogram
