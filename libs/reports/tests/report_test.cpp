/*
 * Checks the figures that compute_report derives from small in-memory inputs and how to_json
 * writes them out. The helpers at the top build image records, annotations and findings with just
 * the fields the tests vary, and report() passes them on. Expected values are exact, including the
 * order of lists and JSON keys, so a change in sorting or key order fails here just as a wrong
 * count does. The tests share no state and can run in any order.
 */
#include "kestrova/reports/report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

#include "kestrova/platform/json.hpp"

namespace kestrova::reports {
namespace {

using domain::Annotation;
using domain::ImageRecord;
using domain::geometry::Geometry;
using validator::Finding;
using validator::Severity;
using Annotations = std::map<domain::ImageId, std::vector<Annotation>>;

// The result of make is dereferenced unchecked, so the path must be one it accepts. Width and
// height are assigned afterwards, which lets a test give a side of 0.
ImageRecord image(std::string path, std::uint32_t w = 640, std::uint32_t h = 480) {
  auto r = *ImageRecord::make(std::move(path), 1, 1);
  r.width = w;
  r.height = h;
  return r;
}

// The image id set here is separate from the map key the annotation is filed under, so callers
// pass the same id to both.
Annotation with(const domain::ImageId& on, domain::ClassId cls, Geometry g) {
  Annotation a;
  a.id = domain::AnnotationId::generate();
  a.image_id = on;
  a.class_id = cls;
  a.geometry = std::move(g);
  return a;
}

Geometry box(double x, double y, double w, double h) {
  domain::geometry::Box b;
  b.x = x;
  b.y = y;
  b.width = w;
  b.height = h;
  return Geometry(b);
}

// The default evidence is a JSON null, which holds no "suppressed" count; such a finding weighs 1.
Finding make_finding(std::string rule, Severity s, platform::json::Value evidence = nullptr) {
  Finding f;
  f.rule_id = std::move(rule);
  f.severity = s;
  f.message = "m";
  f.evidence = validator::Evidence(std::move(evidence));
  return f;
}

// The spans view the caller's vectors without copying. Vectors made from braced lists in a call
// live until that full expression ends, so they outlast compute_report.
ReportData report(const std::vector<ImageRecord>& images, const Annotations& annotations,
                  const std::vector<domain::ClassDef>& classes = {}, std::vector<Finding> findings = {}) {
  return compute_report(std::span<const ImageRecord>(images), annotations, std::span<const domain::ClassDef>(classes),
                        std::move(findings));
}

TEST(Report, NothingStillListsEverySplitAndStatus) {
  const ReportData r = report({}, {});
  EXPECT_EQ(r.image_count, 0u);
  EXPECT_EQ(r.annotation_count, 0u);
  EXPECT_EQ(r.counts_by_split.size(), 4u);
  EXPECT_EQ(r.counts_by_workflow_status.size(), 6u);
  for (const auto* h : {&r.image_width_distribution, &r.box_size_distribution, &r.annotations_per_image_distribution})
    EXPECT_EQ(h->sample_count, 0u);
  const auto j = to_json(r);
  // With no findings the severities form an empty object, not zeros for each severity, while the
  // rules form an empty array.
  EXPECT_EQ(j["findingsBySeverity"], platform::json::Value::object());
  EXPECT_FALSE(j.contains("scannedAt"));
  EXPECT_EQ(platform::json::to_pretty(j["findingsByRule"]), "[]");
}

TEST(Report, ClassesOnePerDefinitionSortedByIdWithTheWholeTally) {
  const auto a = image("a.jpg");
  Annotations anns;
  anns[a.id] = {with(a.id, 1, box(0, 0, 1, 1)), with(a.id, 1, box(0, 0, 1, 1)), with(a.id, 7, box(0, 0, 1, 1))};
  const std::vector<domain::ClassDef> classes = {{3, "three", ""}, {0, "zero", ""}, {1, "one", ""}, {1, "uno", ""}};
  const ReportData r = report({a}, anns, classes);
  // Both definitions of id 1 get the full tally of 2 rather than a share of it, so the class
  // counts add up to 4 although there are 3 annotations. Ids 0 and 3 stay listed with 0.
  EXPECT_EQ(r.counts_by_class, (std::vector<ClassCount>{{0, "zero", 0}, {1, "one", 2}, {1, "uno", 2}, {3, "three", 0}}));
  EXPECT_EQ(r.annotation_count, 3u);  // class 7 has no definition but still counts here
  EXPECT_TRUE(report({a}, anns).counts_by_class.empty());
}

TEST(Report, BoxSamplesComeFromEveryGeometrysExtent) {
  const auto a = image("a.jpg");
  const domain::ImageId stray = domain::ImageId::generate();
  domain::geometry::Keypoints one_point;
  one_point.points = {{5, 5, domain::geometry::KeypointVisibility::Visible}};
  domain::geometry::Polygon no_point;
  no_point.rings = {{}};
  Annotations anns;
  // Only the mask yields a sample here: 640 x 480 gives an area of 307200 and a ratio of 4/3. The
  // box has no height, the single point has no extent, and the polygon's one ring is empty.
  anns[a.id] = {with(a.id, 0, box(0, 0, 10, 0)), with(a.id, 0, Geometry(one_point)), with(a.id, 0, Geometry(no_point)),
                with(a.id, 0, Geometry(domain::geometry::Mask{{"m", 1}, 640, 480}))};
  // This id belongs to no image in the report, yet its box is the second sample: 2 x 4 gives the
  // ratio 0.5 expected as the minimum, and it brings the annotation total to 4 + 1 = 5.
  anns[stray] = {with(stray, 0, box(0, 0, 2, 4))};
  const ReportData r = report({a, image("b.jpg")}, anns);
  EXPECT_EQ(r.annotation_count, 5u);
  EXPECT_EQ(r.box_size_distribution.sample_count, 2u);
  EXPECT_EQ(r.box_size_distribution.max, 307200.0);
  EXPECT_EQ(r.box_aspect_ratio_distribution.max, 1.3333333333333333);
  EXPECT_EQ(r.box_aspect_ratio_distribution.min, 0.5);
  // The stray list counts nowhere per image; the image without a list counts 0.
  EXPECT_EQ(r.annotations_per_image_distribution.sample_count, 2u);
  EXPECT_EQ(r.annotations_per_image_distribution.min, 0.0);
  EXPECT_EQ(r.annotations_per_image_distribution.max, 4.0);
}

TEST(Report, AZeroHeightImageGivesAnInfiniteRatioWrittenAsNull) {
  const ReportData r = report({image("a.jpg", 640, 0), image("b.jpg", 0, 0)}, {});
  // 0 / 0 is a NaN, which the total order puts after infinity or (with its sign set, as x86
  // makes it) before everything.
  EXPECT_EQ(r.image_aspect_ratio_distribution.sample_count, 2u);
  // The two samples are 640 / 0, infinity, and 0 / 0, NaN. Which end the NaN lands on depends on
  // its sign, so either is accepted.
  EXPECT_TRUE(std::isnan(r.image_aspect_ratio_distribution.min) || std::isnan(r.image_aspect_ratio_distribution.max));
  EXPECT_EQ(report({image("a.jpg", 640, 0)}, {}).image_aspect_ratio_distribution.min,
            std::numeric_limits<double>::infinity());
  // JSON has no notation for infinity or NaN, so both ends must read back as null whichever holds
  // which.
  const auto text = *to_json_text(r);
  const auto back = *platform::json::parse(text);
  EXPECT_TRUE(back["imageAspectRatioDistribution"]["min"].is_null());
  EXPECT_TRUE(back["imageAspectRatioDistribution"]["max"].is_null());
}

TEST(Report, FindingsAreWeightedBySuppressedCounts) {
  using Value = platform::json::Value;
  // Only a non-negative whole number replaces the weight of 1: 4800 and 0 are taken as they are,
  // while 2.5, -3, the string "9" and absent evidence each count as 1. The warnings therefore add
  // up to 4.
  std::vector<Finding> findings = {
      make_finding("r.big", Severity::Error, Value{{"suppressed", 4800u}}),
      make_finding("r.zero", Severity::Info, Value{{"suppressed", 0u}}),
      make_finding("r.frac", Severity::Warning, Value{{"suppressed", 2.5}}),
      make_finding("r.neg", Severity::Warning, Value{{"suppressed", -3}}),
      make_finding("r.text", Severity::Warning, Value{{"suppressed", "9"}}),
      make_finding("r.a", Severity::Warning),
  };
  const ReportData r = report({}, {}, {}, findings);
  EXPECT_EQ(r.findings_by_severity, (std::map<Severity, std::uint64_t>{
                                        {Severity::Info, 0}, {Severity::Warning, 4}, {Severity::Error, 4800}}));
  // Highest count first, then by rule id: r.a comes last in the input but leads the four rules
  // tied at 1. A weight of 0 keeps its rule in the list.
  EXPECT_EQ(r.findings_by_rule, (std::vector<RuleCount>{{"r.big", 4800},
                                                         {"r.a", 1},
                                                         {"r.frac", 1},
                                                         {"r.neg", 1},
                                                         {"r.text", 1},
                                                         {"r.zero", 0}}));
  EXPECT_EQ(r.findings, findings);
  const auto j = to_json(r);
  // Severities follow the enum's order, not the alphabet, which would put error first.
  EXPECT_EQ(j["findingsBySeverity"].dump(), R"({"info":0,"warning":4,"error":4800})");
}

TEST(Report, ALaterRecordOfTheSameIdGivesThePath) {
  auto a = image("first.jpg");
  // The copy keeps the id, so two records compete for one entry in image_paths, while image_count
  // counts records and not distinct ids.
  auto b = a;
  b.relative_path = "second.jpg";
  const ReportData r = report({a, b}, {});
  EXPECT_EQ(r.image_count, 2u);
  EXPECT_EQ(r.image_paths.at(a.id), "second.jpg");
}

TEST(Report, JsonKeysInTheirOrder) {
  ReportData r = report({image("a.jpg")}, {});
  // The scan time is set by hand after the report is computed; without it the scannedAt key is
  // left out. The 250000000 ns beyond the whole second appear as .250.
  r.scanned_at = format_scan_time(platform::time::Timestamp{std::chrono::nanoseconds(1740907800250000000LL)});
  EXPECT_EQ(*r.scanned_at, "2025-03-02T09:30:00.250+00:00");
  const auto j = to_json(r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"imageCount", "annotationCount", "countsByClass", "countsBySplit",
                                            "countsByWorkflowStatus", "imageWidthDistribution",
                                            "imageHeightDistribution", "imageAspectRatioDistribution",
                                            "boxSizeDistribution", "boxAspectRatioDistribution",
                                            "annotationsPerImageDistribution", "findingsBySeverity", "findingsByRule",
                                            "findings", "scannedAt"}));
  // The image helper sets no split, so the image falls under "unassigned", the last of the four
  // entries.
  EXPECT_EQ(j["countsBySplit"][3].dump(), R"({"split":"unassigned","imageCount":1})");
  // A single sample gives a bucket whose start and end are both 640, and the sample is still
  // counted in it.
  EXPECT_EQ(j["imageWidthDistribution"]["buckets"][0].dump(), R"({"rangeStart":640.0,"rangeEnd":640.0,"count":1})");
}

}  // namespace
}  // namespace kestrova::reports
