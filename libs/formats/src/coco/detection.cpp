/*
 * Reads COCO detection JSON into raw records and locates on disk the picture that a listed file
 * name stands for. The import goes through `frame::run`, which is handed the parser and a lambda
 * that turns a raw bbox into a box geometry. Image lookup tries the images folder, then the
 * annotation file's own folder, then a folder named after the subset, and at last falls back to
 * the plain images folder path. The subset is cut out of the annotation file's name and also
 * decides the dataset split. The functions share no state, and disk tests report failure through
 * error codes, so a missing path means "not here" instead of an exception.
 */
#include "kestrova/formats/coco/detection.hpp"

#include <algorithm>
#include <unordered_set>

#include "coco/import_frame.hpp"
#include "kestrova/formats/coco/parse_failure.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/domain/layout.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::formats::coco::detection {
namespace fs = std::filesystem;

std::expected<CocoDetectionFileRaw, std::string> parse_coco_detection_file(std::string_view text) {
  auto parsed = platform::json::from_text<CocoDetectionFileRaw>(text);
  if (!parsed) return std::unexpected(parse_failure_text(text, parsed.error()));
  // Runs on the parsed document before anything is returned, so a category name problem fails the
  // file as a whole, just as broken JSON does.
  if (auto names = frame::check_category_names(parsed->categories); !names) return std::unexpected(names.error());
  // `parsed` is an expected of another type than the result, so without the move the whole
  // document would be copied.
  return std::move(*parsed);
}

namespace {

// A path's components as the importers compare them: empty parts and "." left out.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  bool first = true;
  for (const auto& part : path) {
    const std::string text = part.string();
    // A leading "." is kept: "./a/./b/" gives ".", "a", "b", while "a//b/" gives "a", "b". So
    // "./a" and "a" do not compare equal here.
    if (text.empty() || (text == "." && !first)) continue;
    first = false;
    parts.push_back(text);
  }
  return parts;
}

// Follows links. A missing or unreadable path gives false, because the error-code overload does
// not throw.
bool names_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// `path` relative to the images folder as "/"-joined text: the folder's leading components
// removed when it starts with them, else the whole path.
std::string relative_to_folder(const fs::path& path, const fs::path& images_folder) {
  const auto full = components(path);
  const auto folder = components(images_folder);
  std::size_t skip = 0;
  // The size test must come first: `std::equal` reads as many parts from `full` as `folder` has.
  // Whole components are compared, so "data/img" is not taken as a prefix of "data/img2/a.jpg".
  if (folder.size() <= full.size() && std::equal(folder.begin(), folder.end(), full.begin())) skip = folder.size();
  std::string relative;
  for (std::size_t i = skip; i < full.size(); ++i) {
    // An absolute path has "/" as its first component; the test on the last character keeps
    // "/data/a.jpg" from becoming "//data/a.jpg".
    if (!relative.empty() && relative.back() != '/') relative += '/';
    relative += full[i];
  }
  relative = platform::utf8::lossy(relative);
  for (char& c : relative)
    if (c == '\\') c = '/';
  return relative;
}

// Inside the dataset root once links are followed.
bool inside_root(const fs::path& path, const fs::path& canonical_root) {
  std::error_code ec;
  // `canonical` needs an existing path, so one that cannot be resolved counts as outside. The root
  // must already be canonical, or the two would not be comparable.
  const fs::path real = fs::canonical(path, ec);
  return !ec && domain::layout::starts_with_components(real.native(), canonical_root.native());
}

// Touches the bytes A to Z alone, so the length stays the same and multi-byte UTF-8 characters
// pass through unchanged.
std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The folders of `parent` whose name differs from `name` only in ASCII letter case, in byte
// order; `name` itself left out.
std::vector<fs::path> other_spellings(const fs::path& parent, const std::string& name) {
  std::vector<fs::path> out;
  const std::string lower = ascii_lower(name);
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string entry = it->path().filename().native();
    // Lower-casing keeps the length, so names of another size are dropped before a lowered copy is
    // made.
    if (entry != name && entry.size() == lower.size() && ascii_lower(entry) == lower) out.push_back(parent / entry);
  }
  // Directory listings come in no set order; sorting makes the same folder win on every run when
  // several spellings hold the image.
  std::sort(out.begin(), out.end());
  return out;
}

// The image in the folder the annotation file's subset names, in any ASCII letter case,
// beneath the images folder, else beneath the dataset root.
std::optional<fs::path> in_subset_folder(const fs::path& dataset_root, const fs::path& images_folder,
                                         const fs::path& annotations_file, std::string_view file_name) {
  const auto subset = subset_folder_name(annotations_file);
  if (!subset) return std::nullopt;
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(dataset_root, ec);
  if (ec) return std::nullopt;
  // The file's own spelling first; the folder is listed only when the image is not there.
  const auto beneath = [&](const fs::path& parent) -> std::optional<fs::path> {
    const auto in = [&](const fs::path& folder) -> std::optional<fs::path> {
      fs::path image = folder / fs::path(file_name);
      // A link may lead out of the dataset, so being a regular file is not enough: the resolved
      // target must also lie beneath the root.
      if (names_regular_file(image) && inside_root(image, canonical_root)) return image;
      return std::nullopt;
    };
    if (auto found = in(parent / *subset)) return found;
    for (const fs::path& folder : other_spellings(parent, *subset))
      if (auto found = in(folder)) return found;
    return std::nullopt;
  };
  if (auto found = beneath(images_folder)) return found;
  // With the images folder equal to the dataset root, a second search would only repeat the first.
  if (components(images_folder) == components(dataset_root)) return std::nullopt;
  return beneath(dataset_root);
}

}  // namespace

// Gives the part of the file name between a known prefix and ".json". The match is case-sensitive,
// and folders in the path play no part.
std::optional<std::string> subset_folder_name(const fs::path& annotations_file) {
  constexpr std::string_view kSuffix = ".json";
  const std::string name = annotations_file.filename().native();
  if (!name.ends_with(kSuffix)) return std::nullopt;
  for (const std::string_view task : kSubsetFilePrefixes) {
    // At least one character must remain between prefix and suffix. This also keeps the length
    // computed for `substr` from wrapping below zero.
    if (name.size() <= task.size() + kSuffix.size() || !name.starts_with(task)) continue;
    std::string subset = name.substr(task.size(), name.size() - task.size() - kSuffix.size());
    // As a folder name these would mean the parent folder itself or the one above it, not a
    // subset.
    if (subset == "." || subset == "..") return std::nullopt;
    return subset;
  }
  return std::nullopt;
}

bool is_keypoint_file(const fs::path& annotations_file) {
  return annotations_file.filename().native().starts_with(kKeypointFilePrefix);
}

// Judges by the subset text alone: a folder called "train" above the file does not change the
// result, and a name without a subset stays Unassigned.
domain::DatasetSplit split_of_annotation_file(const fs::path& annotations_file) {
  const auto subset = subset_folder_name(annotations_file);
  return subset ? domain::layout::split_from_path_text(*subset) : domain::DatasetSplit::Unassigned;
}

// Returns the path to open and the name relative to the images folder. The order of the lookups is
// the precedence: a file in the images folder hides one of the same name beside the annotations or
// in a subset folder.
std::pair<fs::path, std::string> resolve_image_path(const fs::path& dataset_root, const fs::path& images_folder,
                                                    const fs::path& annotations_file, std::string_view file_name) {
  fs::path in_folder = images_folder / fs::path(file_name);
  // The escape test stands first, so an escaping name is not probed on disk; it goes back
  // unchanged and skips the other lookups.
  if (domain::image::path_escapes_root(file_name) || names_regular_file(in_folder))
    return {std::move(in_folder), std::string(file_name)};
  const fs::path parent = annotations_file.parent_path();
  // Empty when the annotation file is given as a bare name; the lookup beside it is then left out.
  if (!parent.empty()) {
    fs::path beside = parent / fs::path(file_name);
    if (names_regular_file(beside)) {
      // Must be computed before `beside` is moved into the result.
      std::string relative = relative_to_folder(beside, images_folder);
      return {std::move(beside), std::move(relative)};
    }
  }
  if (auto found = in_subset_folder(dataset_root, images_folder, annotations_file, file_name)) {
    const auto folder = components(images_folder);
    const auto full = components(*found);
    // Strictly fewer parts: the image has to lie beneath the folder, and then its relative name
    // holds no leading "..".
    if (folder.size() < full.size() && std::equal(folder.begin(), folder.end(), full.begin())) {
      std::string relative = relative_to_folder(*found, images_folder);
      return {std::move(*found), std::move(relative)};
    }
    // Outside the images folder: its ".." path makes the import refuse it as leaving the folder,
    // whatever form the folders were given in.
    std::string relative = platform::utf8::lossy(found->lexically_relative(images_folder).native());
    if (domain::image::path_escapes_root(relative)) return {std::move(*found), std::move(relative)};
  }
  // Nothing was found: the caller gets the expected location, which need not exist.
  return {std::move(in_folder), std::string(file_name)};
}

// Smallest id not in use: ids 0, 1, 3 give 2, and an empty list gives 0. Duplicates collapse in
// the set, and gaps are filled before the range grows.
domain::ClassId first_free_class_id(std::span<const domain::ClassDef> classes) {
  std::unordered_set<domain::ClassId> used;
  for (const auto& c : classes) used.insert(c.id);
  domain::ClassId id = 0;
  while (used.contains(id)) ++id;
  return id;
}

std::string file_label(const fs::path& annotations_file) {
  // The last component, "." parts ignored; a path that ends in ".." or in a root has no name.
  const auto parts = components(annotations_file);
  // True for an empty path. A trailing slash does no harm, since "sets/a.json/" still ends in the
  // component "a.json".
  if (parts.empty()) return {};
  const std::string& last = parts.back();
  if (last == ".." || last == "." || last == "/") return {};
  return platform::utf8::lossy(last);
}

namespace detail {

// The dimension reader is a parameter, so the whole import can run with another way of getting
// image sizes.
ImportResult import_detection(const fs::path& dataset_root, const fs::path& images_folder,
                              std::span<const fs::path> annotation_files, const platform::work::Controls& controls,
                              const domain::UserId& user, DimensionReader read_dimensions) {
  return frame::run<CocoDetectionFileRaw>(
      dataset_root, images_folder, annotation_files, controls, user, read_dimensions, domain::SourceFormat::CocoDetection,
      parse_coco_detection_file,
      [](const CocoAnnotationRaw& raw) -> std::expected<domain::Geometry, std::string> {
        const auto [x, y, w, h] = raw.bbox;
        auto geometry = domain::Geometry::new_box(x, y, w, h);
        // A box that `new_box` rejects becomes an error text for this annotation, with the
        // geometry's own reason filled into the message.
        if (!geometry) return std::unexpected(fmt::format(fmt::runtime(kDegenerateBbox), geometry.error().to_string()));
        return std::move(*geometry);
      });
}

}  // namespace detail

ImportResult import_coco_detection_multi_controlled(const fs::path& dataset_root, const fs::path& images_folder,
                                                    std::span<const fs::path> annotation_files,
                                                    const platform::work::Controls& controls, const domain::UserId& user) {
  return detail::import_detection(dataset_root, images_folder, annotation_files, controls, user,
                                  image_engine::read_image_dimensions);
}

}  // namespace kestrova::formats::coco::detection
