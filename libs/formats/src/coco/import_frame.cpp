/*
 * Does the shared work of a COCO import before annotations are handled: loading the text, turning
 * categories into classes and image entries into records. For one file, the caller's loop reads
 * the text, parses it, then calls add_categories and add_images, which fill the FileMaps used to
 * resolve annotation references. Class names and used ids carry over between files, so a category
 * name seen twice keeps one class, while the id maps start afresh with each file. Problems with
 * single images become diagnostics and the rest of the file goes on.
 */
#include "coco/import_frame.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "kestrova/domain/class_name_limit.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/domain/layout.hpp"
#include "kestrova/domain/number_text.hpp"
#include "kestrova/formats/class_palette.hpp"
#include "kestrova/formats/prefetch.hpp"
#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/os_error.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::formats::coco::frame {
namespace fs = std::filesystem;

std::expected<std::string, std::string> read_text(const fs::path& path) {
  const platform::fd_io::UniqueFd fd(platform::fd_io::open_retrying(path.c_str(), O_RDONLY));
  if (!fd.valid()) return std::unexpected(platform::os_error_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(platform::os_error_text(errno));
  std::string text;
  // The size is a hint: the file may change while it is read.
  std::size_t size = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
  // The spare byte lets one pass see the end: a 100-byte file gets a 101-byte buffer, 100 bytes
  // arrive, and the short fill ends the loop. It also keeps the buffer non-empty for a reported
  // size of zero, so that doubling works.
  text.resize(size + 1);
  std::size_t have = 0;
  for (;;) {
    const auto got = platform::fd_io::read_full(fd.get(), std::as_writable_bytes(std::span(text).subspan(have)));
    if (!got) return std::unexpected(platform::os_error_text(got.error()));
    have += *got;
    // A buffer that is not full means the end of the file was reached. A full one means the file
    // is longer than its reported size, so the buffer doubles and reading goes on after the bytes
    // already held.
    if (have < text.size()) break;
    text.resize(text.size() * 2);
  }
  text.resize(have);
  if (!platform::utf8::is_valid(text)) return std::unexpected(std::string(detection::kNotUtf8));
  return text;
}

// The limit counts bytes, not characters, and the first name over it refuses the file as a whole.
std::expected<void, std::string> check_category_names(std::span<const polygon::CocoCategoryRaw> categories) {
  for (const auto& category : categories)
    if (category.name.size() > domain::project::kMaxClassNameBytes)
      return std::unexpected(std::string(domain::project::kClassNameTooLong));
  return {};
}

// A known name reuses its class even when this file gives it another category id. A new name tries
// to keep the file's own id, and takes a free one only if an earlier class holds it. The classes,
// by_name and used must grow together, since later categories are checked against all three.
void add_categories(std::span<const polygon::CocoCategoryRaw> categories, ClassNames& names,
                    std::vector<domain::ClassDef>& classes, FileMaps& maps) {
  for (const auto& category : categories) {
    domain::ClassId id = 0;
    if (const auto known = names.by_name.find(category.name); known != names.by_name.end()) {
      id = known->second;
    } else {
      // Only the low 32 bits are kept, so 4294967297 becomes 1 and -1 becomes 4294967295; a clash
      // that this causes is settled through the used ids.
      const auto candidate = static_cast<domain::ClassId>(static_cast<std::uint64_t>(category.id) & 0xFFFFFFFFu);
      id = names.used.contains(candidate) ? detection::first_free_class_id(classes) : candidate;
      // The colour index is the class count before this push, so the first class takes colour 0.
      classes.push_back(domain::ClassDef{id, category.name, std::string(class_color(classes.size()))});
      names.by_name.emplace(category.name, id);
      names.used.insert(id);
    }
    // A category id repeated within a file points to the class of its last entry.
    maps.categories.insert_or_assign(category.id, id);
  }
}

namespace {

struct Probe {
  std::string relative_path;
  // Not read when the relative path escapes: nothing was opened for it.
  std::expected<image_engine::ImageDimensions, image_engine::ImageEngineError> dimensions{};
};

}  // namespace

// Works in two passes: the first resolves paths and reads sizes in batches, the second walks the
// images in file order to add diagnostics and records. An image that fails gets no entry in the
// maps, so its annotations are later reported as referring to an unknown image.
void add_images(std::vector<polygon::CocoImageRaw>&& images, const fs::path& dataset_root, const fs::path& images_folder,
                const fs::path& annotations_file, detection::detail::DimensionReader read_dimensions,
                ImportResult& result, FileMaps& maps) {
  std::vector<Probe> probes;
  probes.reserve(images.size());
  const auto probe = [&](const polygon::CocoImageRaw& image) {
    auto [full, relative] =
        detection::resolve_image_path(dataset_root, images_folder, annotations_file, image.file_name);
    Probe p{std::move(relative)};
    if (!domain::image::path_escapes_root(p.relative_path)) p.dimensions = read_dimensions(full);
    return p;
  };
  const std::span<const polygon::CocoImageRaw> all(images);
  // The last batch may be shorter. Results are appended in batch order because the second pass
  // pairs probes[i] with images[i].
  for (std::size_t at = 0; at < all.size(); at += prefetch::kBatchSize) {
    auto batch = prefetch::map_bounded(all.subspan(at, std::min(prefetch::kBatchSize, all.size() - at)), probe);
    for (auto& p : batch) probes.push_back(std::move(p));
  }

  const domain::DatasetSplit file_split = detection::split_of_annotation_file(annotations_file);
  result.images.reserve(result.images.size() + images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto& image = images[i];
    auto& p = probes[i];
    if (domain::image::path_escapes_root(p.relative_path)) {
      error(result, std::string(detection::kImageEscapes), image.file_name);
      continue;
    }
    if (!p.dimensions) {
      error(result, fmt::format(fmt::runtime(detection::kUnreadableImage), p.dimensions.error().message()),
            p.relative_path);
      continue;
    }
    const auto [width, height] = *p.dimensions;
    // The sizes are compared only when both are declared. The measured size wins: 640x480 declared
    // against 480x640 measured gives a warning and a 480x640 record.
    if (image.width && image.height &&
        (*image.width != static_cast<double>(width) || *image.height != static_cast<double>(height))) {
      result.diagnostics.push_back(ImportDiagnostic::warning(
          p.relative_path, fmt::format(fmt::runtime(detection::kDeclaredDimensions),
                                       domain::number_text::message_number(*image.width),
                                       domain::number_text::message_number(*image.height), width, height)));
    }
    auto record = domain::ImageRecord::make(p.relative_path, width, height);
    if (!record) {
      error(result, fmt::format(fmt::runtime(detection::kInvalidDimensions), record.error().to_string()),
            p.relative_path);
      continue;
    }
    record->split = domain::layout::split_from_path(fs::path(p.relative_path));
    // A split found in the image's path takes precedence; the one taken from the annotation file
    // only fills the gap.
    if (record->split == domain::DatasetSplit::Unassigned) record->split = file_split;
    // The id is taken before the record is moved away. If an image id repeats, annotations go to
    // the later record, though both records stay in the result.
    maps.images.insert_or_assign(image.id, record->id);
    result.images.push_back(std::move(*record));
  }
}

}  // namespace kestrova::formats::coco::frame
