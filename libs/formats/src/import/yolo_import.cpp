/*
 * Turns a YOLO dataset on disk into one ImportResult of images, annotations and diagnostics.
 * import_yolo resolves paths and classes, lists the images in sorted order, then works batch by
 * batch: probe_asset reads an image's size and label text without touching shared state, and
 * Importer::handle takes the probes one at a time, in list order, and appends to the result.
 * Failing to resolve the paths, classes or keypoint count ends the import with an error, while a
 * failed listing or a bad asset becomes a diagnostic. A cancelled import returns what it has
 * gathered so far.
 */
#include "kestrova/formats/import/yolo_import.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <algorithm>
#include <cstddef>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "kestrova/formats/prefetch.hpp"
#include "kestrova/formats/yolo/data_yaml.hpp"
#include "kestrova/formats/yolo/file_bytes.hpp"
#include "kestrova/formats/yolo/line_rules.hpp"
#include "kestrova/formats/yolo/obb_corners.hpp"
#include "kestrova/image_engine/dimensions.hpp"
#include "kestrova/image_engine/error.hpp"
#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/os_error.hpp"
#include "kestrova/platform/quote.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::formats::import {
namespace {

namespace fs = std::filesystem;
namespace assets = formats::yolo::assets;
using formats::diagnostics::ImportDiagnostic;
using formats::diagnostics::ImportSeverity;

// Keeps apart the one failure that handle passes over in silence; for the others `text` ends up in
// the diagnostic.
struct LabelReadError {
  bool missing = false;  // the image has no label file: not a remark
  std::string text;
};

// The two reads keep their own errors, so a bad label does not cost the image its size, and handle
// decides later what to report.
struct Probe {
  std::expected<image_engine::ImageDimensions, image_engine::ImageEngineError> dimensions;
  std::expected<formats::yolo::file_bytes::LabelText, LabelReadError> label;
};

// Read in bounded memory: a line too long to be a label line is left out as it is read.
std::expected<formats::yolo::file_bytes::LabelText, LabelReadError> read_label_text(const std::string& path) {
  auto read = formats::yolo::file_bytes::read_label_file(path, formats::yolo::line_rules::kMaxLineBytes);
  // ENOENT alone counts as missing. Another failure, such as a refused permission, carries the
  // system's text.
  if (!read) return std::unexpected(LabelReadError{read.error() == ENOENT, platform::os_error_text(read.error())});
  // One bad byte sequence sets aside the whole label file, not just its line; the image is still
  // imported, without annotations.
  if (!read->utf8) return std::unexpected(LabelReadError{false, std::string(formats::yolo::data_yaml::kNotUtf8)});
  return std::move(*read);
}

Probe probe_asset(const assets::YoloAsset& asset) {
  Probe probe{image_engine::read_image_dimensions(fs::path(asset.image_path)), {}};
  probe.label = read_label_text(asset.label_path);
  return probe;
}

// `path` relative to `base` as "/"-joined text, or the whole path when it is not inside `base`.
std::string relative_text(const fs::path& path, const fs::path& base) {
  // Compares whole components, not characters: with base "/d/labels/", "/d/labels/train/a.txt"
  // gives "train/a.txt", while "/d/labels2/a.txt" is not inside and comes back whole. A path equal
  // to the base gives an empty text.
  auto it = path.begin();
  for (const auto& part : base) {
    if (part.empty()) continue;  // the trailing separator of a folder named with one
    if (it == path.end() || *it != part) return platform::utf8::lossy(path.native());
    ++it;
  }
  std::string text;
  for (; it != path.end(); ++it) {
    if (it->empty()) continue;
    if (!text.empty()) text.push_back('/');
    text += platform::utf8::lossy(it->native());
  }
  return text;
}

// Carries no line number: the remark is about a whole file or folder. Remarks on single lines are
// made in read_lines.
ImportDiagnostic error_for(std::string file, std::string message) {
  return ImportDiagnostic{ImportSeverity::Error, std::move(message), std::move(file), std::nullopt};
}

// Room for the whole import's annotations at the first batch's rate, so that the list is not
// moved again and again as it grows. Only a hint: capped, and given up when memory is short.
void reserve_annotations(formats::ImportResult& result, std::size_t handled, std::size_t total) {
  constexpr std::size_t kMostBytes = std::size_t{1} << 30;
  // With no assets left or no annotations so far there is nothing to project, and a zero `handled`
  // would divide by zero below.
  if (handled == 0 || total <= handled || result.annotations.empty()) return;
  const double rate = static_cast<double>(result.annotations.size()) / static_cast<double>(handled);
  // A quarter is added as slack: 320 annotations from 64 assets is a rate of 5, so 10000 assets
  // ask for 62500 places.
  const double wanted = rate * static_cast<double>(total) * 1.25;
  const double most = static_cast<double>(kMostBytes / sizeof(domain::Annotation));
  try {
    // The cap is applied while the value is still a double, because converting one too large for
    // size_t is undefined.
    result.annotations.reserve(static_cast<std::size_t>(std::min(wanted, most)));
  } catch (const std::bad_alloc&) {
    // the list grows as it goes
  }
}

// Files one asset after another into a shared result. It keeps references to the paths, creator,
// controls and result, so these must outlive it, and since handle appends without a lock it must
// be called from one thread at a time.
class Importer {
 public:
  Importer(YoloDialect dialect, const YoloPaths& paths, std::uint32_t keypoint_count, const domain::UserId& creator,
           const platform::work::Controls& controls, formats::ImportResult& result)
      : dialect_(dialect),
        paths_(paths),
        keypoint_count_(keypoint_count),
        creator_(creator),
        controls_(controls),
        result_(result) {
    for (const auto& c : paths.classes) class_ids_.insert(c.id);
  }

  // False when the import was cancelled after this asset.
  // The asset's relative path moves into its record.
  bool handle(assets::YoloAsset& asset, Probe& probe, std::uint64_t processed, std::uint64_t total) {
    // The record needs a path that is text, so an image whose name is not valid UTF-8 is reported
    // and left out. Returning true means "go on", not "imported".
    if (!asset.name_is_text) {
      result_.diagnostics.push_back(error_for(platform::quote::cut(asset.relative_path), std::string(kNameNotTextMessage)));
      return true;
    }
    if (!probe.dimensions) {
      result_.diagnostics.push_back(error_for(
          asset.relative_path, fmt::format(fmt::runtime(kUnreadableImageMessage), probe.dimensions.error().message())));
      return true;
    }
    auto record =
        domain::ImageRecord::make(std::move(asset.relative_path), probe.dimensions->width, probe.dimensions->height);
    if (!record) {
      result_.diagnostics.push_back(error_for(
          asset.relative_path, fmt::format(fmt::runtime(kInvalidDimensionsMessage), record.error().to_string())));
      return true;
    }
    record->split = asset.split;
    // An image with a missing or unreadable label still gets its record, just without annotations.
    if (probe.label) {
      read_lines(asset, *record, *probe.label);
    } else if (!probe.label.error().missing) {
      result_.diagnostics.push_back(error_for(record->relative_path, fmt::format(fmt::runtime(kLabelUnreadableMessage),
                                                                                 probe.label.error().text)));
    }
    // Moved last, since read_lines and the label error above still read the record's id, size and
    // path.
    result_.images.push_back(std::move(*record));
    // `processed` counts the assets left out as well, so it can run ahead of the number of images
    // in the result.
    controls_.progress({.done = processed, .total = total, .annotations = result_.annotations.size()});
    // Asked after the image and its annotations are both stored, so a cancelled result has no
    // half-filed asset.
    if (!controls_.cancelled()) return true;
    result_.cancelled = true;
    return false;
  }

 private:
  void read_lines(const assets::YoloAsset& asset, const domain::ImageRecord& record,
                  const formats::yolo::file_bytes::LabelText& label) {
    std::string label_file;  // made at the first remark
    const auto remark = [&](std::uint64_t number, ImportSeverity severity, std::string message) {
      if (label_file.empty()) label_file = relative_text(fs::path(asset.label_path), paths_.labels_dir);
      result_.diagnostics.push_back(ImportDiagnostic{severity, std::move(message), label_file, number});
    };
    const auto too_long = [&](std::uint64_t number) {
      remark(number, ImportSeverity::Error, std::string(formats::yolo::line_rules::kLineTooLong));
    };
    // Walks the left-out line numbers in step with the text, which needs them in ascending order
    // and counted as for_each_label_line counts.
    auto overlong = label.overlong_lines.begin();
    const LineContext context{class_ids_,
                              static_cast<double>(record.width),
                              static_cast<double>(record.height),
                              keypoint_count_,
                              record.id,
                              record.relative_path,
                              creator_};
    formats::yolo::obb_corners::RectangleReport rectangles;
    for_each_label_line(label.text, [&](std::uint64_t number, std::string_view line) {
      // Tested before the blank check, which would otherwise pass over a left-out line without a
      // remark.
      if (overlong != label.overlong_lines.end() && *overlong == number) {
        ++overlong;
        return too_long(number);
      }
      // Blank lines give no remark but still take a number, so remarks match the line numbers in
      // the file.
      if (platform::utf8::is_blank(line)) return;
      LineOutcome outcome = convert_line(dialect_, line, context);
      // A remark does not rule out an annotation: a pose line with a bad box brings both, so the
      // three parts are handled independently.
      if (outcome.remark) remark(number, outcome.remark->severity, std::move(outcome.remark->message));
      // Corner fits are gathered over the file and lead to at most one warning, placed on the
      // worst line, instead of one per line.
      if (outcome.corner_fit) rectangles.add(*outcome.corner_fit, number);
      if (outcome.annotation) result_.annotations.push_back(std::move(*outcome.annotation));
    });
    // A last line left out leaves no text to split, so it is not seen above.
    for (; overlong != label.overlong_lines.end(); ++overlong) too_long(*overlong);
    if (auto report = rectangles.message()) remark(rectangles.worst_line(), ImportSeverity::Warning, std::move(*report));
  }

  YoloDialect dialect_;
  const YoloPaths& paths_;
  // Stays 0 unless the dialect is Pose.
  std::uint32_t keypoint_count_;
  const domain::UserId& creator_;
  const platform::work::Controls& controls_;
  formats::ImportResult& result_;
  // Built once from the classes, then shared by the lines of all label files.
  formats::yolo::line_rules::ClassSet class_ids_;
};

}  // namespace

std::expected<formats::ImportResult, domain::ErrorEnvelope> import_yolo(const fs::path& root, const Source& source,
                                                                      YoloDialect dialect,
                                                                      const domain::UserId& creator,
                                                                      const platform::work::Controls& controls,
                                                                      const YoloImportHooks& hooks) {
  auto paths = yolo_paths_and_classes(root, source);
  if (!paths) return std::unexpected(std::move(paths.error()));
  std::uint32_t keypoint_count = 0;
  if (dialect == YoloDialect::Pose) {
    auto count = pose_keypoint_count(root, source);
    if (!count) return std::unexpected(std::move(count.error()));
    keypoint_count = *count;
  }

  formats::ImportResult result;
  // Copied, not moved: the Importer still reads the classes from `paths` when it is built.
  result.classes = paths->classes;
  std::vector<std::string> unreachable;
  auto listed =
      assets::enumerate_yolo_assets(root, paths->images_dir, paths->labels_dir, paths->yaml_path, &unreachable);
  // A failed listing still counts as a result: it holds the classes and one error, and no images.
  if (!listed) {
    result.diagnostics.push_back(
        error_for(platform::utf8::lossy(paths->images_dir.native()), listed.error().to_string()));
    return result;
  }
  // These folders were too deep to open. Each gets an error of its own, and the images found
  // elsewhere are still imported.
  for (const std::string& folder : unreachable)
    result.diagnostics.push_back(
        error_for(platform::quote::cut(relative_text(fs::path(folder), paths->images_dir)), std::string(kTooDeepMessage)));
  const std::span<assets::YoloAsset> all(*listed);
  const std::uint64_t total = all.size();
  std::uint64_t processed = 0;
  result.images.reserve(all.size());
  Importer importer(dialect, *paths, keypoint_count, creator, controls, result);
  // Probes are held for one batch at a time, which bounds the label text in memory. The last batch
  // may be shorter: with a batch size of 256, 600 assets split into 256, 256 and 88.
  for (std::size_t start = 0; start < all.size(); start += formats::prefetch::kBatchSize) {
    const auto batch = all.subspan(start, std::min(formats::prefetch::kBatchSize, all.size() - start));
    const std::span<const assets::YoloAsset> probed(batch);
    if (hooks.before_probe) hooks.before_probe(probed);
    // The loop below pairs probes[i] with batch[i], so the probes must come back in the order of
    // the assets, whichever finished first.
    std::vector<Probe> probes = formats::prefetch::map_bounded(probed, probe_asset);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      ++processed;
      if (!importer.handle(batch[i], probes[i], processed, total)) return result;
      batch[i] = {};  // freed while its memory is still warm
    }
    // Only the first batch sets the estimate; it comes after the loop, once that batch's
    // annotations can be counted.
    if (start == 0) reserve_annotations(result, batch.size(), all.size());
  }
  return result;
}

}  // namespace kestrova::formats::import
