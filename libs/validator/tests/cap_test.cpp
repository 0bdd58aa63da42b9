#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <string_view>

#include "kestrova/validator/lib.hpp"
#include "support/project.hpp"

namespace kestrova::validator {
namespace {

using testing::box;
using testing::Project;

// The first image's last annotation again under its id as `again`, then images and lists reversed, so that hits are found in the reverse of listing order.
void repeat_then_reverse(Project& p, testing::Geometry again) {
  auto& first = p.annotations[p.images.front().id];
  auto repeated = first.back();
  repeated.geometry = std::move(again);
  first.push_back(repeated);
  std::reverse(p.images.begin(), p.images.end());
  for (auto& [id, list] : p.annotations) std::reverse(list.begin(), list.end());
}

// Far more size outliers than a small cap: found in the reverse of listing order (images and
// lists reversed), with one annotation id used twice at two sizes so the message decides.
Project many_outliers() {
  Project p;
  p.add_class(0, "thing");
  for (int i = 0; i < 30; ++i) {
    const auto image = p.image("", 1000, 1000);
    for (int k = 0; k < 6; ++k) p.annotate(image, box(k * 150, 0, 20, 20));
    p.annotate(image, box(0, 200, 200 + i, 200));
    p.annotate(image, box(0, 500, 300, 300 + i));
  }
  repeat_then_reverse(p, box(600, 600, 350, 350));
  return p;
}

// A run under each cap lists exactly what capping the uncapped run's findings lists.
void expect_capped_run_matches(Project p, std::string_view rule, std::size_t found,
                               std::initializer_list<std::uint64_t> caps) {
  p.thresholds.max_findings_per_rule = std::numeric_limits<std::uint64_t>::max();
  const auto all = run_validation_summarised(p.input()).findings;
  ASSERT_EQ(testing::of_rule(all, rule).size(), found);
  for (const std::uint64_t cap : caps) {
    const auto want = summarise(all, cap);
    p.thresholds.max_findings_per_rule = cap;
    const auto got = run_validation_summarised(p.input());
    EXPECT_EQ(got.suppressed, want.suppressed) << cap;
    ASSERT_EQ(got.findings.size(), want.findings.size()) << cap;
    for (std::size_t i = 0; i < got.findings.size(); ++i)
      EXPECT_EQ(platform::json::to_compact(got.findings[i]), platform::json::to_compact(want.findings[i]))
          << "cap " << cap << ", finding " << i;
  }
}

TEST(CappedRules, SizeOutliersPastTheCapMatchBuildingEveryOne) {
  expect_capped_run_matches(many_outliers(), "quality.size_outlier", 61, {0, 1, 2, 7, 30, 60, 61, 62});
}

// Boxes past the right edge, found in the reverse of listing order, with one annotation id used
// twice on one image: its two findings tie on every sort key, so the order found decides.
Project many_out_of_bounds() {
  Project p;
  p.add_class(0, "thing");
  for (int i = 0; i < 20; ++i) {
    const auto image = p.image("", 100, 100);
    for (int k = 0; k < 3; ++k) p.annotate(image, box(90 - k, 10 * k, 20 + i, 10));
  }
  repeat_then_reverse(p, box(95, 50, 30, 10));
  return p;
}

TEST(CappedRules, OutOfBoundsPastTheCapMatchBuildingEveryOne) {
  expect_capped_run_matches(many_out_of_bounds(), "geometry.out_of_bounds", 61, {0, 1, 2, 3, 4, 30, 60, 61, 62});
}

// Slivers and tiny boxes whose messages differ with their size, found in the reverse of
// listing order, with one annotation id used twice on one image at two sizes: its two findings
// of each rule tie on image and annotation, so the message decides.
Project many_slivers() {
  Project p;
  p.add_class(0, "thing");
  for (int i = 0; i < 20; ++i) {
    const auto image = p.image("", 100, 100);
    for (int k = 0; k < 3; ++k) p.annotate(image, box(10 * k, 10, 0.5, 11 + i * 0.7 + k * 0.2));
  }
  repeat_then_reverse(p, box(50, 50, 0.5, 30));
  return p;
}

TEST(CappedRules, SliversAndTinyBoxesPastTheCapMatchBuildingEveryOne) {
  expect_capped_run_matches(many_slivers(), "geometry.extreme_aspect_ratio", 61, {0, 1, 2, 3, 4, 30, 60, 61, 62});
  expect_capped_run_matches(many_slivers(), "geometry.tiny_box", 61, {0, 1, 2, 3, 4, 30, 60, 61, 62});
}

}  // namespace
}  // namespace kestrova::validator
