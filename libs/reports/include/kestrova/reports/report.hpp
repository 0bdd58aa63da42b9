#pragma once
// The dataset report, built in one call from in-memory records. For now it holds the counts by
// class, split and review status; the distributions and findings come with the report files.

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/domain/project.hpp"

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

struct ReportData {
  std::uint64_t image_count = 0;
  // Every list of the map, filed under a known image or not.
  std::uint64_t annotation_count = 0;
  std::vector<ClassCount> counts_by_class;               // one per class, ascending id
  std::vector<SplitCount> counts_by_split;               // always four, in split order
  std::vector<StatusCount> counts_by_workflow_status;    // always six, in status order
};

template <class Map>
ReportData compute_report(std::span<const domain::ImageRecord> images, const Map& annotations_by_image,
                          std::span<const domain::ClassDef> classes);

namespace detail {
void count_images(ReportData& out, std::span<const domain::ImageRecord> images);
void start_classes(ReportData& out, std::span<const domain::ClassDef> classes,
                   std::unordered_map<domain::ClassId, std::size_t>& slot);
}  // namespace detail

// The annotations may be filed in any map from image id to a list of annotations.
template <class Map>
ReportData compute_report(std::span<const domain::ImageRecord> images, const Map& annotations_by_image,
                          std::span<const domain::ClassDef> classes) {
  ReportData out;
  detail::count_images(out, images);
  std::unordered_map<domain::ClassId, std::size_t> slot;
  detail::start_classes(out, classes, slot);
  for (const auto& [image, list] : annotations_by_image) {
    out.annotation_count += list.size();
    for (const domain::Annotation& a : list)
      if (auto it = slot.find(a.class_id); it != slot.end()) ++out.counts_by_class[it->second].annotation_count;
  }
  return out;
}

}  // namespace kestrova::reports
