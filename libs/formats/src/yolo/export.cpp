/*
 * Writes a dataset as copied images, one label file for each image and a data.yaml. run_export
 * drives it: for every image it settles the output path, lets a LineWriter build the label text,
 * and has write_image copy the image and store the label. Counts and warnings gather in one
 * ExportSummary, while a hard error ends the export at once. export_yolo_detection supplies the
 * line writer for boxes. The text helpers build strings only, and the functions in steps do the
 * file work.
 */
#include "kestrova/formats/yolo/export.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>

#include "kestrova/domain/number_text.hpp"
#include "kestrova/formats/export_skips.hpp"
#include "kestrova/formats/source_image.hpp"
#include "kestrova/platform/fault.hpp"
#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/os_error.hpp"
#include "kestrova/platform/utf8.hpp"
#include "yolo/export_steps.hpp"

namespace kestrova::formats::yolo::export_ {
namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& p) { return platform::utf8::lossy(p.native()); }

// A failure whose code carries the value 0 is reported as EIO, so an error never holds the number
// that means success.
int error_number(const std::error_code& ec) { return ec.value() != 0 ? ec.value() : EIO; }

// Matches, in any letter case, the words that YAML 1.1 readers take for a boolean or null, so that
// yaml_name quotes a class called "No" or "off".
bool yaml_bool_or_null(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view word : {"y", "n", "no", "on", "yes", "off", "true", "null", "false"})
    if (lower == word) return true;
  return false;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

YoloExportError YoloExportError::create_dir(const fs::path& dir, int error) {
  return {Kind::CreateDir, path_text(dir), error};
}

YoloExportError YoloExportError::write(const fs::path& file, int error) {
  return {Kind::Write, path_text(file), error};
}

std::string YoloExportError::to_string() const {
  // An invalid pose has no operating system error to show; the other kinds add the error's text to
  // the path.
  switch (kind_) {
    case Kind::InvalidPose:
      return fmt::format(fmt::runtime(kInvalidPoseText), subject_);
    case Kind::CreateDir:
      return fmt::format(fmt::runtime(kCreateDirText), subject_, platform::os_error_text(os_error_));
    case Kind::CopyImage:
      return fmt::format(fmt::runtime(kCopyImageText), subject_, platform::os_error_text(os_error_));
    case Kind::Write:
      break;
  }
  return fmt::format(fmt::runtime(kWriteText), subject_, platform::os_error_text(os_error_));
}

void append_six_decimals(std::string& out, double value) {
  // The longest finite double has 309 digits before the point; with a sign, the point and six
  // decimals that makes 317 characters, so the buffer is large enough. std::to_chars ignores the
  // locale, so the decimal separator is always a point.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
  if (ec != std::errc()) end = buf;
  out.append(buf, end);
}

// Leaves a name bare only if YAML reads it back as the same text, and otherwise writes it in
// double quotes. "traffic light" stays bare, while "no", "3d", "a: b" and a name ending in a space
// are quoted. An empty name becomes a pair of quotes, and the test for it comes first because
// front() and back() need a character.
std::string yaml_name(std::string_view name) {
  bool bare = !name.empty() && (ascii_letter(name.front()) || name.front() == '_') && name.back() != ' ' &&
              !yaml_bool_or_null(name);
  for (char c : name)
    if (!(ascii_letter(c) || (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '.' || c == '_')) bare = false;
  if (bare) return std::string(name);

  std::string out = "\"";
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Where char is signed, bytes above 0x7F would be negative and pass for control characters in
    // the test below, so the comparison uses unsigned values.
    const auto c = static_cast<unsigned char>(name[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        // Each continue in this switch moves on to the next byte of the name, so an escaped
        // character is not also added raw at the end of the loop.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04x}", c);
      continue;
    }
    // YAML refuses the C1 controls other than U+0085, and U+FFFE and U+FFFF,
    // raw in a file.
    if (c == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F && next != 0x85) {
        out += fmt::format("\\u{:04x}", next);
        ++i;
        continue;
      }
    }
    // U+FFFE and U+FFFF are the bytes EF BF BE and EF BF BF. Other characters that begin with EF
    // fall through and are copied byte by byte.
    if (c == 0xEF && i + 2 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0xBF) {
      const auto last = static_cast<unsigned char>(name[i + 2]);
      if (last == 0xBE || last == 0xBF) {
        out += last == 0xBE ? "\\ufffe" : "\\uffff";
        i += 2;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

// Adds one line with the class and every point, scaled to the image's size: class 3 with the point
// (50, 20) in a 100 by 80 image gives "3 0.500000 0.250000". It divides without a check, so both
// sizes must be nonzero; run_export calls no line writer for an image with a zero side.
void append_point_line(std::string& out, domain::ClassId class_id, std::span<const domain::geometry::Point> points,
                       double width, double height) {
  out += fmt::to_string(class_id);
  for (const auto& p : points) {
    out += ' ';
    append_six_decimals(out, p.x / width);
    out += ' ';
    append_six_decimals(out, p.y / height);
  }
  out += '\n';
}

// Both train and val are written in every case, so an empty split borrows another one's folder.
// Train falls back to val and then test; val falls back to test and then train. With validation
// images only, both keys name images/val. If no image has a split, both point at the images folder
// itself.
std::string yaml_split_fields(std::span<const domain::ImageRecord> images) {
  bool train = false, val = false, test = false;
  for (const auto& image : images) {
    train |= image.split == domain::DatasetSplit::Train;
    val |= image.split == domain::DatasetSplit::Validation;
    test |= image.split == domain::DatasetSplit::Test;
  }
  if (!train && !val && !test) return "train: images\nval: images\n";
  const char* train_dir = train ? "train" : val ? "val" : "test";
  const char* val_dir = val ? "val" : test ? "test" : "train";
  std::string out = fmt::format("train: images/{}\nval: images/{}\n", train_dir, val_dir);
  if (test) out += "test: images/test\n";
  return out;
}

std::string data_yaml_text(std::span<const domain::ImageRecord> images, std::span<const domain::ClassDef> classes,
                           std::optional<std::uint32_t> keypoint_count) {
  // Sorts pointers, so the caller's order stays as it is and no class is copied. The sort is
  // stable, which keeps classes with equal ids in their given order.
  std::vector<const domain::ClassDef*> sorted;
  sorted.reserve(classes.size());
  for (const auto& c : classes) sorted.push_back(&c);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->id < b->id; });
  // No "path" line: trainers then take this file's own folder as the dataset root, wherever they
  // run from, while a relative "path" would be resolved against their own folders.
  std::string out = yaml_split_fields(images);
  out += "names:\n";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i) out += '\n';
    // Each id is written as a map key, so gaps in the numbering survive: ids 0 and 5 stay 0 and 5.
    out += fmt::format("  {}: {}", sorted[i]->id, yaml_name(sorted[i]->name));
  }
  out += '\n';
  // Only pose datasets pass a count. The second number is the amount of values for each keypoint,
  // and with a single keypoint the flip order can only map it to itself.
  if (keypoint_count) {
    out += fmt::format("kpt_shape: [{}, 3]\n", *keypoint_count);
    if (*keypoint_count == 1) out += "flip_idx: [0]\n";
  }
  return out;
}

// Swaps the extension for txt, or adds one if the file name has none. The last dot counts only
// after the first character of the name: "a.b/img" becomes "a.b/img.txt", ".hidden" becomes
// ".hidden.txt" and "x/img.jpg" becomes "x/img.txt".
std::string label_relative_path(std::string_view p) {
  const std::size_t slash = p.rfind('/');
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = p.rfind('.');
  std::string out;
  if (dot != std::string_view::npos && dot > name_start)
    out = std::string(p.substr(0, dot + 1));
  else
    out = std::string(p) + ".";
  out += "txt";
  return out;
}

namespace steps {

// Folders that already exist are no error. The second check refuses a path that is still not a
// directory although no error was reported.
std::expected<void, YoloExportError> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(YoloExportError::create_dir(dir, error_number(ec)));
  if (!fs::is_directory(dir, ec)) return std::unexpected(YoloExportError::create_dir(dir, ENOTDIR));
  return {};
}

// Runs before the first image, so both folders exist even when there is nothing to export.
std::expected<void, YoloExportError> create_output_folders(const fs::path& out_dir) {
  if (auto r = create_dirs(out_dir / kImagesFolder); !r) return r;
  return create_dirs(out_dir / kLabelsFolder);
}

// The export path defaults to the image's own relative path. Both are checked because the one is
// read below the source folder and the other written below the output folder; an empty path is
// refused too.
std::expected<std::string, YoloExportError> export_path_of(const domain::ImageRecord& image,
                                                           const ExportPaths& export_paths) {
  auto it = export_paths.find(image.id);
  std::string p = it != export_paths.end() ? it->second : image.relative_path;
  // Records may come from a project written elsewhere: neither path may leave
  // its folder.
  const auto escapes = [](std::string_view s) { return s.empty() || domain::image::path_escapes_root(s); };
  if (escapes(image.relative_path) || escapes(p))
    return std::unexpected(YoloExportError::copy_image(image.relative_path, EINVAL));
  return p;
}

// Paths are resolved against source_dir, while the root given to the copy is the dataset root if
// one is set. A result of false means the image was skipped, which is not an error.
std::expected<bool, YoloExportError> copy_image(const domain::ImageRecord& image, const fs::path& source_dir,
                                                const fs::path& destination, const ExportCtx& ctx,
                                                std::vector<ImportDiagnostic>& warnings) {
  const fs::path& root = ctx.dataset_root.empty() ? source_dir : ctx.dataset_root;
  auto copied = source_image::copy_or_skip(root, source_dir / image.relative_path, destination, image.relative_path,
                                           warnings);
  if (!copied) return std::unexpected(YoloExportError::copy_image(image.relative_path, copied.error()));
  return *copied;
}

std::expected<void, YoloExportError> write_file(const fs::path& file, std::string_view content) {
  // A nonzero number from this hook is reported as the write's error before the file is opened or
  // cut to zero length.
  if (const int injected = platform::fault::before_file_operation(); injected != 0)
    return std::unexpected(YoloExportError::write(file, injected));
  platform::fd_io::UniqueFd fd(platform::fd_io::open_retrying(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (!fd.valid()) return std::unexpected(YoloExportError::write(file, errno));
  // One write may take only part of the data, so the loop drops what was taken and goes on with
  // the rest; an interrupted call is simply repeated. Empty content skips the loop and leaves an
  // empty file.
  while (!content.empty()) {
    const ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(YoloExportError::write(file, errno));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only on close, so the result is checked here.
  if (fd.close() != 0) return std::unexpected(YoloExportError::write(file, errno));
  return {};
}

// Copies the image before it writes the label, so a skipped image gets no new label file. Export
// paths may contain subfolders, which are created below both the images and the labels folder.
std::expected<bool, YoloExportError> write_image(const domain::ImageRecord& image, const fs::path& source_dir,
                                                 const fs::path& out_dir, const std::string& export_path,
                                                 std::string_view label, const ExportCtx& ctx,
                                                 std::vector<ImportDiagnostic>& warnings) {
  const fs::path destination = out_dir / kImagesFolder / export_path;
  if (auto r = create_dirs(destination.parent_path()); !r) return std::unexpected(std::move(r.error()));
  auto copied = copy_image(image, source_dir, destination, ctx, warnings);
  if (!copied || !*copied) return copied;
  const fs::path label_path = out_dir / kLabelsFolder / label_relative_path(export_path);
  if (auto r = create_dirs(label_path.parent_path()); !r) return std::unexpected(std::move(r.error()));
  if (auto r = write_file(label_path, label); !r) return std::unexpected(std::move(r.error()));
  return true;
}

}  // namespace steps

std::expected<ExportSummary, YoloExportError> run_export(std::span<const domain::ImageRecord> images,
                                                         const AnnotationsByImage& annotations,
                                                         std::span<const domain::ClassDef> classes,
                                                         const fs::path& source_dir, const fs::path& out_dir,
                                                         const ExportPaths& export_paths, const ExportCtx& ctx,
                                                         const LineWriter& lines) {
  if (auto r = steps::create_output_folders(out_dir); !r) return std::unexpected(std::move(r.error()));
  ExportSummary summary;
  std::string label;
  const std::uint64_t total = images.size();
  for (std::size_t i = 0; i < images.size(); ++i) {
    const domain::ImageRecord& image = images[i];
    // Checked before each image, so one that was started is finished. A cancelled export returns
    // the counts so far as a success and writes no data.yaml.
    if (ctx.cancelled()) {
      summary.cancelled = true;
      return summary;
    }
    auto p = steps::export_path_of(image, export_paths);
    if (!p) return std::unexpected(std::move(p.error()));
    // One buffer serves all images; without the clear, a label file would repeat the lines of the
    // images before it.
    label.clear();
    std::uint64_t lines_written = 0;
    if (image.width == 0 || image.height == 0) {
      // Nothing can be normalised by a zero size: the image goes out with an
      // empty label file.
      summary.diagnostics.push_back(ImportDiagnostic::warning(
          image.relative_path,
          domain::DomainError(domain::DomainError::InvalidDimensions{image.width, image.height}).to_string()));
    } else if (auto it = annotations.find(image.id); it != annotations.end()) {
      for (const domain::Annotation& annotation : it->second)
        lines_written += lines(image, annotation, label, summary.diagnostics);
    }
    auto written = steps::write_image(image, source_dir, out_dir, *p, label, ctx, summary.diagnostics);
    if (!written) return std::unexpected(std::move(written.error()));
    // Lines are counted only once their image is written, so the totals leave out skipped images.
    // Progress below advances for those as well.
    if (*written) {
      ++summary.images_written;
      summary.annotations_written += lines_written;
    }
    ctx.report(i + 1, total);
  }
  // Written last, after every image has been handled without a hard error.
  if (auto r = steps::write_file(out_dir / kDataYamlName, data_yaml_text(images, classes)); !r)
    return std::unexpected(std::move(r.error()));
  return summary;
}

std::expected<ExportSummary, YoloExportError> export_yolo_detection(std::span<const domain::ImageRecord> images,
                                                                    const AnnotationsByImage& annotations,
                                                                    std::span<const domain::ClassDef> classes,
                                                                    const fs::path& source_dir, const fs::path& out_dir,
                                                                    const ExportPaths& export_paths,
                                                                    const ExportCtx& ctx) {
  // A line writer appends whole lines and returns how many it added. A shape other than a box adds
  // a warning and no line, yet its image is still exported.
  auto line = [](const domain::ImageRecord& image, const domain::Annotation& a, std::string& out,
                 std::vector<ImportDiagnostic>& warnings) -> std::uint64_t {
    const auto* box = a.geometry.get_if<domain::geometry::Box>();
    if (!box) {
      warnings.push_back(export_skips::skip_warning(export_skips::Target::YoloDetection, image, a));
      return 0;
    }
    const double w = image.width, h = image.height;
    out += fmt::to_string(a.class_id);
    // The stored corner becomes a centre, and all four values are scaled to the image. A box at
    // (10, 20) of 30 by 40 in a 100 by 200 image gives 0.25, 0.2, 0.3 and 0.2: the centre is (10 +
    // 15) / 100 and (20 + 20) / 200.
    for (double v :
         {(box->x + 0.5 * box->width) / w, (box->y + 0.5 * box->height) / h, box->width / w, box->height / h}) {
      out += ' ';
      append_six_decimals(out, v);
    }
    out += '\n';
    return 1;
  };
  return run_export(images, annotations, classes, source_dir, out_dir, export_paths, ctx, line);
}

}  // namespace kestrova::formats::yolo::export_
