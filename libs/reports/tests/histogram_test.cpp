/*
 * Checks Histogram::compute and saturating_index on the inputs where floating point matters: no
 * samples, equal samples, infinities, NaN and signed zeros. Most expectations are exact, since the
 * edges come from a fixed sequence of operations.
 */
#include "kestrova/reports/histogram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace kestrova::reports::histogram {
namespace {

// Equals 2^-52, the spread that compute uses when the real spread is not above it.
constexpr double kEps = 2.220446049250313e-16;
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<std::uint64_t> counts(const Histogram& h) {
  std::vector<std::uint64_t> out;
  for (const auto& b : h.buckets) out.push_back(b.count);
  return out;
}

TEST(Histogram, NoSamplesGiveZerosAndNoBuckets) {
  const Histogram h = Histogram::compute({});
  EXPECT_EQ(h.sample_count, 0u);
  EXPECT_EQ(h.min, 0);
  EXPECT_EQ(h.max, 0);
  EXPECT_EQ(h.mean, 0);
  EXPECT_EQ(h.median, 0);
  EXPECT_TRUE(h.buckets.empty());
}

// At 0 the tiny bucket width is still visible in the edges, unlike at 640 in the next test.
TEST(Histogram, OneSampleSpansTheEpsilonWidth) {
  const std::vector<double> one = {0.0};
  const Histogram h = Histogram::compute(one);
  EXPECT_EQ(h.min, 0.0);
  EXPECT_EQ(h.max, 0.0);
  EXPECT_EQ(h.mean, 0.0);
  EXPECT_EQ(h.median, 0.0);
  ASSERT_EQ(h.buckets.size(), 10u);
  EXPECT_EQ(h.buckets[0].count, 1u);
  EXPECT_EQ(h.buckets[0].range_end, kEps / 10);
  // Written as the same product that compute forms, so the comparison can be exact.
  EXPECT_EQ(h.buckets[9].range_end, 10 * (kEps / 10));
}

// Each offset is 0, which gives index 0. Neighbouring doubles near 640 are about 1.1e-13 apart, so
// adding a few widths of 2.2e-17 changes nothing.
TEST(Histogram, EqualSamplesAllLandInTheFirstBucket) {
  const std::vector<double> same(7, 640.0);
  const Histogram h = Histogram::compute(same);
  EXPECT_EQ(counts(h), (std::vector<std::uint64_t>{7, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  for (const auto& b : h.buckets) EXPECT_EQ(b.range_start, 640.0);  // the width vanishes next to 640
}

TEST(Histogram, MedianIsTheUpperMiddleAndEdgesGoUp) {
  const std::vector<double> two = {3, 1};
  const Histogram h2 = Histogram::compute(two);
  // Sorted, the samples are 1 and 3, and index 2 / 2 = 1 picks the 3 instead of averaging.
  EXPECT_EQ(h2.median, 3);
  EXPECT_EQ(h2.mean, 2);
  const std::vector<double> three = {10, 0, 5};
  const Histogram h3 = Histogram::compute(three);
  EXPECT_EQ(h3.buckets[0].range_end, 1.0);
  // The width is 1, so 0 and 5 go to buckets 0 and 5, while 10 gives index 10 and is put in the
  // last bucket.
  EXPECT_EQ(counts(h3), (std::vector<std::uint64_t>{1, 0, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(h3.median, 5);
}

TEST(Histogram, NonFiniteSamplesKeepTheirTotalOrderPlaces) {
  // NaN sorts above infinity; -inf below every number.
  const std::vector<double> samples = {kNaN, 1.0, -kInf, kInf};
  const Histogram h = Histogram::compute(samples);
  EXPECT_EQ(h.min, -kInf);
  EXPECT_TRUE(std::isnan(h.max));
  EXPECT_TRUE(std::isnan(h.mean));
  EXPECT_EQ(h.median, kInf);  // index 2 of -inf, 1, inf, NaN
  ASSERT_EQ(h.buckets.size(), 10u);
  // None may be lost: -inf and NaN both give a NaN offset and go to bucket 0, while 1 and inf give
  // an infinite offset and go to bucket 9.
  std::uint64_t total = 0;
  for (auto c : counts(h)) total += c;
  EXPECT_EQ(total, 4u);
  // The spread is NaN, so the width is the epsilon's.
  EXPECT_EQ(h.buckets[0].range_start, -kInf);

  const std::vector<double> aspects = {1.0, kInf};
  const Histogram inf = Histogram::compute(aspects);
  EXPECT_EQ(inf.max, kInf);
  EXPECT_EQ(inf.mean, kInf);
  EXPECT_EQ(counts(inf)[0], 2u);  // (inf - 1) / inf is NaN, which is index 0
}

// The two zeros compare equal with <, so only the total order separates them, and only signbit can
// show it.
TEST(Histogram, NegativeZeroSortsBeforePositiveZero) {
  const std::vector<double> zeros = {0.0, -0.0};
  const Histogram h = Histogram::compute(zeros);
  EXPECT_TRUE(std::signbit(h.min));
  EXPECT_FALSE(std::signbit(h.max));
}

TEST(Histogram, IndexTruncationSaturates) {
  EXPECT_EQ(saturating_index(kNaN), 0u);
  EXPECT_EQ(saturating_index(-3.5), 0u);
  EXPECT_EQ(saturating_index(9.999), 9u);
  // The limit is 2^64, about 1.8e19; a plain cast of a larger value would be undefined.
  EXPECT_EQ(saturating_index(1e300), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_index(kInf), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace kestrova::reports::histogram
