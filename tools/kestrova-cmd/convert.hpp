#pragma once
// kestrova-cmd --convert: read a dataset as an import would, write it back with an exporter, and
// print what was read and written as one JSON line. Test tooling; one run, no window.
//
// Readers and writers are found by format name in one table; each file that knows formats adds
// its entries with a static `Registration`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/domain/pose_export.hpp"
#include "kestrova/domain/project.hpp"
#include "kestrova/formats/diagnostics.hpp"
#include "kestrova/formats/export_ctx.hpp"
#include "kestrova/formats/export_outcome.hpp"

namespace kestrova::cmd::convert {

// The dataset source as the --import mode takes it: paths relative to the folder.
struct Source {
  std::string format;
  std::string images_path;
  std::optional<std::string> labels_path;
  std::optional<std::string> coco_path;
  std::optional<std::string> yaml_path;
};

// What a reader gives: the import's records, remarks and, for pose, the keypoint count.
struct Dataset {
  std::filesystem::path images_dir;  // where the image records' relative paths resolve
  std::vector<domain::ImageRecord> images;
  std::vector<domain::Annotation> annotations;
  std::vector<domain::ClassDef> classes;
  std::vector<formats::ImportDiagnostic> diagnostics;
  std::optional<std::uint32_t> keypoint_count;
};

struct Options {
  std::filesystem::path out_dir;
  std::optional<domain::pose_export::PoseBoxSettings> pose_box_min;
};

// A failure that makes the source unusable or the export fail: its text.
using Reader =
    std::function<std::expected<Dataset, std::string>(const std::filesystem::path& folder, const Source& source)>;
using Writer = std::function<std::expected<formats::ExportOutcome, std::string>(
    const Dataset& dataset, const Options& options, const formats::ExportCtx& ctx)>;

struct Format {
  std::string_view name;
  Reader read;   // empty when the format cannot be read
  Writer write;  // empty when the format cannot be written
};

// Adds formats to the table at start-up.
struct Registration {
  explicit Registration(std::vector<Format> formats);
};

const Format* find_format(std::string_view name);

// argv[1] is "--convert". Exit status 0 with {"ok": …}, 1 with {"error": …}, 2 for bad usage.
int run(int argc, char** argv);

}  // namespace kestrova::cmd::convert
