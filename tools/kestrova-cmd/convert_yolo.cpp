// The four YOLO dialects for --convert: read as the import engine reads them (description file
// or inferred classes, the listing, image sizes, every label line through its parser), written
// by the YOLO exporters.

#include <fmt/format.h>

#include <system_error>

#include "convert.hpp"
#include "kestrova/domain/number_text.hpp"
#include "kestrova/formats/catalogue.hpp"
#include "kestrova/formats/yolo/assets.hpp"
#include "kestrova/formats/yolo/data_yaml.hpp"
#include "kestrova/formats/yolo/detection.hpp"
#include "kestrova/formats/yolo/export.hpp"
#include "kestrova/formats/yolo/file_bytes.hpp"
#include "kestrova/formats/yolo/obb.hpp"
#include "kestrova/formats/yolo/obb_corners.hpp"
#include "kestrova/formats/yolo/obb_export.hpp"
#include "kestrova/formats/yolo/pose.hpp"
#include "kestrova/formats/yolo/pose_export.hpp"
#include "kestrova/formats/yolo/segmentation.hpp"
#include "kestrova/formats/yolo/segmentation_export.hpp"
#include "kestrova/image_engine/dimensions.hpp"
#include "kestrova/platform/os_error.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::cmd::convert {
namespace {

namespace fs = std::filesystem;
namespace catalogue = formats::catalogue;
namespace yolo = formats::yolo;
using domain::geometry::Point;
using formats::ImportDiagnostic;
using formats::ImportSeverity;

constexpr std::string_view kMissingYamlPath = "YOLO pose import requires yaml_path";
constexpr std::string_view kMissingKptShape = "data.yaml has no kpt_shape: [count, dims] field required for YOLO pose";
// Filled through fmt::runtime, so the placeholders are matched only when the message is built:
// image path, annotation id, then the reason. Changing their number or order means changing the
// call in LineReader::read too.
constexpr std::string_view kInvalidBox =
    "invalid object box for image {}, annotation {}: {}; keypoints retained; explicit fallback dimensions required "
    "for export";
constexpr std::string_view kSnappedBox =
    "object box for image {}, annotation {} overshot the image edge by less than {} px and was snapped to it";
constexpr std::string_view kInferredName = "class_{}";

enum class Dialect { Detection, Segmentation, Obb, Pose };

// Pose leaves the switch and takes the final return, so the function has a result on every path
// without a default case.
domain::annotation::SourceFormat source_format(Dialect d) {
  using SF = domain::annotation::SourceFormat;
  switch (d) {
    case Dialect::Detection:
      return SF::YoloDetection;
    case Dialect::Segmentation:
      return SF::YoloSegmentation;
    case Dialect::Obb:
      return SF::YoloObb;
    case Dialect::Pose:
      break;
  }
  return SF::YoloPose;
}

// Classes come from the description file when one is given, and a file that cannot be parsed fails
// the whole read. Without one they are made up from the label files: a highest id of 2 gives
// class_0, class_1 and class_2, even if no label uses 1.
std::expected<std::vector<domain::ClassDef>, std::string> classes_of(const std::optional<fs::path>& yaml,
                                                                     const fs::path& labels_dir) {
  if (yaml) {
    auto classes = yolo::data_yaml::parse_data_yaml(*yaml);
    if (!classes) return std::unexpected(classes.error().to_string());
    return std::move(*classes);
  }
  // Stays empty unless the walk finds an id, which is different from a highest id of 0: the first
  // gives no classes, the second gives class_0.
  std::optional<std::uint32_t> max_id;
  yolo::data_yaml::infer_classes_from_labels::walk(labels_dir, max_id);
  std::vector<domain::ClassDef> out;
  if (max_id)
    for (std::uint32_t id = 0; id <= *max_id; ++id)
      out.push_back({id, fmt::format(fmt::runtime(kInferredName), id),
                     std::string(yolo::data_yaml::kPalette[id % yolo::data_yaml::kPalette.size()])});
  return out;
}

// One label line turned into an annotation, or the remark that replaces it.
class LineReader {
 public:
  // The class set and the user id are kept as references, so both must outlive the reader.
  LineReader(Dialect dialect, const yolo::line_rules::ClassSet& classes, std::uint32_t keypoints,
             const domain::UserId& user)
      : dialect_(dialect), classes_(classes), keypoints_(keypoints), user_(user) {}

  // A line that parses and gives a valid geometry adds one annotation to out; otherwise it adds
  // one error carrying the file and line number. Pose is the exception: a line with a bad box adds
  // both. The annotation's fields are filled before it is moved into out, and nothing may touch it
  // afterwards.
  void read(const domain::ImageRecord& image, std::string_view line, const std::string& file, std::uint64_t number,
            Dataset& out, yolo::obb_corners::RectangleReport& rectangles) const {
    const double w = image.width, h = image.height;
    auto error = [&](std::string message) {
      out.diagnostics.push_back(ImportDiagnostic{ImportSeverity::Error, std::move(message), file, number});
    };
    domain::Annotation a;
    a.id = domain::AnnotationId::generate();
    a.image_id = image.id;
    a.source_format = source_format(dialect_);
    a.created_by = a.updated_by = user_;
    // Last step for boxes and polygons: it moves the annotation away, so it can run only once per
    // line. A geometry the domain refuses becomes an error and no annotation is added.
    auto geometry = [&](std::expected<domain::Geometry, domain::DomainError> g) {
      if (!g) return error(g.error().to_string());
      a.geometry = std::move(*g);
      out.annotations.push_back(std::move(a));
    };
    switch (dialect_) {
      case Dialect::Detection: {
        auto d = yolo::detection::parse_detection_line(line, classes_);
        if (!d) return error(std::move(d.error()));
        a.class_id = d->class_id;
        // The file holds centre and size as fractions of the image; the box wants its top-left
        // corner and size in pixels. On a 200x100 image, centre 0.5 0.5 and size 0.2 0.4 give x =
        // 200 * (0.5 - 0.1) = 80, y = 100 * (0.5 - 0.2) = 30, width 40 and height 40.
        return geometry(
            domain::Geometry::new_box(w * (d->cx - d->w * 0.5), h * (d->cy - d->h * 0.5), d->w * w, d->h * h));
      }
      case Dialect::Segmentation: {
        auto s = yolo::segmentation::parse_segmentation_line(line, classes_);
        if (!s) return error(std::move(s.error()));
        a.class_id = s->class_id;
        // Scaled in place from fractions to pixels, then passed on as the polygon's single ring.
        for (Point& p : s->points) p = {p.x * w, p.y * h};
        return geometry(domain::Geometry::new_polygon({std::move(s->points)}));
      }
      case Dialect::Obb: {
        auto o = yolo::obb::parse_obb_line(line, classes_);
        if (!o) return error(std::move(o.error()));
        a.class_id = o->class_id;
        // The fractions are copied out, as x, y pairs one after another, before the next loop
        // overwrites the corners with pixels. Both the fit and the remembered corners need the
        // values as the file gave them.
        yolo::obb_corners::NormalizedCorners normalized{};
        for (std::size_t i = 0; i < o->corners.size(); ++i)
          normalized[2 * i] = o->corners[i].x, normalized[2 * i + 1] = o->corners[i].y;
        for (Point& p : o->corners) p = {p.x * w, p.y * h};
        auto box = yolo::obb::corners_to_obb(o->corners);
        if (!box) return error(std::move(box.error()));
        a.geometry = std::move(*box);
        // The fit compares the file's corners with the box made from them. It is only collected
        // here, with its line number; read_yolo asks for one remark after the whole file, so a
        // file full of skewed corners does not give a warning per line.
        rectangles.add(yolo::obb_corners::fit_of(normalized, a.geometry, w, h), number);
        yolo::obb_corners::remember_corners(a, normalized);
        out.annotations.push_back(std::move(a));
        return;
      }
      case Dialect::Pose:
        break;
    }
    // This parser also takes the keypoint count and the image size, because a pose line carries an
    // object box that is judged along with its keypoints.
    auto p = yolo::pose::parse_pose_line(line, classes_, keypoints_, w, h);
    if (!p) return error(std::move(p.error()));
    a.class_id = p->class_id;
    domain::geometry::Keypoints points{std::move(p->keypoints)};
    // Only the coordinates are scaled; visibility is a state and passes through unchanged.
    for (auto& k : points.points) k = {k.x * w, k.y * h, k.visibility};
    a.geometry = std::move(points);
    using Kind = yolo::pose_box::PoseBoxLoad::Kind;
    // A bad box does not cost the keypoints: the error is recorded, no box is remembered, and the
    // annotation is still added below.
    if (p->box.kind == Kind::Invalid) {
      error(fmt::format(fmt::runtime(kInvalidBox), image.relative_path, a.id.to_string(), p->box.message));
    } else {
      // A snapped box is usable, so it gets a warning and is remembered like a good one. The 0.5
      // is only the figure shown in the message; the decision was already made by the parser.
      if (p->box.kind == Kind::Snapped)
        out.diagnostics.push_back(
            ImportDiagnostic{ImportSeverity::Warning,
                             fmt::format(fmt::runtime(kSnappedBox), image.relative_path, a.id.to_string(),
                                         domain::number_text::message_number(0.5)),
                             file, number});
      yolo::pose_box::remember_box(a, p->box.box);
    }
    out.annotations.push_back(std::move(a));
  }

 private:
  Dialect dialect_;
  const yolo::line_rules::ClassSet& classes_;
  std::uint32_t keypoints_;
  const domain::UserId& user_;
};

// Gives the name shown in remarks: labels/train/a.txt under labels becomes train/a.txt. A label
// outside the folder, or one with no relative path to it, keeps its full path. Bytes that are not
// valid UTF-8 are replaced, so the result can go into a message.
std::string label_file_text(const fs::path& label, const fs::path& labels_dir) {
  const fs::path rel = label.lexically_relative(labels_dir);
  const bool inside = !rel.empty() && rel.native().rfind("..", 0) != 0;
  return platform::utf8::lossy((inside ? rel : label).native());
}

// Returns an error only when the classes or the pose keypoint shape cannot be had, since no line
// can be read without them. Trouble with the listing, an image, a label file or a line becomes a
// diagnostic, and the dataset is returned with what could be read.
std::expected<Dataset, std::string> read_yolo(Dialect dialect, const fs::path& folder, const Source& source) {
  Dataset out;
  out.images_dir = folder / source.images_path;
  // A missing or empty labels path means that the labels lie next to the images.
  const fs::path labels_dir =
      source.labels_path && !source.labels_path->empty() ? folder / *source.labels_path : out.images_dir;
  std::optional<fs::path> yaml;
  if (source.yaml_path && !source.yaml_path->empty()) yaml = folder / *source.yaml_path;
  auto classes = classes_of(yaml, labels_dir);
  if (!classes) return std::unexpected(classes.error());
  out.classes = std::move(*classes);

  std::uint32_t keypoints = 0;
  if (dialect == Dialect::Pose) {
    // Class names can be inferred for the other dialects, but the number of keypoints per line
    // stands only in the description file, so pose cannot go on without it.
    if (!source.yaml_path) return std::unexpected(std::string(kMissingYamlPath));
    // The file is read a second time here because classes_of hands back only the class list.
    auto raw = yolo::data_yaml::read_raw(folder / *source.yaml_path);
    if (!raw) return std::unexpected(raw.error().to_string());
    if (!raw->kpt_shape) return std::unexpected(std::string(kMissingKptShape));
    // The first number of kpt_shape is the keypoint count. It goes to the line parser and is kept
    // in the dataset for the pose writer.
    keypoints = (*raw->kpt_shape)[0];
    out.keypoint_count = keypoints;
  }

  // Holds the ids the line parsers are given as defined. It has to be filled after the classes are
  // known and before the first line is read.
  yolo::line_rules::ClassSet defined;
  for (const auto& c : out.classes) defined.insert(c.id);
  auto assets = yolo::assets::enumerate_yolo_assets(folder, out.images_dir, labels_dir, yaml);
  if (!assets) {
    // What the import makes of a listing that fails: one remark naming the images folder.
    out.diagnostics.push_back(ImportDiagnostic{ImportSeverity::Error, assets.error().to_string(),
                                               platform::utf8::lossy(out.images_dir.native()), std::nullopt});
    // Still a result, not a failure: the classes and the remark are kept, with no images or
    // annotations.
    return out;
  }
  // One made-up user for the whole run, so the annotations read together share the same creator.
  const domain::UserId user = domain::UserId::generate();
  const LineReader lines(dialect, defined, keypoints, user);
  for (const auto& asset : *assets) {
    auto size = image_engine::read_image_dimensions(asset.image_path);
    // Without a size the fractions in the label file cannot be turned into pixels, so the image
    // and its labels are skipped together.
    if (!size) {
      out.diagnostics.push_back(
          ImportDiagnostic{ImportSeverity::Error, size.error().message(), asset.relative_path, std::nullopt});
      continue;
    }
    auto image = domain::ImageRecord::make(asset.relative_path, size->width, size->height);
    if (!image) {
      out.diagnostics.push_back(
          ImportDiagnostic{ImportSeverity::Error, image.error().to_string(), asset.relative_path, std::nullopt});
      continue;
    }
    image->split = asset.split;
    std::error_code ec;
    // With the error code, a path that cannot be examined counts as absent instead of throwing. An
    // image without a label file is kept, without annotations or a remark.
    if (fs::exists(asset.label_path, ec)) {
      const std::string file = label_file_text(asset.label_path, labels_dir);
      auto bytes = yolo::file_bytes::read_all(asset.label_path);
      // Moving the text out leaves bytes still holding a value, so the test below still tells a
      // failed read from an empty file.
      const std::string text = bytes ? std::move(*bytes) : std::string();
      if (!bytes) {
        out.diagnostics.push_back(ImportDiagnostic{
            ImportSeverity::Error, fmt::format("failed to read {}: {}", file, platform::os_error_text(bytes.error())),
            file, std::nullopt});
      } else if (!platform::utf8::is_valid(text)) {
        out.diagnostics.push_back(ImportDiagnostic{
            ImportSeverity::Error, fmt::format("failed to read {}: stream did not contain valid UTF-8", file), file,
            std::nullopt});
      } else {
        // A fresh report per label file, so the warning names this file and its worst line only.
        yolo::obb_corners::RectangleReport rectangles;
        yolo::line_rules::for_each_label_line(
            text, [&](std::uint64_t n, std::string_view line) { lines.read(*image, line, file, n, out, rectangles); });
        if (auto remark = rectangles.message())
          out.diagnostics.push_back(
              ImportDiagnostic{ImportSeverity::Warning, std::move(*remark), file, rectangles.worst_line()});
      }
    }
    // Done last because the lines above need the record for its id, size and path. An image whose
    // label file could not be read is kept as well.
    out.images.push_back(std::move(*image));
  }
  return out;
}

// Groups copies of the annotations by image id, in the order they were read. An image without
// annotations gets no entry.
formats::yolo::export_::AnnotationsByImage by_image(const Dataset& d) {
  formats::yolo::export_::AnnotationsByImage out;
  for (const auto& a : d.annotations) out[a.image_id].push_back(a);
  return out;
}

// Adapts an exporter to the Writer signature. Detection, segmentation and oriented boxes share one
// parameter list, so one template serves all three; the exporter's error is flattened to text.
template <class Export>
Writer writer(Export exporter) {
  return [exporter](const Dataset& d, const Options& o,
                    const formats::ExportCtx& ctx) -> std::expected<formats::ExportOutcome, std::string> {
    auto r = exporter(d.images, by_image(d), d.classes, d.images_dir, o.out_dir, {}, ctx);
    if (!r) return std::unexpected(r.error().to_string());
    return std::move(*r);
  };
}

Reader reader(Dialect dialect) {
  return [dialect](const fs::path& folder, const Source& source) { return read_yolo(dialect, folder, source); };
}

// Pose needs its own adapter, since its exporter also takes the keypoint count and the smallest
// box size from the options.
Writer pose_writer() {
  return [](const Dataset& d, const Options& o,
            const formats::ExportCtx& ctx) -> std::expected<formats::ExportOutcome, std::string> {
    // A dataset read from another dialect has no keypoint count: every annotation is refused.
    auto r = yolo::pose_export::export_yolo_pose(d.images, by_image(d), d.classes, d.keypoint_count.value_or(1),
                                                 o.pose_box_min, {}, d.images_dir, o.out_dir, {}, ctx);
    if (!r) return std::unexpected(r.error().to_string());
    return std::move(*r);
  };
}

// Its constructor receives the four dialects, each tying a catalogue entry to its reader and
// writer. A new dialect needs a row here as well as a case in source_format and LineReader::read.
const Registration kYolo({
    {catalogue::kYoloDetection, reader(Dialect::Detection), writer(&yolo::export_::export_yolo_detection)},
    {catalogue::kYoloSegmentation, reader(Dialect::Segmentation),
     writer(&yolo::segmentation_export::export_yolo_segmentation)},
    {catalogue::kYoloObb, reader(Dialect::Obb), writer(&yolo::obb_export::export_yolo_obb)},
    {catalogue::kYoloPose, reader(Dialect::Pose), pose_writer()},
});

}  // namespace
}  // namespace kestrova::cmd::convert
