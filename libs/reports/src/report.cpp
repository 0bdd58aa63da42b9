/*
 * Holds the steps that fill a ReportData and the writers that turn it into JSON. The detail
 * functions each fill their own part: image counts, class counts, box samples, and last finish,
 * which needs the completed samples and takes over the findings. They add to or index into the
 * report's lists, so each is meant to run once on a fresh report. to_json then reads the finished
 * report without changing it, and to_json_text wraps it so that exceptions come back as an error
 * value.
 */
#include "kestrova/reports/report.hpp"

#include <algorithm>
#include <exception>


namespace kestrova::reports {
namespace {

using domain::WorkflowStatus;
using domain::image::DatasetSplit;
using platform::json::Value;

// Used for all six distributions. An empty histogram still yields every key, with zeros and an
// empty bucket array.
Value histogram_json(const histogram::Histogram& h) {
  Value j = Value::object();
  // Doubles go through the writer, which writes a non-finite one as null.
  j["min"] = h.min;
  j["max"] = h.max;
  j["mean"] = h.mean;
  j["median"] = h.median;
  j["sampleCount"] = h.sample_count;
  Value buckets = Value::array();
  for (const auto& b : h.buckets) {
    Value e = Value::object();
    e["rangeStart"] = b.range_start;
    e["rangeEnd"] = b.range_end;
    e["count"] = b.count;
    buckets.push_back(std::move(e));
  }
  j["buckets"] = std::move(buckets);
  return j;
}

}  // namespace

namespace detail {

// Counts images by split and by workflow status. Assigning the full lists first gives every listed
// value a row, even at 0, and fixes the order of the rows.
void count_images(ReportData& out, std::span<const domain::ImageRecord> images) {
  out.image_count = images.size();
  out.counts_by_split = {{DatasetSplit::Train, 0}, {DatasetSplit::Validation, 0}, {DatasetSplit::Test, 0},
                         {DatasetSplit::Unassigned, 0}};
  out.counts_by_workflow_status = {{WorkflowStatus::Unreviewed, 0}, {WorkflowStatus::InReview, 0},
                                   {WorkflowStatus::Approved, 0},   {WorkflowStatus::NeedsChanges, 0},
                                   {WorkflowStatus::Skipped, 0},    {WorkflowStatus::Conflict, 0}};
  for (const domain::ImageRecord& r : images) {
    // The enum value is used directly as the index, so the rows above must stand in the order of
    // the enumerators, numbered from 0. A new enumerator needs a row there, otherwise this writes
    // past the end.
    ++out.counts_by_split[static_cast<std::size_t>(r.split)].image_count;
    ++out.counts_by_workflow_status[static_cast<std::size_t>(r.workflow_status)].image_count;
  }
}

// Gives every class in the list a row, including those without annotations. Ids that occur in the
// tally but not in the list are dropped, so the rows can add up to less than the annotation total.
void add_class_counts(ReportData& out, std::span<const domain::ClassDef> classes,
                      const std::unordered_map<domain::ClassId, std::uint64_t>& tally) {
  out.counts_by_class.reserve(classes.size());
  for (const domain::ClassDef& c : classes) {
    const auto it = tally.find(c.id);
    out.counts_by_class.push_back(ClassCount{c.id, c.name, it == tally.end() ? 0 : it->second});
  }
  // Orders by id whatever the order of the class list; rows with equal ids keep their order from
  // that list.
  std::stable_sort(out.counts_by_class.begin(), out.counts_by_class.end(),
                   [](const ClassCount& a, const ClassCount& b) { return a.class_id < b.class_id; });
}

// Adds one area and one aspect ratio for a geometry: a box 30 wide and 20 high gives 600 and 1.5.
// Both are added or neither is, so the two lists stay the same length. Geometries without a box,
// or with one of no width or height, leave no sample, which also rules out a division by zero.
void add_box_samples(Samples& samples, const domain::geometry::Geometry& geometry) {
  const auto box = geometry.bounding_box();
  if (!box) return;
  const double width = box->max_x - box->min_x;
  const double height = box->max_y - box->min_y;
  // NaN fails both comparisons.
  if (!(width > 0) || !(height > 0)) return;
  samples.box_sizes.push_back(width * height);
  samples.box_aspects.push_back(width / height);
}

// Completes the report from the gathered samples. It works through the findings while it still
// owns them here and moves them into the report as its last step; moving them earlier would leave
// the loop over them with nothing to count.
void finish(ReportData& out, std::span<const domain::ImageRecord> images, Samples& samples,
            std::vector<double> per_image, std::vector<validator::Finding> findings) {
  std::vector<double> widths, heights, aspects;
  widths.reserve(images.size());
  heights.reserve(images.size());
  aspects.reserve(images.size());
  for (const domain::ImageRecord& r : images) {
    const double w = static_cast<double>(r.width);
    const double h = static_cast<double>(r.height);
    widths.push_back(w);
    heights.push_back(h);
    aspects.push_back(w / h);  // infinite or NaN for a zero height: kept
  }
  std::map<std::string, std::uint64_t, std::less<>> by_rule;
  for (const validator::Finding& f : findings) {
    // The totals are sums of weights, not of rows, so they need not equal findings.size(). Both
    // the severity and the rule totals use the same weight and therefore agree with each other.
    const std::uint64_t w = validator::weight(f);
    out.findings_by_severity[f.severity] += w;
    auto it = by_rule.find(f.rule_id);
    if (it == by_rule.end()) it = by_rule.emplace(f.rule_id, 0).first;
    it->second += w;
  }
  out.findings_by_rule.reserve(by_rule.size());
  // Goes through the map in rule id order, which the sort below depends on for its ties. With
  // g.err at 2 and g.warn and q.info at 1, the result is g.err, g.warn, q.info.
  for (auto& [rule, count] : by_rule) out.findings_by_rule.push_back({rule, count});
  // The map gives rule id order; a stable sort by count keeps it among equal counts.
  std::stable_sort(out.findings_by_rule.begin(), out.findings_by_rule.end(),
                   [](const RuleCount& a, const RuleCount& b) { return a.count > b.count; });
  out.image_width_distribution = histogram::Histogram::compute(widths);
  out.image_height_distribution = histogram::Histogram::compute(heights);
  out.image_aspect_ratio_distribution = histogram::Histogram::compute(aspects);
  out.box_size_distribution = histogram::Histogram::compute(samples.box_sizes);
  out.box_aspect_ratio_distribution = histogram::Histogram::compute(samples.box_aspects);
  out.annotations_per_image_distribution = histogram::Histogram::compute(per_image);
  // If two records share an id, the later path wins.
  for (const domain::ImageRecord& r : images) out.image_paths.insert_or_assign(r.id, r.relative_path);
  out.findings = std::move(findings);
}

}  // namespace detail

// Builds the JSON form of the report. The distributions and lists are written even when empty;
// only scannedAt can be missing.
Value to_json(const ReportData& r) {
  Value j = Value::object();
  j["imageCount"] = r.image_count;
  j["annotationCount"] = r.annotation_count;
  // Each list as objects of its keys, in order.
  auto rows = [](const auto& list, auto row) {
    Value out = Value::array();
    for (const auto& e : list) out.push_back(row(e));
    return out;
  };
  j["countsByClass"] = rows(r.counts_by_class, [](const ClassCount& c) {
    return Value{{"classId", c.class_id}, {"className", c.class_name}, {"annotationCount", c.annotation_count}};
  });
  j["countsBySplit"] = rows(r.counts_by_split, [](const SplitCount& c) {
    return Value{{"split", std::string(domain::image::to_text(c.split))}, {"imageCount", c.image_count}};
  });
  j["countsByWorkflowStatus"] = rows(r.counts_by_workflow_status, [](const StatusCount& c) {
    return Value{{"status", std::string(domain::image::to_text(c.status))}, {"imageCount", c.image_count}};
  });
  j["imageWidthDistribution"] = histogram_json(r.image_width_distribution);
  j["imageHeightDistribution"] = histogram_json(r.image_height_distribution);
  j["imageAspectRatioDistribution"] = histogram_json(r.image_aspect_ratio_distribution);
  j["boxSizeDistribution"] = histogram_json(r.box_size_distribution);
  j["boxAspectRatioDistribution"] = histogram_json(r.box_aspect_ratio_distribution);
  j["annotationsPerImageDistribution"] = histogram_json(r.annotations_per_image_distribution);
  // Holds only the severities that occurred in the findings, so a reader must take a missing key
  // as 0.
  Value severities = Value::object();
  for (const auto& [severity, count] : r.findings_by_severity) severities[std::string(validator::to_text(severity))] = count;
  j["findingsBySeverity"] = std::move(severities);
  j["findingsByRule"] =
      rows(r.findings_by_rule, [](const RuleCount& c) { return Value{{"ruleId", c.rule_id}, {"count", c.count}}; });
  // Findings keep their stored order here, as in the CSV; only the HTML page sorts them.
  j["findings"] = platform::json::to_value(r.findings);
  if (r.scanned_at && !r.scanned_at->empty()) j["scannedAt"] = *r.scanned_at;
  return j;
}

// Covers both building the value and writing it out: anything thrown that derives from
// std::exception becomes the error string, while other exceptions pass through.
std::expected<std::string, std::string> to_json_text(const ReportData& report) {
  try {
    return platform::json::to_pretty(to_json(report));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Writes UTC as a numeric offset: 2025-03-02T09:30:00.250Z becomes 2025-03-02T09:30:00.250+00:00.
// Text that does not end in Z is returned as it is.
std::string format_scan_time(platform::time::Timestamp t) {
  std::string text = platform::time::format_rfc3339(t);
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

}  // namespace kestrova::reports
