#pragma once
// The rows of a pose dataset's source label files, read back so that their object boxes can
// follow the annotations into an export.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/formats/yolo/line_rules.hpp"
#include "kestrova/formats/yolo/pose_box.hpp"
#include "kestrova/formats/yolo/pose_export.hpp"

namespace kestrova::formats::yolo::pose_source {

// One usable row of a source pose label file.
struct SourcePoseRow {
  std::vector<domain::geometry::Keypoint> keypoints;  // fractions of the image; (0, 0) when not labelled
  pose_box::NormalizedBox box{};                      // the valid or snapped box
  domain::ClassId class_id = 0;
  friend bool operator==(const SourcePoseRow&, const SourcePoseRow&) = default;
};

// Relative path of an image → its rows in file order; only images with rows have an entry.
using SourcePoseRows = std::unordered_map<std::string, std::vector<SourcePoseRow>>;

// Never fails: an unreadable file, a refused line or an invalid box costs that row or image.
SourcePoseRows load_source_pose_rows_for_images(std::span<const domain::ImageRecord* const> images,
                                                const std::filesystem::path& labels_dir, std::uint32_t keypoint_count,
                                                const line_rules::ClassSet& class_ids);

// The source rows of one image matched to its keypoint annotations without a stored box: the
// first untaken row of the same class whose points agree to a millionth of a pixel.
pose_export::MatchedBoxes recover_boxes(std::uint32_t width, std::uint32_t height,
                                        std::span<const domain::Annotation> annotations,
                                        std::span<const SourcePoseRow> rows);

// (width px, height px) of every source box, images in the order given, rows in file order.
std::vector<std::pair<double, double>> source_box_sizes_px(const SourcePoseRows& rows,
                                                           std::span<const domain::ImageRecord> images);

}  // namespace kestrova::formats::yolo::pose_source
