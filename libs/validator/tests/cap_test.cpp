#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "kestrova/validator/lib.hpp"
#include "support/project.hpp"

namespace kestrova::validator {
namespace {

using testing::box;
using testing::Project;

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
  auto& first = p.annotations[p.images.front().id];
  auto again = first.back();
  again.geometry = box(600, 600, 350, 350);  // found first, listed second
  first.push_back(again);
  std::reverse(p.images.begin(), p.images.end());
  for (auto& [id, list] : p.annotations) std::reverse(list.begin(), list.end());
  return p;
}

TEST(CappedRules, SizeOutliersPastTheCapMatchBuildingEveryOne) {
  Project p = many_outliers();
  p.thresholds.max_findings_per_rule = std::numeric_limits<std::uint64_t>::max();
  const auto all = run_validation_summarised(p.input()).findings;
  ASSERT_EQ(testing::of_rule(all, "quality.size_outlier").size(), 61u);
  for (const std::uint64_t cap : {0u, 1u, 2u, 7u, 30u, 60u, 61u, 62u}) {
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

}  // namespace
}  // namespace kestrova::validator
