#pragma once
// The per-file frame both COCO importers run: read, parse leniently, keep the well-formed
// elements, categories to classes, image sizes and records, annotations, progress.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/formats/coco/detection.hpp"
#include "kestrova/formats/coco/lenient.hpp"
#include "kestrova/platform/work.hpp"
#include "kestrova/formats/import_result.hpp"

namespace kestrova::formats::coco::frame {

// COCO id to record, for one file.
struct FileMaps {
  std::unordered_map<std::int64_t, domain::ImageId> images;
  std::unordered_map<std::int64_t, domain::ClassId> categories;
};

// Class names to ids and the ids in use, over every file of one call.
struct ClassNames {
  std::unordered_map<std::string, domain::ClassId> by_name;
  std::unordered_set<domain::ClassId> used;
};

// The whole file as UTF-8 text, or the operating system's error text.
std::expected<std::string, std::string> read_text(const std::filesystem::path& path);

// The refusal of a file with a category name the project file could not hold, if any.
std::expected<void, std::string> check_category_names(std::span<const polygon::CocoCategoryRaw> categories);

void add_categories(std::span<const polygon::CocoCategoryRaw> categories, ClassNames& names,
                    std::vector<domain::ClassDef>& classes, FileMaps& maps);

void add_images(std::vector<polygon::CocoImageRaw>&& images, const std::filesystem::path& dataset_root,
                const std::filesystem::path& images_folder, const std::filesystem::path& annotations_file, detection::detail::DimensionReader read_dimensions,
                ImportResult& result, FileMaps& maps);

inline void error(ImportResult& result, std::string message, const std::string& file) {
  result.diagnostics.push_back(ImportDiagnostic{ImportSeverity::Error, std::move(message), file, std::nullopt});
}

struct NoFileEnd {
  void operator()(ImportResult&, const std::string&) const {}
};

// The frame, with the kind's reader and its annotation geometry: `geometry_of(raw)` gives the
// geometry or the message of the annotation's diagnostic; `end_file(result, label)` follows the
// last annotation of each file that was read.
template <class FileRaw, class Parse, class GeometryOf, class EndFile = NoFileEnd>
ImportResult run(const std::filesystem::path& dataset_root, const std::filesystem::path& images_folder,
                 std::span<const std::filesystem::path> files,
                 const platform::work::Controls& controls, const domain::UserId& user,
                 detection::detail::DimensionReader read_dimensions, domain::SourceFormat source_format, Parse parse,
                 GeometryOf geometry_of, EndFile end_file = {}) {
  ImportResult result;
  ClassNames names;
  bool keypoints_told = false;
  for (const auto& file : files) {
    const std::string label = detection::file_label(file);
    auto text = read_text(file);
    if (!text) {
      error(result, fmt::format(fmt::runtime(detection::kReadFailed), text.error()), label);
      continue;
    }
    std::expected<FileRaw, std::string> parsed = parse(*text);
    text->clear();
    text->shrink_to_fit();
    if (!parsed) {
      error(result, fmt::format(fmt::runtime(detection::kInvalidJson), parsed.error()), label);
      continue;
    }
    auto images = keep_good(std::move(parsed->images), label, result.diagnostics);
    auto annotations = keep_good(std::move(parsed->annotations), label, result.diagnostics);

    FileMaps maps;
    add_categories(parsed->categories, names, result.classes, maps);
    add_images(std::move(images), dataset_root, images_folder, file, read_dimensions, result, maps);

    result.annotations.reserve(result.annotations.size() + annotations.size());
    for (auto& raw : annotations) {
      const auto image = maps.images.find(raw.image_id);
      if (image == maps.images.end()) {
        error(result, fmt::format(fmt::runtime(detection::kUnknownImage), raw.image_id), label);
        continue;
      }
      const auto category = maps.categories.find(raw.category_id);
      if (category == maps.categories.end()) {
        error(result, fmt::format(fmt::runtime(detection::kUnknownCategory), raw.category_id), label);
        continue;
      }
      std::expected<domain::Geometry, std::string> geometry = geometry_of(raw);
      if (!geometry) {
        error(result, std::move(geometry.error()), label);
        continue;
      }
      domain::Annotation annotation;
      annotation.id = domain::AnnotationId::generate();
      annotation.image_id = image->second;
      annotation.class_id = category->second;
      annotation.geometry = std::move(*geometry);
      if (raw.iscrowd)
        annotation.attributes.emplace(std::string(domain::annotation::kCocoIsCrowdAttribute),
                                      platform::json::Value(static_cast<std::uint64_t>(*raw.iscrowd)));
      annotation.source_format = source_format;
      annotation.created_by = user;
      annotation.updated_by = user;
      result.annotations.push_back(std::move(annotation));
    }
    end_file(result, label);
    if (!keypoints_told && detection::is_keypoint_file(file)) {
      keypoints_told = true;
      result.diagnostics.push_back(ImportDiagnostic::warning(
          label, fmt::format(fmt::runtime(detection::kKeypointsNotRead),
                             source_format == domain::SourceFormat::CocoPolygon ? "polygon" : "box")));
    }

    const auto count = static_cast<std::uint64_t>(result.images.size());
    controls.progress({.done = count, .total = count, .annotations = result.annotations.size()});
    if (controls.cancelled()) {
      result.cancelled = true;
      return result;
    }
  }
  return result;
}

}  // namespace kestrova::formats::coco::frame
