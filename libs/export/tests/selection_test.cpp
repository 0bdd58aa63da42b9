// The export configuration's readers, the image selection, the normalised source path and the
// split planner.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "kestrova/export/config.hpp"
#include "kestrova/export/selection/selection.hpp"
#include "kestrova/export/selection/split_plan.hpp"
#include "kestrova/export/testing/fixtures.hpp"
#include "kestrova/platform/json.hpp"
#include <re2/re2.h>

namespace kestrova {
namespace {

namespace json = platform::json;
using domain::DatasetSplit;
using domain::WorkflowStatus;
using export_::ExportConfig;
using export_selection::SplitPlanRequest;
using export_testing::image;

// Follows an export's settings from JSON text to a split plan: reading the configuration,
// selecting images, normalising their paths, then grouping and dividing them. The reader tests
// wrap small JSON fragments in a valid configuration, so that a refusal comes from the fragment.
// The planner tests go through plan_of(), which turns plain maps into the lookups the planner asks
// for, while quotas, pattern keys, groups and dominant classes are also tested directly. Results
// are compared with exact counts and messages, so a change of wording or of tie-breaking shows up
// here. The constant below is a bare member without outer braces, ready to be joined to others.
constexpr std::string_view kFolder = R"("destination": {"kind": "folder", "parentDir": "/x", "folderName": "out"})";

// The comma is added only when extra has text, since a trailing comma is not valid JSON. The
// format is fixed here, so a test that needs another one builds its own text.
std::string config_with(std::string_view extra) {
  return "{\"format\": \"yolo_detection\", " + std::string(kFolder) + (extra.empty() ? "" : ", ") + std::string(extra) + "}";
}

TEST(ExportConfigReading, AcceptsAndRefusesByTheRecordRules) {
  struct Case {
    std::string_view extra;
    bool accepted;
  };
  // Null is not treated alike: splitPlan, poseBox and groupPattern may be null, but filter,
  // excludeQcTags and duplicateSafe may not. The seed takes the full unsigned 64-bit range, up to
  // 18446744073709551615, and a share takes 32 bits, so 4294967295 passes and 4294967296 does not.
  // The reader does not check that shares sum to 100; the planner refuses that later.
  const Case cases[] = {
      {"", true},
      {R"("filter": {"statuses": ["approved"]})", true},
      {R"("filter": {"statuses": ["Approved"]})", false},
      {R"("filter": {"excludeQcTags": []})", false},
      {R"("filter": null)", false},
      {R"("filter": {"statuses": [], "excludeQcTags": null})", false},
      {R"("splitPlan": null)", true},
      {R"("splitPlan": {"train": 70, "validation": 20, "test": 10, "seed": 0})", true},
      {R"("splitPlan": {"train": 70, "validation": 20, "test": 10, "seed": 18446744073709551615})", true},
      {R"("splitPlan": {"train": 70, "validation": 20, "test": 10, "seed": -1})", false},
      {R"("splitPlan": {"train": 70, "validation": 20, "test": 10, "seed": 1.5})", false},
      {R"("splitPlan": {"train": 4294967295, "validation": 20, "test": 10, "seed": 1})", true},
      {R"("splitPlan": {"train": 4294967296, "validation": 20, "test": 10, "seed": 1})", false},
      {R"("splitPlan": {"train": 70, "validation": 20, "test": 10, "seed": 1, "duplicateSafe": null})", false},
      {R"("splitPlan": {"train": 70, "validation": 20, "test": 10, "seed": 1, "groupPattern": null})", true},
      {R"("splitPlan": {"train": 70, "validation": 20, "seed": 1})", false},
      {R"("poseBox": {"minWidthPx": 12})", false},
      {R"("poseBox": {"minWidthPx": 12, "minHeightPx": 3.5})", true},
      {R"("poseBox": null)", true},
  };
  for (const Case& c : cases) {
    auto read = json::from_text<ExportConfig>(config_with(c.extra));
    // The reader's error text is added to the failure output, so an unexpected refusal explains
    // itself.
    EXPECT_EQ(read.has_value(), c.accepted) << c.extra << (read ? "" : " -> " + read.error().text());
  }
}

TEST(ExportConfigReading, DestinationsByKind) {
  struct Case {
    std::string_view destination;
    bool accepted;
  };
  // The kind decides which members matter: a folder destination accepts a stray archivePath. Kinds
  // are matched by exact case, and a missing kind is refused. A part size may be null or a
  // non-negative integer, and 104857600.0 is refused although its value is whole.
  const Case cases[] = {
      {R"({"kind": "folder", "parentDir": "/x", "folderName": "y", "archivePath": "/z.zip"})", true},
      {R"({"kind": "Folder", "parentDir": "/x", "folderName": "y"})", false},
      {R"({"parentDir": "/x", "folderName": "y"})", false},
      {R"({"kind": "zip", "archivePath": "/x/a.zip"})", true},
      {R"({"kind": "zip", "archivePath": "/x/a.zip", "maxPartSizeBytes": null})", true},
      {R"({"kind": "zip", "archivePath": "/x/a.zip", "maxPartSizeBytes": 104857600})", true},
      {R"({"kind": "zip", "archivePath": "/x/a.zip", "maxPartSizeBytes": 104857600.0})", false},
      {R"({"kind": "zip", "archivePath": "/x/a.zip", "maxPartSizeBytes": -1})", false},
      {R"({"kind": "zip", "archivePath": "/x/a.zip", "maxPartSizeBytes": "100"})", false},
  };
  for (const Case& c : cases) {
    // Built by hand because config_with() already contains a destination, and a key given twice is
    // refused.
    const std::string text = std::string(R"({"format": "coco_detection", "destination": )") + std::string(c.destination) + "}";
    auto read = json::from_text<ExportConfig>(text);
    EXPECT_EQ(read.has_value(), c.accepted) << c.destination << (read ? "" : " -> " + read.error().text());
  }
}

TEST(ExportConfigReading, DefaultsKeepWhatTheRecordSays) {
  auto read = json::from_text<ExportConfig>(config_with(R"("poseBox": {"minWidthPx": 12, "minHeightPx": 4})"));
  ASSERT_TRUE(read);
  // With no filter in the text, the default names the statuses one by one; it is not an empty
  // list, which would select nothing.
  EXPECT_EQ(read->filter.statuses.size(), 6u);  // conflict included
  EXPECT_TRUE(read->filter.exclude_qc_tags.empty());
  EXPECT_EQ(read->pose_box->min_width_px, 12.0);
  // This text carries its own format with a trailing space. The reader keeps the space and does
  // not judge the name.
  auto blank = json::from_text<ExportConfig>(
      std::string(R"({"format": "yolo_pose ", )") + std::string(kFolder) +
      R"(, "splitPlan": {"train": 1, "validation": 0, "test": 0, "seed": 0, "groupPattern": ""}})");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->format, "yolo_pose ");
  // A key given twice is refused.
  EXPECT_FALSE(json::from_text<ExportConfig>(config_with(R"("format": "coco_detection")")));
  // An empty pattern stays present and empty instead of turning into no value, so later code must
  // handle both forms.
  EXPECT_EQ(blank->split_plan->group_pattern, std::optional<std::string>(""));
}

// The four images differ in one point each: a is plain and approved, b is in conflict, c is tagged
// blurry and d carries the free tag night.
TEST(ExportSelection, StatusesAndTagsDecideInInputOrder) {
  std::vector<domain::ImageRecord> records = {image("a.jpg", WorkflowStatus::Approved), image("b.jpg", WorkflowStatus::Conflict),
                                              image("c.jpg", WorkflowStatus::Approved), image("d.jpg", WorkflowStatus::Approved)};
  records[2].qc_tags = {domain::image::QcTag(domain::image::QcTag::Kind::Blurry)};
  records[3].qc_tags = {domain::image::QcTag::other("night")};
  // Joins the first letters of the selected paths, so one short string shows both which images
  // were chosen and in what order.
  auto names = [&](const export_selection::ExportFilter& f) {
    std::string out;
    for (const auto* r : export_selection::select(records, f)) out += r->relative_path.substr(0, 1);
    return out;
  };
  EXPECT_EQ(names({}), "abcd");
  // Unlike the default filter above, this one sets the status list to empty, and an empty list
  // matches no image.
  EXPECT_EQ(names({{}, {}}), "");
  // b falls out by status and c by its tag, which leaves a and d.
  EXPECT_EQ(names({{WorkflowStatus::Approved}, {"blurry"}}), "ad");
  // Tags are compared by exact case, so Blurry excludes nothing and c stays.
  EXPECT_EQ(names({{WorkflowStatus::Approved}, {"Blurry"}}), "acd");
  // Naming a status twice does not select an image twice. A free tag is addressed with the prefix
  // other: before its text.
  EXPECT_EQ(names({{WorkflowStatus::Approved, WorkflowStatus::Approved}, {"other:night"}}), "ac");
  EXPECT_EQ(names({{WorkflowStatus::Approved}, {"other:Night"}}), "acd");
}

TEST(NormalizedSourcePath, TakesTheDatasetsOwnFoldersOff) {
  // Leading image and split folders come off in either order and in any case: IMAGES/Train/a.jpg
  // gives a.jpg. Empty and dot parts vanish, but a split name behind another folder stays, as in
  // photos/train/b.jpg. After a split folder the last part is kept even if it is called images,
  // while images alone gives an empty path.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"images/train/a/b.jpg", "a/b.jpg"}, {"train/images/b.jpg", "b.jpg"},   {"train/b.jpg", "b.jpg"},
      {"Valid/JPEGImages/x.png", "x.png"}, {"./photos//train/b.jpg", "photos/train/b.jpg"},
      {"train/images", "images"},          {"images/val/a.jpg", "a.jpg"},     {"val/images/a.jpg", "a.jpg"},
      {"IMAGES/Train/a.jpg", "a.jpg"},     {"images/a.jpg", "a.jpg"},         {"test/img/a.jpg", "a.jpg"},
      {"test/img", "img"},                 {"images", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(export_selection::normalized_source_relative_path(in), out) << in;
}

// ---- split planning ----------------------------------------------------------------------

struct Planned {
  // Holds either the plan or the error, so each test asserts which one it has before reading it.
  std::expected<export_selection::SplitPlan, domain::error::ErrorEnvelope> plan;
};

// Both lookups refer to the caller's maps, and the default empty maps live until the calling
// expression ends, which covers the whole planning run. Without maps, each image counts as having
// no annotations and no hash.
Planned plan_of(const std::vector<domain::ImageRecord>& records, const SplitPlanRequest& request,
                const std::map<domain::ImageId, std::vector<domain::Annotation>>& annotations = {},
                const std::map<domain::ImageId, std::string>& hashes = {}) {
  auto lookup = [&](const domain::ImageId& id) -> std::span<const domain::Annotation> {
    auto it = annotations.find(id);
    return it == annotations.end() ? std::span<const domain::Annotation>{} : std::span(it->second);
  };
  // The pointer leads into the map's stored string; null stands for no hash on record.
  auto hash = [&](const domain::ImageId& id) -> const std::string* {
    auto it = hashes.find(id);
    return it == hashes.end() ? nullptr : &it->second;
  };
  return Planned{export_selection::plan_splits(export_testing::pointers(records), lookup, hash, request)};
}

std::vector<domain::ImageRecord> images_named(std::initializer_list<std::string> paths) {
  std::vector<domain::ImageRecord> out;
  for (const auto& p : paths) out.push_back(image(p));
  return out;
}

// The names have no folder part, so folder grouping has nothing to join them by.
std::vector<domain::ImageRecord> numbered(std::size_t n) {
  std::vector<domain::ImageRecord> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(image("img" + std::to_string(i) + ".jpg"));
  return out;
}

TEST(SplitPlanning, RefusalsInTheirOrder) {
  struct Case {
    SplitPlanRequest request;
    std::size_t images;
    std::string_view code;
    std::string_view message;
  };
  // The checks run in a fixed order: ratios, then the pattern, then an empty selection, then
  // feasibility. Zero images with a sum of 99 therefore report the ratio, and zero images with a
  // broken pattern report the pattern. 4294967295 + 2 would wrap to 1 in 32 bits, so the overflow
  // has its own message. One image at 50/50 leaves validation empty, and the wording depends on
  // whether grouping is on.
  const Case cases[] = {
      {{60, 30, 9, 1}, 3, "export.invalid_split_ratio", "train + validation + test must sum to 100, got 99"},
      {{60, 30, 9, 1}, 0, "export.invalid_split_ratio", "train + validation + test must sum to 100, got 99"},
      {{4294967295u, 2, 0, 1}, 3, "export.invalid_split_ratio",
       "train + validation + test must sum to 100, got an overflowing total"},
      {{100, 0, 0, 1, false, false, "("}, 0, "export.invalid_group_pattern",
       "filename grouping pattern is not a valid regular expression: missing ): ("},
      {{100, 0, 0, 1}, 0, "export.empty_selection", "no images to split"},
      {{50, 50, 0, 1}, 1, "export.infeasible_split_plan",
       "Validation would be empty. The requested non-zero splits cannot all be populated without breaking the "
       "requested integer quotas; disable grouping or change the split targets."},
      {{50, 50, 0, 1, false, true}, 1, "export.infeasible_split_plan",
       "Validation would be empty. The requested non-zero splits cannot all be populated without breaking duplicate "
       "image groups; disable grouping or change the split targets."},
  };
  for (const Case& c : cases) {
    auto planned = plan_of(numbered(c.images), c.request);
    ASSERT_FALSE(planned.plan) << c.message;
    EXPECT_EQ(planned.plan.error().code, c.code);
    EXPECT_EQ(planned.plan.error().message, c.message);
  }
}

TEST(SplitPlanning, QuotasByLargestRemainder) {
  struct Case {
    std::uint64_t total;
    SplitPlanRequest request;
    export_selection::SplitCounts quotas;
  };
  // Shares are rounded down and the images left over go to the largest remainders. For 11 images
  // the shares are 7.7, 2.2 and 1.1, giving 7, 2 and 1, and the spare image goes to train. For 5
  // images they are 1.65, 1.65 and 1.70: test takes the first spare, and train wins the tie with
  // validation for the second.
  const Case cases[] = {
      {10, {70, 20, 10, 0}, {7, 2, 1}}, {11, {70, 20, 10, 0}, {8, 2, 1}}, {5, {33, 33, 34, 0}, {2, 1, 2}},
      {3, {34, 33, 33, 0}, {1, 1, 1}},  {1, {50, 50, 0, 0}, {1, 0, 0}},   {7, {100, 0, 0, 0}, {7, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(export_selection::target_counts(c.total, c.request), c.quotas) << c.total;
}

TEST(SplitPlanning, TenImagesWithoutAnnotations) {
  auto planned = plan_of(numbered(10), {70, 20, 10, 42});
  ASSERT_TRUE(planned.plan);
  EXPECT_EQ(planned.plan->counts, (export_selection::SplitCounts{7, 2, 1}));
  // The quotas 7, 2 and 1 are met exactly, so no warning about a missed target joins this one.
  ASSERT_EQ(planned.plan->warnings.size(), 1u);
  EXPECT_EQ(planned.plan->warnings[0], "10 image(s) had no annotations and were assigned by count only, not by class balance.");
}

TEST(SplitPlanning, FolderGroupsOfTheWorkedExample) {
  auto records = images_named({"images/a/1.jpg", "images/a/2.jpg", "images/a/3.jpg", "images/a/4.jpg", "images/b/1.jpg",
                               "images/b/2.jpg"});
  // Folder a holds 4 images and b holds 2, and a folder cannot be divided, so the target of 3 and
  // 3 is out of reach. Whichever way a seed places them is accepted, as long as the folders stay
  // whole.
  for (std::uint64_t seed = 0; seed < 8; ++seed) {
    auto planned = plan_of(records, {50, 50, 0, seed, true});
    ASSERT_TRUE(planned.plan);
    const auto& c = planned.plan->counts;
    EXPECT_TRUE((c == export_selection::SplitCounts{4, 2, 0}) || (c == export_selection::SplitCounts{2, 4, 0}));
    const auto& w = planned.plan->warnings;
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0], "6 image(s) had no annotations and were assigned by count only, not by class balance.");
    // 4 of 6 is 66.7 % and 2 of 6 is 33.3 %. These texts hold for this placement; in the other one
    // the two figures change places.
    if (c.train == 4) {
      EXPECT_EQ(w[1], "Train landed at 66.7% against a 50% target \u2014 one or more sequence folder groups were too large to hit it exactly.");
      EXPECT_EQ(w[2], "Validation landed at 33.3% against a 50% target \u2014 one or more sequence folder groups were too large to hit it exactly.");
    }
    // One folder, one split.
    const auto split_a = planned.plan->assignment.at(records[0].id);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(planned.plan->assignment.at(records[i].id), split_a);
  }
  // The same images without folder grouping reach 3 and 3, which shows that the grouping caused
  // the miss.
  auto ungrouped = plan_of(records, {50, 50, 0, 3});
  ASSERT_TRUE(ungrouped.plan);
  EXPECT_EQ(ungrouped.plan->counts, (export_selection::SplitCounts{3, 3, 0}));
  EXPECT_EQ(ungrouped.plan->warnings.size(), 1u);
}

TEST(SplitPlanning, PatternKeys) {
  re2::RE2::Options options;
  // Keeps RE2 from writing pattern errors to the log during the test.
  options.set_log_errors(false);
  const re2::RE2 capture("^(.*)_\\d+$", options);
  const re2::RE2 whole("cam\\d", options);
  const re2::RE2 alternation("(x)|cam", options);
  const re2::RE2 empty("z*", options);
  // The key comes from the file name without folder or extension: cam1_001 matches up to its end,
  // and the first capture group gives cam1.
  EXPECT_EQ(export_selection::pattern_key(capture, "a/cam1_001.jpg"), "cam1");
  EXPECT_EQ(export_selection::pattern_key(capture, "cam2_001.png"), "cam2");
  EXPECT_EQ(export_selection::pattern_key(capture, "other.png"), std::nullopt);
  // A pattern without a capture group uses the whole match as the key.
  EXPECT_EQ(export_selection::pattern_key(whole, "x_cam3_7.jpg"), "cam3");
  // The group exists here but takes no part in the match, so the whole match is used again.
  EXPECT_EQ(export_selection::pattern_key(alternation, "my_cam.jpg"), "cam");
  // z* matches the empty text at the start of abc, and an empty match gives no key.
  EXPECT_EQ(export_selection::pattern_key(empty, "abc.jpg"), std::nullopt);
  EXPECT_EQ(export_selection::pattern_key(capture, "dir/"), std::nullopt);
  EXPECT_EQ(export_selection::pattern_key(whole, ".cam1"), "cam1");  // a leading-dot name stays whole
}

TEST(SplitPlanning, GroupsJoinTransitivelyAndRootImagesStayApart) {
  auto records = images_named({"a/1.jpg", "a/2.jpg", "b/1.jpg", "b/2.jpg", "c/1.jpg", "top1.jpg", "top2.jpg", "a/b/x.jpg"});
  // a/2.jpg and b/1.jpg share a hash, which links their two folders although no other pair of
  // files matches. The images without a hash are not treated as duplicates of one another.
  const std::map<domain::ImageId, std::string> hashes = {{records[1].id, "h"}, {records[2].id, "h"}};
  auto groups = export_selection::build_groups(
      export_testing::pointers(records),
      [&](const domain::ImageId& id) -> const std::string* {
        auto it = hashes.find(id);
        return it == hashes.end() ? nullptr : &it->second;
      },
      SplitPlanRequest{100, 0, 0, 1, true, true}, nullptr);
  // a and b joined by the shared hash; c, the two root images and a/b each alone.
  ASSERT_EQ(groups.size(), 5u);
  // The joined group holds both images of a and both of b. The folder a/b is not part of a,
  // because the immediate parent folder decides.
  EXPECT_EQ(groups[0].members.size(), 4u);
  EXPECT_EQ(groups[0].order_key_text, "a/1.jpg");
  EXPECT_EQ(groups[1].members.size(), 1u);
}

TEST(SplitPlanning, DominantClassTakesTheLargerIdBetweenEquals) {
  auto r = image("x.jpg");
  std::vector<domain::Annotation> list = {export_testing::box(r.id, 3), export_testing::box(r.id, 1), export_testing::box(r.id, 3),
                                          export_testing::box(r.id, 1)};
  // The span is made anew on each call, so the later changes to list are seen and no old span is
  // used after its storage moves.
  auto lookup = [&](const domain::ImageId&) { return std::span<const domain::Annotation>(list); };
  const std::vector<domain::ImageId> members = {r.id};
  // Classes 3 and 1 both occur twice, and the larger id wins, so the answer does not depend on the
  // order of the annotations.
  EXPECT_EQ(export_selection::dominant_class(members, lookup), 3u);
  list = {export_testing::box(r.id, 5)};
  EXPECT_EQ(export_selection::dominant_class(members, lookup), 5u);
  list.clear();
  // An image group without annotations has no dominant class, which is distinct from class 0.
  EXPECT_EQ(export_selection::dominant_class(members, lookup), std::nullopt);
}

TEST(SplitPlanning, SameImagesInAnotherOrderGiveTheSamePlan) {
  auto records = numbered(40);
  std::map<domain::ImageId, std::vector<domain::Annotation>> annotations;
  // Classes 0, 1 and 2 take turns, so the planner has labels to balance and does not go by count
  // alone.
  for (std::size_t i = 0; i < records.size(); ++i) annotations[records[i].id] = {export_testing::box(records[i].id, i % 3)};
  const SplitPlanRequest request{70, 20, 10, 12345};
  auto first = plan_of(records, request, annotations);
  auto shuffled = records;
  // A fixed seed makes the shuffle repeatable, so a failure can be reproduced.
  std::mt19937 rng(7);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  auto second = plan_of(shuffled, request, annotations);
  ASSERT_TRUE(first.plan && second.plan);
  // Assignments are keyed by image id, so equal maps mean that each image kept its split despite
  // its new place in the input.
  EXPECT_EQ(first.plan->assignment, second.plan->assignment);
  EXPECT_EQ(first.plan->counts, (export_selection::SplitCounts{28, 8, 4}));
  for (const auto& [id, split] : first.plan->assignment) EXPECT_NE(split, DatasetSplit::Unassigned);
}

TEST(SplitPlanning, ZeroShareSplitsAndTheWholeTarget) {
  // A split with a share of zero may stay empty without the plan being refused.
  auto all_train = plan_of(numbered(5), {100, 0, 0, 9});
  ASSERT_TRUE(all_train.plan);
  EXPECT_EQ(all_train.plan->counts, (export_selection::SplitCounts{5, 0, 0}));
  // 7 % of 10 images is 0.7 images: 1 lands (10.0 %), and the target prints whole.
  auto small = plan_of(numbered(10), {93, 0, 7, 1});
  ASSERT_TRUE(small.plan);
  // The first warning is the one about missing annotations. Train's 9.3 images round down to 9,
  // and the spare one goes to test. Validation wanted nothing and got nothing, so it has no
  // warning.
  ASSERT_EQ(small.plan->warnings.size(), 3u);
  EXPECT_EQ(small.plan->warnings[1],
            "Train landed at 90.0% against a 93% target \u2014 discrete image counts prevented hitting the target exactly.");
  EXPECT_EQ(small.plan->warnings[2],
            "Test landed at 10.0% against a 7% target \u2014 discrete image counts prevented hitting the target exactly.");
}

TEST(SplitPlanning, DuplicateSafeWithoutHashesWarnsForEveryImage) {
  auto planned = plan_of(numbered(4), {50, 50, 0, 2, false, true});
  ASSERT_TRUE(planned.plan);
  // No hashes were passed, so all 4 images are counted; the plan still succeeds, since a missing
  // hash weakens the protection but is no error.
  EXPECT_EQ(planned.plan->warnings.at(1),
            "4 image(s) have no content hash on record, so duplicate-safe splitting could not be applied to them. Run "
            "Validate first for full duplicate protection.");
  // The kinds come in a fixed order, and a pattern counts once it holds something other than white
  // space.
  EXPECT_EQ(export_selection::grouping_kinds({1, 1, 98, 0, true, true, " x "}),
            (std::vector<std::string_view>{"duplicate image", "sequence folder", "filename pattern"}));
  // A pattern of blanks and tabs is treated as no pattern.
  EXPECT_TRUE(export_selection::grouping_kinds({1, 1, 98, 0, false, false, "  \t"}).empty());
}

}  // namespace
}  // namespace kestrova
