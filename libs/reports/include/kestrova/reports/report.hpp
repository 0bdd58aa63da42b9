#pragma once
// The dataset report, built in one call from in-memory records: counts by class, split and
// review status, six distributions, and a scan's findings counted by severity and by rule.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/domain/project.hpp"
#include "kestrova/platform/time.hpp"
#include "kestrova/reports/histogram.hpp"
#include "kestrova/validator/finding.hpp"

namespace kestrova::reports {

struct ClassCount {
  domain::ClassId class_id = 0;
  std::string class_name;
  std::uint64_t annotation_count = 0;
  friend bool operator==(const ClassCount&, const ClassCount&) = default;
};

struct SplitCount {
  domain::image::DatasetSplit split{};
  std::uint64_t image_count = 0;
  friend bool operator==(const SplitCount&, const SplitCount&) = default;
};

struct StatusCount {
  domain::WorkflowStatus status{};
  std::uint64_t image_count = 0;
  friend bool operator==(const StatusCount&, const StatusCount&) = default;
};

struct RuleCount {
  std::string rule_id;
  std::uint64_t count = 0;
  friend bool operator==(const RuleCount&, const RuleCount&) = default;
};

struct ReportData {
  std::uint64_t image_count = 0;
  // Every list of the map, filed under a known image or not.
  std::uint64_t annotation_count = 0;
  // One per class definition, ascending id; definitions of one id each carry its whole tally.
  std::vector<ClassCount> counts_by_class;
  std::vector<SplitCount> counts_by_split;             // always four, in split order
  std::vector<StatusCount> counts_by_workflow_status;  // always six, in status order
  histogram::Histogram image_width_distribution;
  histogram::Histogram image_height_distribution;
  histogram::Histogram image_aspect_ratio_distribution;
  histogram::Histogram box_size_distribution;
  histogram::Histogram box_aspect_ratio_distribution;
  histogram::Histogram annotations_per_image_distribution;
  // Weighted: a summary finding counts the findings it stands for.
  std::map<validator::Severity, std::uint64_t> findings_by_severity;
  std::vector<RuleCount> findings_by_rule;  // count descending, then rule id
  std::vector<validator::Finding> findings;
  std::optional<std::string> scanned_at;  // none as built here
  // Not in the JSON form: the path of each image id (the later of two records with one id).
  std::unordered_map<domain::ImageId, std::string> image_paths;
};

namespace detail {

struct Samples {
  std::vector<double> box_sizes;
  std::vector<double> box_aspects;
};

void count_images(ReportData& out, std::span<const domain::ImageRecord> images);
void add_class_counts(ReportData& out, std::span<const domain::ClassDef> classes,
                      const std::unordered_map<domain::ClassId, std::uint64_t>& tally);
void add_box_samples(Samples& samples, const domain::geometry::Geometry& geometry);
// The distributions, findings tallies and paths; takes the findings over.
void finish(ReportData& out, std::span<const domain::ImageRecord> images, Samples& samples,
            std::vector<double> per_image, std::vector<validator::Finding> findings);

}  // namespace detail

// The annotations may be filed in any map from image id to a list of annotations. Pure; cannot
// fail.
template <class Map>
ReportData compute_report(std::span<const domain::ImageRecord> images, const Map& annotations_by_image,
                          std::span<const domain::ClassDef> classes, std::vector<validator::Finding> findings) {
  ReportData out;
  std::unordered_map<domain::ClassId, std::uint64_t> tally;
  detail::Samples samples;
  for (const auto& [image, list] : annotations_by_image) {
    out.annotation_count += list.size();
    for (const domain::Annotation& a : list) {
      ++tally[a.class_id];
      detail::add_box_samples(samples, a.geometry);
    }
  }
  detail::add_class_counts(out, classes, tally);
  detail::count_images(out, images);
  std::vector<double> per_image;
  per_image.reserve(images.size());
  for (const domain::ImageRecord& r : images) {
    const auto it = annotations_by_image.find(r.id);
    per_image.push_back(it == annotations_by_image.end() ? 0.0 : static_cast<double>(it->second.size()));
  }
  detail::finish(out, images, samples, std::move(per_image), std::move(findings));
  return out;
}

// The JSON form, pretty-printed; non-finite numbers as null, "scannedAt" only when set.
platform::json::Value to_json(const ReportData& report);
std::expected<std::string, std::string> to_json_text(const ReportData& report);

// RFC 3339 in UTC with the offset written "+00:00", the fraction as short as holds it exactly.
std::string format_scan_time(platform::time::Timestamp t);

}  // namespace kestrova::reports
