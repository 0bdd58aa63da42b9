/*
 * Recovers pose boxes from the original label files for annotations that carry no usable
 * remembered box. load_source_pose_rows_for_images parses the label files again into rows keyed by
 * relative image path. recover_boxes then pairs one image's annotations with its rows by class and
 * keypoints, and source_box_sizes_px turns the same rows into pixel sizes.
 */
#include "kestrova/formats/yolo/pose_source.hpp"

#include <cmath>

#include "kestrova/domain/layout.hpp"
#include "kestrova/formats/yolo/file_bytes.hpp"
#include "kestrova/formats/yolo/pose.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::formats::yolo::pose_source {
namespace {

using domain::geometry::KeypointVisibility;
constexpr double kMatchTolerancePx = 0.000001;

// Source keypoints are normalised and the annotation's are in pixels, so they are scaled first: x
// 0.5 in an image 640 wide must lie within 0.000001 of 320. Order, count and visibility must agree
// as well; unlabelled points are compared by visibility alone.
bool row_matches(const SourcePoseRow& row, const domain::geometry::Keypoints& points, domain::ClassId class_id,
                 double w, double h) {
  if (row.class_id != class_id || row.keypoints.size() != points.points.size()) return false;
  for (std::size_t i = 0; i < row.keypoints.size(); ++i) {
    const auto& r = row.keypoints[i];
    const auto& p = points.points[i];
    if (r.visibility != p.visibility) return false;
    if (p.visibility == KeypointVisibility::NotLabeled) continue;
    // A NaN fails both comparisons.
    if (!(std::fabs(r.x * w - p.x) <= kMatchTolerancePx) || !(std::fabs(r.y * h - p.y) <= kMatchTolerancePx))
      return false;
  }
  return true;
}

}  // namespace

// The pointers are dereferenced untested, so none may be null. An image with an unreadable label
// file or no usable row gets no entry, and no error is raised.
SourcePoseRows load_source_pose_rows_for_images(std::span<const domain::ImageRecord* const> images,
                                                const std::filesystem::path& labels_dir, std::uint32_t keypoint_count,
                                                const line_rules::ClassSet& class_ids) {
  SourcePoseRows out;
  for (const domain::ImageRecord* image : images) {
    const auto label = domain::layout::label_path_for(labels_dir, image->relative_path);
    // As the import read it: a line too long to be a label line is left out.
    auto read = file_bytes::read_label_file(label, line_rules::kMaxLineBytes);
    if (!read || !read->utf8) continue;
    std::vector<SourcePoseRow> rows;
    line_rules::for_each_label_line(read->text, [&](std::uint64_t, std::string_view line) {
      auto parsed = pose::parse_pose_line(line, class_ids, keypoint_count, image->width, image->height);
      // Rows with a clipped box are kept and carry the clipped values; only those without a usable
      // box are dropped.
      if (!parsed || parsed->box.kind == pose_box::PoseBoxLoad::Kind::Invalid) return;
      rows.push_back(SourcePoseRow{std::move(parsed->keypoints), parsed->box.box, parsed->class_id});
    });
    if (!rows.empty()) out.insert_or_assign(image->relative_path, std::move(rows));
  }
  return out;
}

pose_export::MatchedBoxes recover_boxes(std::uint32_t width, std::uint32_t height,
                                        std::span<const domain::Annotation> annotations,
                                        std::span<const SourcePoseRow> rows) {
  pose_export::MatchedBoxes out;
  // A row serves one annotation at most, so two identical annotations take two identical rows in
  // turn instead of sharing the first.
  std::vector<bool> taken(rows.size(), false);
  const double w = width, h = height;
  for (const domain::Annotation& a : annotations) {
    // The remembered box still fits this annotation's geometry, so nothing needs recovering.
    if (pose_box::imported_box(a)) continue;
    const auto* points = a.geometry.get_if<domain::geometry::Keypoints>();
    if (!points) continue;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (taken[i] || !row_matches(rows[i], *points, a.class_id, w, h)) continue;
      taken[i] = true;
      out.insert_or_assign(a.id, rows[i].box);
      break;
    }
  }
  return out;
}

// Gives width and height pairs in pixels, the form pose_box::suggest_settings takes: a width of
// 0.25 in an image 640 wide gives 160. Images without rows add nothing.
std::vector<std::pair<double, double>> source_box_sizes_px(const SourcePoseRows& rows,
                                                           std::span<const domain::ImageRecord> images) {
  std::vector<std::pair<double, double>> out;
  for (const domain::ImageRecord& image : images) {
    auto it = rows.find(image.relative_path);
    if (it == rows.end()) continue;
    for (const SourcePoseRow& row : it->second)
      out.emplace_back(row.box[2] * static_cast<double>(image.width), row.box[3] * static_cast<double>(image.height));
  }
  return out;
}

}  // namespace kestrova::formats::yolo::pose_source
