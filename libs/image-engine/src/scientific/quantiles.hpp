#pragma once
// Exact order statistics of one channel's finite samples without sorting or copying the channel.

#include <cstddef>
#include <cstdint>

namespace kestrova::image_engine::scientific::detail {

struct RankValues {
  std::uint64_t finite = 0;  // how many finite samples the channel holds
  float low = 0.0F;          // the value at the low quantile's rank, in ascending order
  float high = 0.0F;         // the value at the high quantile's rank
};

// The samples samples[0], samples[stride], … (`count` of them). With m = finite − 1, a
// quantile's rank is the nearest integer to q × m (in double, halves away from zero), at most m.
// A channel without finite samples gives finite 0.
RankValues quantile_values(const float* samples, std::size_t count, std::size_t stride, float low_quantile,
                           float high_quantile);

}  // namespace kestrova::image_engine::scientific::detail
