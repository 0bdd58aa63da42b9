/*
 * Exports a dataset in COCO detection form: copied images plus one indented JSON file.
 * `export_coco_detection` hands the shared flow a converter for box annotations and a serialiser;
 * the flow calls back into the helpers here to make the folder, copy images, list categories and
 * write the text. `CocoJsonWriter` appends to a caller's string and tracks open containers on a
 * stack, so begin and end calls must pair up and a key must be followed by its value. Failures
 * travel back as `CocoExportError`, while skipped images and annotations leave warnings and let
 * the export go on.
 */
#include "kestrova/formats/coco/export.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>

#include "coco/export_flow.hpp"
#include "kestrova/formats/export_skips.hpp"
#include "kestrova/domain/geometry.hpp"
#include "kestrova/formats/source_image.hpp"
#include "kestrova/platform/fault.hpp"
#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/json_writer.hpp"
#include "kestrova/platform/os_error.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::formats::coco::export_ {
namespace fs = std::filesystem;

namespace {
std::string path_text(const fs::path& path) { return platform::utf8::lossy(path.native()); }
}  // namespace

CocoExportError CocoExportError::create_dir(const fs::path& dir, int error) {
  return {Kind::CreateDir, path_text(dir), error};
}

CocoExportError CocoExportError::write(const fs::path& file, int error) { return {Kind::Write, path_text(file), error}; }

std::string CocoExportError::to_string() const {
  switch (kind_) {
    case Kind::CreateDir:
      return fmt::format("failed to create directory {}: {}", subject_, platform::os_error_text(os_error_));
    case Kind::CopyImage:
      return fmt::format("failed to copy image {}: {}", subject_, platform::os_error_text(os_error_));
    case Kind::Write:
      return fmt::format("failed to write {}: {}", subject_, platform::os_error_text(os_error_));
    // This kind has no OS error to show. Breaking out to the last return also gives the function a
    // result on every path.
    case Kind::Serialize:
      break;
  }
  return fmt::format("failed to serialize COCO JSON: {}", subject_);
}

// Gives 0 or 1 whatever the stored number: 7 becomes 1, and a missing attribute becomes 0.
std::uint8_t iscrowd_of(const domain::Annotation& annotation) {
  const auto found = annotation.attributes.find(domain::annotation::kCocoIsCrowdAttribute);
  if (found == annotation.attributes.end()) return 0;
  const auto& value = found->second;
  // Only an unsigned integer counts: 1.0, -1, true and "1" do not.
  if (!value.is_number_unsigned()) return 0;
  return value.get<std::uint64_t>() != 0 ? 1 : 0;
}

// ---- writing rules -----------------------------------------------------------------------------

void append_number(std::string& out, double value) {
  // JSON has no form for NaN or infinity.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // `out` already holds earlier text, with letters "e" in its keys; searching from here limits the
  // exponent fix to the number just added.
  const std::size_t start = out.size();
  platform::json::append_f64(out, value);
  // The shared float text writes its exponent without a sign when positive ("1e16").
  const auto e = out.find('e', start);
  // 1e16 becomes "1e+16", while "1e-7" keeps its sign and a number without an exponent stays as it
  // is.
  if (e != std::string::npos && out[e + 1] != '-') out.insert(e + 1, 1, '+');
}

// Indents by two spaces for each container still open, so the stack must be pushed or popped
// before this is called.
void CocoJsonWriter::newline() {
  out_ += '\n';
  out_.append(filled_.size() * 2, ' ');
}

// Places the separator for three cases: a value after its key follows on the same line, a
// top-level value gets nothing, and an array element gets a comma unless it is the first, then a
// new line.
void CocoJsonWriter::before_value() {
  if (after_key_) {
    // Cleared on use, so that it covers one value and the next array element gets its own
    // separator.
    after_key_ = false;
    return;
  }
  if (filled_.empty()) return;
  if (filled_.back()) out_ += ',';
  filled_.back() = true;
  newline();
}

void CocoJsonWriter::begin_object() {
  before_value();
  out_ += '{';
  // False means nothing has been written inside yet; the first member then gets no comma.
  filled_.push_back(false);
}

void CocoJsonWriter::begin_array() {
  before_value();
  out_ += '[';
  filled_.push_back(false);
}

void CocoJsonWriter::end_object() {
  // Read before the pop, which uncovers the parent's flag. The pop in turn comes before the new
  // line, so the brace lines up with the parent's indent. An object left empty closes as "{}" on
  // one line.
  const bool filled = filled_.back();
  filled_.pop_back();
  if (filled) newline();
  out_ += '}';
}

void CocoJsonWriter::end_array() {
  const bool filled = filled_.back();
  filled_.pop_back();
  if (filled) newline();
  out_ += ']';
}

// Needs an open object, since it reads the top of the stack. It writes the comma and new line
// itself, which is why the value after it must not.
void CocoJsonWriter::key(std::string_view k) {
  if (filled_.back()) out_ += ',';
  filled_.back() = true;
  newline();
  platform::json::append_quoted(out_, k);
  out_ += ": ";
  after_key_ = true;
}

void CocoJsonWriter::integer(std::uint64_t v) {
  before_value();
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room. It adds no
  // terminator; the end comes from `res.ptr`.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void CocoJsonWriter::number(double v) {
  before_value();
  append_number(out_, v);
}

void CocoJsonWriter::string(std::string_view v) {
  before_value();
  platform::json::append_quoted(out_, v);
}

void CocoJsonWriter::write(const CocoImageOut& image) {
  begin_object();
  key("id");
  integer(image.id);
  key("file_name");
  string(image.file_name);
  key("width");
  integer(image.width);
  key("height");
  integer(image.height);
  end_object();
}

void CocoJsonWriter::write(const CocoCategoryOut& category) {
  begin_object();
  key("id");
  integer(category.id);
  key("name");
  string(category.name);
  end_object();
}

void CocoJsonWriter::write(const CocoDetectionAnnotationOut& a) {
  begin_object();
  key("id");
  integer(a.id);
  key("image_id");
  integer(a.image_id);
  key("category_id");
  integer(a.category_id);
  key("bbox");
  // The coordinates are array elements, so each of the four lands on a line of its own.
  begin_array();
  for (double v : a.bbox) number(v);
  end_array();
  key("area");
  number(a.area);
  key("iscrowd");
  integer(a.iscrowd);
  end_object();
}

std::string to_json(const CocoDetectionFileOut& document) {
  std::string out;
  // A size guess to save regrowth, not a limit: 10 annotations and 2 images reserve 256 + 2000 +
  // 200 = 2456 bytes, and longer text still fits by growing.
  out.reserve(256 + document.annotations.size() * 200 + document.images.size() * 100);
  CocoJsonWriter w(out);
  w.document(std::span<const CocoImageOut>(document.images),
             std::span<const CocoDetectionAnnotationOut>(document.annotations),
             std::span<const CocoCategoryOut>(document.categories),
             [](CocoJsonWriter& writer, const CocoDetectionAnnotationOut& a) { writer.write(a); });
  return out;
}

// ---- the flow ------------------------------------------------------------------------------------

namespace flow {

std::expected<fs::path, CocoExportError> make_images_dir(const fs::path& out_dir) {
  fs::path dir = out_dir / kImagesFolder;
  std::error_code ec;
  // Creates missing parents too, so `out_dir` exists by the time the JSON is written. A folder
  // that is already there is no error.
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(CocoExportError::create_dir(dir, ec.value()));
  return dir;
}

std::expected<std::optional<CocoImageOut>, CocoExportError> copy_image(const domain::ImageRecord& image,
                                                                       std::uint32_t id, const fs::path& images_root,
                                                                       const fs::path& images_dir,
                                                                       const ExportPaths& out_paths,
                                                                       const ExportCtx& ctx,
                                                                       std::vector<ImportDiagnostic>& warnings) {
  // An export path chosen for this image replaces its relative path as the target name; the source
  // is still found by the record's own path.
  const auto chosen = out_paths.find(image.id);
  const std::string& rel = chosen != out_paths.end() ? chosen->second : image.relative_path;
  // Records may come from another machine: never read or write outside the two folders.
  if (rel.empty() || image.relative_path.empty() || domain::image::path_escapes_root(rel) ||
      domain::image::path_escapes_root(image.relative_path))
    return std::unexpected(CocoExportError::copy_image(image.relative_path, EINVAL));
  // The listed name and the copy's name come from this one string: "a\b.jpg" is listed as
  // "a/b.jpg" and lands in subfolder "a".
  std::string file_name = platform::utf8::lossy(rel);
  for (char& c : file_name)
    if (c == '\\') c = '/';
  // Copied under the name it is listed with, so that the listing holds on this platform too.
  const fs::path source = images_root / image.relative_path;
  const fs::path target = images_dir / file_name;
  std::error_code ec;
  if (target.has_parent_path()) {
    // Needed because the name may contain subfolders that the images folder does not have yet.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(CocoExportError::create_dir(target.parent_path(), ec.value()));
  }
  // Without a dataset root in the context, the images root takes its place as the folder the
  // source is read beneath.
  const fs::path& root = ctx.dataset_root.empty() ? images_root : ctx.dataset_root;
  auto copied = source_image::copy_or_skip(root, source, target, image.relative_path, warnings);
  if (!copied) return std::unexpected(CocoExportError::copy_image(image.relative_path, copied.error()));
  // A skip is not a failure: the empty result tells the flow to leave this image and its
  // annotations out and carry on.
  if (!*copied) return std::nullopt;
  // Width and height are taken from the record, not measured from the copied file.
  return CocoImageOut{id, std::move(file_name), image.width, image.height};
}

std::vector<CocoCategoryOut> categories_of(std::span<const domain::ClassDef> classes) {
  std::vector<CocoCategoryOut> categories;
  categories.reserve(classes.size());
  for (const auto& c : classes) categories.push_back(CocoCategoryOut{c.id, c.name});
  return categories;
}

std::expected<void, CocoExportError> write_document(const fs::path& out_dir, const std::string& text) {
  const fs::path path = out_dir / kAnnotationsFile;
  // A nonzero code is reported as a failed write. It is asked for before the open, so an existing
  // file is not yet truncated at that point.
  if (const int injected = platform::fault::before_file_operation(); injected != 0)
    return std::unexpected(CocoExportError::write(path, injected));
  // Replaces any earlier file's content. The descriptor closes itself on every return below.
  const platform::fd_io::UniqueFd fd(platform::fd_io::open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (!fd.valid()) return std::unexpected(CocoExportError::write(path, errno));
  std::size_t done = 0;
  while (done < text.size()) {
    // `write` may take fewer bytes than asked: if 4096 of 10000 go out, the next round starts at
    // offset 4096. A call interrupted by a signal is repeated from the same offset.
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CocoExportError::write(path, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace flow

std::expected<ExportOutcome, CocoExportError> export_coco_detection(std::span<const domain::ImageRecord> images,
                                                                    const AnnotationsByImage& annotations_by_image,
                                                                    std::span<const domain::ClassDef> classes,
                                                                    const fs::path& images_root, const fs::path& out_dir,
                                                                    const ExportPaths& out_paths, const ExportCtx& ctx) {
  // The flow raises `number` only after an annotation is written, so ids have no gaps: a box, a
  // skipped shape and a box get ids 1 and 2.
  return flow::run<CocoDetectionFileOut>(
      images, annotations_by_image, classes, images_root, out_dir, out_paths, ctx,
      [](const domain::Annotation& annotation, std::uint32_t image_id, std::uint32_t number,
         const domain::ImageRecord& image,
         std::vector<ImportDiagnostic>& warnings) -> std::optional<CocoDetectionAnnotationOut> {
        const auto* box = annotation.geometry.get_if<domain::geometry::Box>();
        // This format takes boxes alone; another geometry is dropped with a warning that names the
        // image and annotation.
        if (!box) {
          warnings.push_back(export_skips::skip_warning(export_skips::Target::CocoDetection, image, annotation));
          return std::nullopt;
        }
        // Area is derived from the box, so a width of 4 and a height of 2.5 give 10.
        return CocoDetectionAnnotationOut{number,
                                          image_id,
                                          annotation.class_id,
                                          {box->x, box->y, box->width, box->height},
                                          box->width * box->height,
                                          iscrowd_of(annotation)};
      },
      [](const CocoDetectionFileOut& document) { return to_json(document); });
}

}  // namespace kestrova::formats::coco::export_
