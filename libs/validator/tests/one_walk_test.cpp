/*
 * Compares a full validation run with the result of calling each rule group separately on the same
 * project. A fixture is built that gives many rules something to report, and each case then
 * changes it in a way that disturbs order, ids or references. The separate findings are joined in
 * a fixed group order and passed through summarise, so both sides apply the same cap per rule.
 * Before the comparison, a list of rule ids is checked against the unchanged fixture, because two
 * empty results would agree without proving anything.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kestrova/validator/rules/duplicates.hpp"
#include "kestrova/validator/rules/file_integrity.hpp"
#include "kestrova/validator/rules/geometry.hpp"
#include "kestrova/validator/rules/integrity.hpp"
#include "kestrova/validator/rules/leakage.hpp"
#include "kestrova/validator/rules/pose.hpp"
#include "kestrova/validator/rules/quality.hpp"
#include "kestrova/validator/rules/schema.hpp"
#include "kestrova/validator/rules/segmentation.hpp"
#include "kestrova/validator/rules/split.hpp"
#include "kestrova/validator/rules/suspicion.hpp"
#include "support/project.hpp"

namespace kestrova::validator {
namespace {

using domain::DatasetSplit;
using domain::geometry::Keypoint;
using domain::geometry::Keypoints;
using domain::geometry::Mask;
using testing::box;
using testing::Project;
using Vis = domain::geometry::KeypointVisibility;

// Something for every group: paths in order, shapes, a mask, keypoints, an unknown class, an
// empty image, a size outlier, identical files across splits, a duplicate pair.
Project mixed() {
  Project p;
  // Classes 0 to 4 exist. The annotations below use 0 to 3 and the undefined 7, which leaves 4 as
  // the unused class.
  for (domain::ClassId id = 0; id < 5; ++id) p.add_class(id, "class " + std::to_string(id));
  p.pose_schema = domain::project::PoseSchema{};
  p.pose_schema->keypoint_count = 2;
  for (int i = 0; i < 12; ++i) {
    // Images 0, 4 and 8 go to validation, 5 and 10 stay unassigned and the others are in train.
    const auto split = i % 4 == 0 ? DatasetSplit::Validation : i % 5 == 0 ? DatasetSplit::Unassigned : DatasetSplit::Train;
    const auto image = p.image("a/" + std::to_string(10 + i) + ".png", 200, 100, split);
    // Images whose index has the same remainder by 5 get the same hash. Images 3 and 8 thus form a
    // duplicate across train and validation, as do 9 and 4.
    p.content_hashes[image] = std::string(64, static_cast<char>('a' + i % 5));
    if (i == 3) continue;  // no annotations
    // The boxes are 10 x 10 except the last one on image 2, which is 70 high and serves as the
    // size outlier. It ends at y = 80, still inside the image.
    for (int k = 0; k < 6; ++k) p.annotate(image, box(10 + 20 * k, 10, 10, 10 + (k == 5 && i == 2 ? 60 : 0)), k % 3);
    p.annotate(image, box(10, 10, 10, 10), 0);  // the first one again
    p.annotate(image, box(-5, 0, 1, 1), 7);     // tiny, outside, an undefined class
    // Images 0, 6 and 9 get a mask, as image 3 was skipped above. The one on image 6 is 99 high
    // against an image height of 100.
    if (i % 3 == 0) p.annotate(image, Mask{{"mask-" + std::to_string(i), 0}, 200, i == 6 ? 99u : 100u}, 1);
    // Images 1, 5 and 9 get three keypoints where the schema expects two, and the first two points
    // are 0.5 px apart, close enough to be stacked.
    if (i % 4 == 1)
      p.annotate(image, Keypoints{{Keypoint{5, 5, Vis::Visible}, Keypoint{5.5, 5, Vis::Visible}, Keypoint{0, 0, Vis::NotLabeled}}}, 2);
  }
  // Image 2 is in train, and no other annotation uses class 3, so validation lacks that class.
  p.annotate(p.images[2].id, box(100, 50, 30, 30), 3);  // a class in train only
  p.empty_masks.insert("mask-9");
  p.host_facts.zero_byte_images.insert(p.images[5].id);
  return p;
}

// Each group on its own, appended in the run's group order, through the final pass.
SummarisedFindings each_group_alone(const Project& p) {
  const ValidationInput input = p.input();
  std::vector<Finding> all;
  auto append = [&](std::vector<Finding> group) { all.insert(all.end(), group.begin(), group.end()); };
  append(rules::file_integrity::check(input));
  append(rules::integrity::check(input));
  append(rules::schema::class_references(input));
  append(rules::schema::class_list(input.classes));
  append(rules::geometry::check(input));
  append(rules::segmentation::check(input));
  append(rules::pose::check(input));
  append(rules::quality::check(input));
  append(rules::duplicates::check(input));
  append(rules::leakage::check(input));
  append(rules::suspicion::check(input));
  append(rules::split::check(input));
  // The cap is applied once to the joined list and not per group, so the number of suppressed
  // findings can be compared with the run's.
  return summarise(std::move(all), input.thresholds.max_findings_per_rule);
}

// The run shares one walk over the images and skips work when the lists are in order; whatever
// the input, it must give what every group gives on its own walk.
TEST(OneWalk, TheRunGivesWhatEachGroupGivesOnItsOwn) {
  struct Case {
    const char* name;
    std::function<void(Project&)> change;
  };
  const Case cases[] = {
      {"lists in order", [](Project&) {}},
      {"a small cap", [](Project& p) { p.thresholds.max_findings_per_rule = 2; }},
      {"a list filed under no image",
       [](Project& p) {
         const auto nowhere = testing::next_image_id();
         p.annotate(nowhere, box(0, 0, 5, 5), 9);
         // The id mask-3 is free, since image 3 has no annotations, and so does not clash with a
         // mask of the fixture.
         p.annotate(nowhere, Mask{{"mask-3", 0}, 1, 1}, 1);
       }},
      {"an empty list filed under no image", [](Project& p) { p.annotations[testing::next_image_id()]; }},
      {"an image listed twice", [](Project& p) { p.images.push_back(p.images[2]); }},
      {"an annotation naming another image",
       [](Project& p) { p.annotate(p.images[1].id, box(0, 0, 5, 5), 0, p.images[2].id); }},
      {"an annotation id used twice",
       [](Project& p) { p.annotations[p.images[4].id].back().id = p.annotations[p.images[0].id].front().id; }},
      {"paths out of order and in both cases",
       [](Project& p) {
         // The swap breaks the path order of the list. The two new paths then differ in the case
         // of one letter, which tests ordering and matching where case matters.
         std::swap(p.images[0], p.images[7]);
         p.images[1].relative_path = "A/11.png";
         p.images[8].relative_path = "a/11.png";
       }},
      {"no pose schema", [](Project& p) { p.pose_schema.reset(); }},
      {"no classes", [](Project& p) { p.classes.clear(); }},
      {"no hashes", [](Project& p) { p.content_hashes.clear(); }},
  };
  // The fixture reaches every group that the walk feeds.
  std::set<std::string> rules;
  for (const auto& f : mixed().run()) rules.insert(f.rule_id);
  // The rule ids are held in a set, so a count of 1 means that the rule fired at least once.
  for (const char* rule : {"schema.unknown_class", "segmentation.empty_mask",
                           "segmentation.mask_image_dimension_mismatch", "pose.wrong_keypoint_count",
                           "pose.stacked_keypoints", "quality.empty_image", "quality.size_outlier",
                           "quality.class_unused", "geometry.out_of_bounds", "duplicates.exact_file_hash",
                           "leakage.duplicate_across_splits", "suspicion.duplicate_annotation", "split.class_missing"})
    EXPECT_EQ(rules.count(rule), 1u) << rule;

  for (const Case& c : cases) {
    // The change alters the project, so each case starts from a new fixture. Both results are then
    // taken from this same p, which gives them the same ids.
    Project p = mixed();
    c.change(p);
    const SummarisedFindings want = each_group_alone(p);
    const SummarisedFindings got = run_validation_summarised(p.input());
    // With a small cap, both sides could show the same findings and still have dropped different
    // numbers of them, so the suppressed part is compared too.
    EXPECT_EQ(got.suppressed, want.suppressed) << c.name;
    EXPECT_EQ(got.findings.size(), want.findings.size()) << c.name;
    // A size mismatch does not end the test, and the shorter length keeps the indexing in range,
    // so the first finding that differs is still printed.
    for (std::size_t i = 0; i < std::min(got.findings.size(), want.findings.size()); ++i)
      EXPECT_EQ(platform::json::to_compact(got.findings[i]), platform::json::to_compact(want.findings[i]))
          << c.name << ", finding " << i;
  }
}

}  // namespace
}  // namespace kestrova::validator
