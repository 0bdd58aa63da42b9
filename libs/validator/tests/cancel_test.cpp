// The caller's cancel ends a run of the rules early, even inside the pair search of one image
// whose boxes all overlap (quadratic in its annotations).
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "kestrova/validator/geom_util.hpp"
#include "kestrova/validator/lib.hpp"
#include "support/project.hpp"

namespace kestrova::validator {
namespace {

using testing::box;
using testing::Project;

// One image whose annotations all lie on each other, in two classes: every pair is looked at
// and measured, so a full run over it takes minutes.
Project one_crowded_image(std::size_t annotations) {
  Project p;
  p.add_class(0, "a");
  p.add_class(1, "b");
  const auto image = p.image("crowded.png", 1000, 1000);
  for (std::size_t i = 0; i < annotations; ++i)
    p.annotate(image, box(10.0 + static_cast<double>(i % 7) * 0.01, 10, 500, 500), static_cast<domain::ClassId>(i % 2));
  return p;
}

// Answers false `falses` times, then true; counts how often it was asked.
struct CancelAfter {
  std::size_t falses;
  std::size_t asked = 0;
  std::function<bool()> test() {
    return [this] { return ++asked > falses; };
  }
};

TEST(RulesCancel, ACancelEndsTheRunAtOnceWhereverItComes) {
  // Asked once at the start, a few times on the way through the 20,000 annotations, then all
  // through the pair search.
  const Project crowded = one_crowded_image(20000);
  for (std::size_t falses : {0u, 8u, 40u}) {
    CancelAfter cancel{falses};
    ValidationInput input = crowded.input();
    input.is_cancelled = cancel.test();
    const SummarisedFindings out = run_validation_summarised(input);
    EXPECT_TRUE(out.cancelled) << falses;
    EXPECT_TRUE(out.findings.empty()) << falses;
    EXPECT_TRUE(out.suppressed.empty()) << falses;
    EXPECT_EQ(cancel.asked, falses + 1) << "the run went on after the cancel, at " << falses;
  }
}

TEST(RulesCancel, ATestThatNeverCancelsChangesNothing) {
  const Project crowded = one_crowded_image(60);
  const SummarisedFindings plain = run_validation_summarised(crowded.input());
  ASSERT_FALSE(plain.findings.empty());
  CancelAfter never{static_cast<std::size_t>(-1)};
  ValidationInput input = crowded.input();
  input.is_cancelled = never.test();
  const SummarisedFindings polled = run_validation_summarised(input);
  EXPECT_FALSE(polled.cancelled);
  EXPECT_FALSE(plain.cancelled);
  EXPECT_EQ(testing::messages_of(polled.findings), testing::messages_of(plain.findings));
  EXPECT_EQ(polled.suppressed, plain.suppressed);
  EXPECT_GT(never.asked, 0u);
}

TEST(RulesCancel, TheSweepStopsAtTheFirstTrueAnswer) {
  // Ten boxes on each other: 45 pairs, each looked at once.
  const std::vector<geom_util::Bounds> boxes(10, geom_util::Bounds{0, 0, 10, 10});
  std::vector<std::size_t> order;
  std::vector<std::pair<std::size_t, std::size_t>> all;
  geom_util::overlapping_box_pairs(boxes, order, [&](std::size_t i, std::size_t j) { all.emplace_back(i, j); });
  ASSERT_EQ(all.size(), 45u);
  for (std::size_t answers : {0u, 1u, 44u, 45u, 46u}) {
    std::vector<std::pair<std::size_t, std::size_t>> seen;
    std::size_t asked = 0;
    const bool ended = geom_util::overlapping_box_pairs(
        boxes, order, [&](std::size_t i, std::size_t j) { seen.emplace_back(i, j); },
        [&] { return ++asked > answers; });
    const std::size_t looked_at = std::min<std::size_t>(answers, 45);
    EXPECT_EQ(ended, answers >= 45) << answers;
    EXPECT_EQ(seen, std::vector(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(looked_at))) << answers;
  }
}

}  // namespace
}  // namespace kestrova::validator
