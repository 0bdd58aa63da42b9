#pragma once
// COCO detection export, and what both COCO exporters share: the error, the image and
// category entries, the crowd rule and the writing rules of "annotations.json", whose bytes the
// export engine hashes.
//
// The namespace is `export_` because `export` is a C++ keyword.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/domain/project.hpp"
#include "kestrova/formats/export_ctx.hpp"
#include "kestrova/formats/export_outcome.hpp"

namespace kestrova::formats::coco::export_ {

using AnnotationsByImage = std::map<domain::ImageId, std::vector<domain::Annotation>>;
using ExportPaths = std::map<domain::ImageId, std::string>;

inline constexpr std::string_view kAnnotationsFile = "annotations.json";
inline constexpr std::string_view kImagesFolder = "images";

class CocoExportError {
 public:
  enum class Kind : std::uint8_t { CreateDir, CopyImage, Write, Serialize };

  static CocoExportError create_dir(const std::filesystem::path& dir, int error);
  static CocoExportError copy_image(std::string relative_path, int error) {
    return {Kind::CopyImage, std::move(relative_path), error};
  }
  static CocoExportError write(const std::filesystem::path& file, int error);
  static CocoExportError serialize(std::string message) { return {Kind::Serialize, std::move(message), 0}; }

  Kind kind() const noexcept { return kind_; }
  // The path, relative path or the writer's message.
  const std::string& subject() const noexcept { return subject_; }
  // The operating system's error number; 0 for Serialize.
  int os_error() const noexcept { return os_error_; }
  // "failed to create directory {}: {}", "failed to copy image {}: {}", "failed to write {}: {}",
  // "failed to serialize COCO JSON: {}".
  std::string to_string() const;

  friend bool operator==(const CocoExportError&, const CocoExportError&) = default;

 private:
  CocoExportError(Kind kind, std::string subject, int os_error)
      : kind_(kind), subject_(std::move(subject)), os_error_(os_error) {}
  Kind kind_;
  std::string subject_;
  int os_error_;
};

struct CocoImageOut {
  std::uint32_t id = 0;
  std::string file_name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct CocoDetectionAnnotationOut {
  std::uint32_t id = 0;
  std::uint32_t image_id = 0;
  std::uint32_t category_id = 0;
  std::array<double, 4> bbox{};
  double area = 0.0;
  std::uint8_t iscrowd = 0;
};

struct CocoCategoryOut {
  std::uint32_t id = 0;
  std::string name;
};

struct CocoDetectionFileOut {
  std::vector<CocoImageOut> images;
  std::vector<CocoDetectionAnnotationOut> annotations;
  std::vector<CocoCategoryOut> categories;
};

// 1 when "coco.iscrowd" holds a non-zero unsigned integer, else 0.
std::uint8_t iscrowd_of(const domain::Annotation& annotation);

// The writing rules of "annotations.json": two-space pretty layout without a final line feed,
// "[]" for an empty array, plain integers, floats in their shortest digits (fixed for decimal
// exponents -5 to 15 with ".0" on whole values, else 1e+16 / 2.5e-7), null when not finite,
// strings with only `"`, `\` and control characters escaped.
class CocoJsonWriter {
 public:
  explicit CocoJsonWriter(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void integer(std::uint64_t v);
  void number(double v);
  void string(std::string_view v);

  // The three lists of a COCO file, `annotation` writing one annotation entry.
  template <class Annotation, class WriteAnnotation>
  void document(std::span<const CocoImageOut> images, std::span<const Annotation> annotations,
                std::span<const CocoCategoryOut> categories, WriteAnnotation&& annotation) {
    begin_object();
    key("images");
    begin_array();
    for (const auto& image : images) write(image);
    end_array();
    key("annotations");
    begin_array();
    for (const auto& a : annotations) annotation(*this, a);
    end_array();
    key("categories");
    begin_array();
    for (const auto& category : categories) write(category);
    end_array();
    end_object();
  }

  void write(const CocoImageOut& image);
  void write(const CocoCategoryOut& category);
  void write(const CocoDetectionAnnotationOut& annotation);

 private:
  void before_value();
  void newline();

  std::string& out_;
  // Per open container: has it had an element yet.
  std::vector<bool> filled_;
  bool after_key_ = false;
};

// A float as the writing rules print it.
void append_number(std::string& out, double value);

std::string to_json(const CocoDetectionFileOut& document);

// Copies the images under `out_dir`/images, then writes `out_dir`/annotations.json with the boxes.
// `out_paths` gives an image's path inside "images"; without an entry its relative path is kept.
std::expected<ExportOutcome, CocoExportError> export_coco_detection(std::span<const domain::ImageRecord> images,
                                                                    const AnnotationsByImage& annotations_by_image,
                                                                    std::span<const domain::ClassDef> classes,
                                                                    const std::filesystem::path& images_root,
                                                                    const std::filesystem::path& out_dir,
                                                                    const ExportPaths& out_paths, const ExportCtx& ctx);

}  // namespace kestrova::formats::coco::export_
