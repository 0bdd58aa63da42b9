/*
 * Checks the two rules that compare content hashes: one reports copies of an image, the other
 * reports copies spread over different splits. Most tests call the rules' check functions directly
 * on a small Project, so no cap or sorting stands between the rule and the assertion; the last one
 * goes through a full run to see the cap applied. Both rules give one finding for each image of a
 * group, and those findings carry the paths of the whole group as evidence.
 */
#include <gtest/gtest.h>

#include "kestrova/validator/rules/duplicates.hpp"
#include "kestrova/validator/rules/leakage.hpp"
#include "support/project.hpp"

namespace kestrova::validator {
namespace {

using domain::DatasetSplit;
using testing::Project;

// The member is dereferenced unchecked, so this may be used only on findings that have a paths
// entry, which a summary of capped findings does not.
std::string paths_of(const Finding& f) { return platform::json::to_compact(*f.evidence.member("paths")); }

TEST(DuplicateRules, TrainTrainTest) {
  Project p;
  const auto a = p.image("A", 100, 100, DatasetSplit::Train);
  const auto b = p.image("B", 100, 100, DatasetSplit::Train);
  const auto c = p.image("C", 100, 100, DatasetSplit::Test);
  const auto lonely = p.image("D", 100, 100, DatasetSplit::Test);
  p.image("E", 100, 100, DatasetSplit::Test);  // no hash
  // The hashes are set with C first, yet the findings are expected in the order A, B, C. D is
  // alone with its hash and E has none, so neither is reported.
  for (const auto& id : {c, a, b}) p.content_hashes[id] = "h1";
  p.content_hashes[lonely] = "h2";
  const auto dup = rules::duplicates::check(p.input());
  ASSERT_EQ(dup.size(), 3u);
  EXPECT_EQ(dup[0].image_id, a);
  EXPECT_EQ(dup[2].image_id, c);
  for (const auto& f : dup) {
    EXPECT_EQ(f.message, "identical content to 2 other image(s)");
    EXPECT_EQ(f.recommendation, "Review and remove redundant copies.");
    EXPECT_EQ(platform::json::to_compact(f.evidence.value()), R"({"contentHash":"h1","paths":["A","B","C"]})");
  }
  // One copy in another split is enough to report the whole group: A and B are both in Train, but
  // each gets a leakage finding because C is in Test.
  const auto leak = rules::leakage::check(p.input());
  ASSERT_EQ(leak.size(), 3u);
  EXPECT_EQ(leak[1].image_id, b);
  EXPECT_EQ(leak[0].message, "identical image content appears in more than one dataset split");
  EXPECT_EQ(leak[0].recommendation, "Move all copies into the same split before training.");
  EXPECT_EQ(paths_of(leak[0]), R"(["A","B","C"])");
}

TEST(DuplicateRules, SplitsAndEmptyFiles) {
  struct Case {
    const char* name;
    DatasetSplit first, second;
    bool zero_byte;
    std::size_t duplicates, leaks;
    std::string paths;
  };
  // Unassigned does not count as a split of its own, so a copy there is a duplicate but no leak.
  // Empty files all share one content, so the duplicate rule leaves them out, while the leakage
  // rule still reports them.
  const Case cases[] = {
      {"train and train", DatasetSplit::Train, DatasetSplit::Train, false, 2, 0, R"(["A","B"])"},
      {"train and unassigned", DatasetSplit::Train, DatasetSplit::Unassigned, false, 2, 0, R"(["A","B"])"},
      {"two empty files across splits", DatasetSplit::Train, DatasetSplit::Test, true, 0, 2, R"(["A","B"])"},
  };
  for (const Case& c : cases) {
    Project p;
    const auto a = p.image("A", 100, 100, c.first);
    const auto b = p.image("B", 100, 100, c.second);
    p.content_hashes[a] = p.content_hashes[b] = "h";
    if (c.zero_byte) p.host_facts.zero_byte_images = {a, b};
    const auto dup = rules::duplicates::check(p.input());
    const auto leak = rules::leakage::check(p.input());
    EXPECT_EQ(dup.size(), c.duplicates) << c.name;
    EXPECT_EQ(leak.size(), c.leaks) << c.name;
    for (const auto& f : dup) EXPECT_EQ(paths_of(f), c.paths) << c.name;
    for (const auto& f : leak) EXPECT_EQ(paths_of(f), c.paths) << c.name;
  }
}

// The two images share a path but have no hash: these rules go by content alone, and an absent
// hash must not be taken as equal to another absent one.
TEST(DuplicateRules, NoHashesNoFindings) {
  Project p;
  p.image("A");
  p.image("A");
  EXPECT_TRUE(rules::duplicates::check(p.input()).empty());
  EXPECT_TRUE(rules::leakage::check(p.input()).empty());
}

// The evidence is cut at a hundred paths, the findings and the count in the message are not. For
// 150 images there are 150 findings, each saying 149 others, with 100 paths listed and
// omittedPaths at 50.
TEST(DuplicateRules, LargeGroupsListAHundredPathsAndCountTheRest) {
  struct Case {
    std::size_t images;
    std::size_t listed;
    std::optional<std::uint64_t> omitted;
  };
  for (const Case c : {Case{150, 100, 50}, Case{3, 3, std::nullopt}, Case{101, 100, 1}, Case{100, 100, std::nullopt}}) {
    Project p;
    for (std::size_t i = 0; i < c.images; ++i) {
      const auto id = p.image("f" + std::to_string(i) + ".png");
      p.content_hashes[id] = "same";
    }
    const auto out = rules::duplicates::check(p.input());
    ASSERT_EQ(out.size(), c.images);
    for (const auto& f : out) {
      EXPECT_EQ(f.message, "identical content to " + std::to_string(c.images - 1) + " other image(s)");
      const auto* listed = f.evidence.member("paths");
      ASSERT_TRUE(listed);
      EXPECT_EQ(listed->size(), c.listed);
      EXPECT_EQ(listed->front(), "f0.png");
      // The key is present only when something was left out, so its absence is compared as nullopt
      // and not as zero.
      const auto* omitted = f.evidence.member("omittedPaths");
      EXPECT_EQ(omitted ? std::optional(omitted->get<std::uint64_t>()) : std::nullopt, c.omitted) << c.images;
    }
    // Keys are sorted, so contentHash is first and paths last whether or not omittedPaths stands
    // between them.
    std::vector<std::string> keys;
    for (const auto& [key, value] : out[0].evidence->items()) keys.push_back(key);
    EXPECT_EQ(keys.front(), "contentHash");
    EXPECT_EQ(keys.back(), "paths");
  }
}

// Five findings under a cap of 3 give one summary and three listed, so four entries with two
// suppressed. The listed ones still name all five paths: the cap drops findings, not the evidence
// of those that stay.
TEST(DuplicateRules, ThroughTheRunSharedEvidenceSurvivesTheCap) {
  Project p;
  p.thresholds.max_findings_per_rule = 3;
  for (int i = 0; i < 5; ++i) p.content_hashes[p.image("f" + std::to_string(i) + ".png", 100, 100)] = "x";
  const auto out = testing::of_rule(p.run(), "duplicates.exact_file_hash");
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].message, "2 more findings of this kind are not listed");
  // Index 0 is the summary, which has no paths, so the first listed finding is at 1.
  EXPECT_EQ(paths_of(out[1]), R"(["f0.png","f1.png","f2.png","f3.png","f4.png"])");
}

}  // namespace
}  // namespace kestrova::validator
