#pragma once
// YOLO export: what every YOLO exporter shares (result, error, number form, the
// description file, the per-image flow) and the detection exporter.
//
// The namespace is `export_` because `export` is a C++ keyword.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/domain/project.hpp"
#include "kestrova/formats/export_ctx.hpp"
#include "kestrova/formats/export_outcome.hpp"

namespace kestrova::formats::yolo::export_ {

// The result of every YOLO exporter: `images_written` counts the images whose
// copy and label file were written, `annotations_written` the label lines.
using ExportSummary = formats::ExportOutcome;

using AnnotationsByImage = std::map<domain::ImageId, std::vector<domain::Annotation>>;
using ExportPaths = std::map<domain::ImageId, std::string>;

inline constexpr std::string_view kDataYamlName = "data.yaml";
inline constexpr std::string_view kImagesFolder = "images";
inline constexpr std::string_view kLabelsFolder = "labels";

inline constexpr std::string_view kInvalidPoseText = "invalid YOLO pose export: {}";
inline constexpr std::string_view kCreateDirText = "failed to create directory {}: {}";
inline constexpr std::string_view kCopyImageText = "failed to copy image {}: {}";
inline constexpr std::string_view kWriteText = "failed to write {}: {}";

class YoloExportError {
 public:
  enum class Kind : std::uint8_t { InvalidPose, CreateDir, CopyImage, Write };

  static YoloExportError invalid_pose(std::string detail) { return {Kind::InvalidPose, std::move(detail), 0}; }
  static YoloExportError create_dir(const std::filesystem::path& dir, int error);
  static YoloExportError copy_image(std::string relative_path, int error) {
    return {Kind::CopyImage, std::move(relative_path), error};
  }
  static YoloExportError write(const std::filesystem::path& file, int error);

  Kind kind() const noexcept { return kind_; }
  // The path text, relative path or detail.
  const std::string& subject() const noexcept { return subject_; }
  // The operating system's error number; 0 for InvalidPose.
  int os_error() const noexcept { return os_error_; }
  // "invalid YOLO pose export: {}", "failed to create directory {}: {}",
  // "failed to copy image
  // {}: {}", "failed to write {}: {}".
  std::string to_string() const;

  friend bool operator==(const YoloExportError&, const YoloExportError&) = default;

 private:
  YoloExportError(Kind kind, std::string subject, int os_error)
      : kind_(kind), subject_(std::move(subject)), os_error_(os_error) {}
  Kind kind_;
  std::string subject_;
  int os_error_;
};

// "{:.6}": fixed, six decimals, correctly rounded (ties to even on the exact
// value), locale-free.
void append_six_decimals(std::string& out, double value);

// A class name as written after "  {id}: ": bare when YAML reads it back
// unchanged, else quoted.
std::string yaml_name(std::string_view name);

// The train, val (and test) lines of the description file from the images'
// splits.
std::string yaml_split_fields(std::span<const domain::ImageRecord> images);

// "{class} x/W y/H …" and a line feed.
void append_point_line(std::string& out, domain::ClassId class_id, std::span<const domain::geometry::Point> points,
                       double width, double height);

// The whole description file; with a keypoint count, the pose form.
std::string data_yaml_text(std::span<const domain::ImageRecord> images, std::span<const domain::ClassDef> classes,
                           std::optional<std::uint32_t> keypoint_count = std::nullopt);

// "train/a.b.jpg" → "train/a.b.txt", "scan" → "scan.txt", ".hidden" →
// ".hidden.txt".
std::string label_relative_path(std::string_view export_path);

// The shared flow of the detection, segmentation and oriented-box exporters.
// `lines` appends the label lines of one annotation (each ending in a line
// feed) and returns how many it wrote; it adds its warnings to the summary's
// diagnostics itself.
using LineWriter = std::function<std::uint64_t(const domain::ImageRecord& image, const domain::Annotation& annotation,
                                               std::string& label, std::vector<ImportDiagnostic>& warnings)>;
std::expected<ExportSummary, YoloExportError> run_export(std::span<const domain::ImageRecord> images,
                                                         const AnnotationsByImage& annotations,
                                                         std::span<const domain::ClassDef> classes,
                                                         const std::filesystem::path& source_dir,
                                                         const std::filesystem::path& out_dir,
                                                         const ExportPaths& export_paths, const ExportCtx& ctx,
                                                         const LineWriter& lines);

std::expected<ExportSummary, YoloExportError> export_yolo_detection(
    std::span<const domain::ImageRecord> images, const AnnotationsByImage& annotations,
    std::span<const domain::ClassDef> classes, const std::filesystem::path& source_dir,
    const std::filesystem::path& out_dir, const ExportPaths& export_paths, const ExportCtx& ctx);

}  // namespace kestrova::formats::yolo::export_
