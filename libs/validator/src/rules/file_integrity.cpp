/*
 * Checks image files and their paths, taking what is known about the files from the input and
 * opening none itself. Missing, empty and unreadable images are reported first, then shared paths,
 * then paths that leave the project or use backslashes, and last those that differ only by letter
 * case. Both group checks sort (key, image index) pairs and walk the runs of equal keys, first
 * with the path as key, then with its lower case. The keys are views, so the strings behind them
 * must stay in place until the walk ends.
 */
#include "kestrova/validator/rules/file_integrity.hpp"

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>

#include "kestrova/domain/image.hpp"
#include "kestrova/platform/utf8.hpp"
#include "paths.hpp"

namespace kestrova::validator::rules::file_integrity {
namespace {

using platform::json::Value;

Finding path_finding(std::string_view rule, std::string_view message, std::string_view advice,
                     const domain::ImageRecord& image) {
  Value evidence = Value::object();
  evidence["relativePath"] = image.relative_path;
  return Finding::of(rule, std::string(message) + image.relative_path)
      .on_image(image.id)
      .advice(advice)
      .with_evidence(std::move(evidence));
}

using Keyed = std::vector<std::pair<std::string_view, std::size_t>>;

// By key, ties in image-list order. Image lists often come in path order already.
void sort_keyed(Keyed& keyed) {
  // Pairs compare by key, then by image index, which gives the tie order: ("a", 0) comes before
  // ("a", 3). The linear check spares a sorted list the sort.
  if (!std::is_sorted(keyed.begin(), keyed.end())) std::sort(keyed.begin(), keyed.end());
}

// Calls `visit` with every group of two or more images of equal key in the sorted `keyed`,
// members in image-list order. A sort rather than a hash map: no allocation per image.
template <class Visit>
void for_each_group(const Keyed& keyed, std::span<const domain::ImageRecord> images, Visit&& visit) {
  std::vector<const domain::ImageRecord*> members;
  for (std::size_t start = 0; start < keyed.size();) {
    std::size_t end = start + 1;
    while (end < keyed.size() && keyed[end].first == keyed[start].first) ++end;
    // Keys a, a, b form the runs 0 to 2, which is visited, and 2 to 3, a single image, which is
    // skipped.
    if (end - start >= 2) {
      // One vector serves every group, so a visitor must not hold on to it after it returns.
      members.clear();
      for (std::size_t i = start; i < end; ++i) members.push_back(&images[keyed[i].second]);
      visit(members);
    }
    start = end;
  }
}

void letter_case_clash(const std::vector<const domain::ImageRecord*>& records, std::vector<Finding>& out) {
  std::vector<std::string_view> distinct;
  distinct.reserve(records.size());
  for (const auto* record : records) distinct.push_back(record->relative_path);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // Equal lower-case keys can also come from one path used repeatedly, which duplicate_paths
  // reports. With A.png, a.png and a.png two distinct paths remain, and all three records get a
  // finding.
  if (distinct.size() < 2) return;
  // Built once per group: a group of n records would otherwise copy n lists of n paths.
  Value shared = Value::object();
  paths::add_listed(shared, "collidesWith", distinct, [](std::string_view p) { return std::string(p); });
  for (const auto* record : records) {
    // Each record needs its own copy, as relativePath differs. The shared list names all spellings
    // in the group, up to the cap, so it can include the record's own.
    Value evidence = shared;
    evidence["relativePath"] = record->relative_path;
    out.push_back(Finding::of("file.path_not_normalised",
                              "path differs from another image's only by letter case: " + record->relative_path)
                      .on_image(record->id)
                      .advice("Rename one of them; these collapse into one file on case-insensitive systems.")
                      .with_evidence(std::move(evidence)));
  }
}

// Lower-case ASCII without upper-case letters is its own lower case.
bool folds_to_itself(std::string_view path) {
  // Where char is signed, bytes from 0x80 up are negative, so without the cast they would pass as
  // ASCII. Any such byte gives false, even if the text has no upper case; the caller then decodes
  // it.
  return std::none_of(path.begin(), path.end(),
                      [](char c) { return static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z'); });
}

}  // namespace

namespace {

// The images' paths, sorted.
Keyed sorted_paths(std::span<const domain::ImageRecord> images) {
  Keyed keyed;
  keyed.reserve(images.size());
  // The index leads back from a sorted key to its image; the key itself views the image's own path
  // string.
  for (std::size_t i = 0; i < images.size(); ++i) keyed.emplace_back(images[i].relative_path, i);
  sort_keyed(keyed);
  return keyed;
}

std::vector<Finding> duplicate_paths(std::span<const domain::ImageRecord> images, const Keyed& sorted) {
  std::vector<Finding> out;
  for_each_group(sorted, images, [&](const std::vector<const domain::ImageRecord*>& records) {
    for (const auto* record : records)
      out.push_back(path_finding("file.duplicate_image_path", "multiple images share the path ",
                                 "Rename or remove the duplicate entries.", *record));
  });
  return out;
}

}  // namespace

std::vector<Finding> duplicate_image_paths(const ValidationInput& input) {
  return duplicate_paths(input.images, sorted_paths(input.images));
}

std::vector<Finding> check(const ValidationInput& input) {
  std::vector<Finding> out;
  const auto& missing = *input.missing_images;
  const auto& facts = *input.host_facts;
  for (const auto& image : input.images)
    if (missing.contains(image.id))
      out.push_back(path_finding("file.missing_image", "source image file is missing: ",
                                 "Restore the file, or remove this image from the project.", image));
  // An image in both sets is reported as zero-byte only. The missing check above is separate, so
  // it can add its own finding for the same image.
  for (const auto& image : input.images) {
    if (facts.zero_byte_images.contains(image.id))
      out.push_back(path_finding("file.zero_byte", "image file has no content: ",
                                 "Restore the file from a backup or re-copy it, or remove this image.", image));
    else if (facts.unreadable_images.contains(image.id))
      out.push_back(path_finding("file.unreadable", "image file cannot be read: ",
                                 "Check the file's permissions and that its drive or share is connected.", image));
  }
  const Keyed by_path = sorted_paths(input.images);
  std::vector<Finding> duplicates = duplicate_paths(input.images, by_path);
  std::move(duplicates.begin(), duplicates.end(), std::back_inserter(out));

  std::vector<std::string> lowered;
  // by_lower holds views into these strings, and growth of the vector would move them and leave
  // the views dangling. The count is an upper bound: paths that are not valid UTF-8 are counted
  // here but never added below.
  lowered.reserve(static_cast<std::size_t>(std::count_if(
      input.images.begin(), input.images.end(), [](const auto& image) { return !folds_to_itself(image.relative_path); })));
  Keyed by_lower;
  by_lower.reserve(input.images.size());
  for (std::size_t i = 0; i < input.images.size(); ++i) {
    const domain::ImageRecord& image = input.images[i];
    const std::string& path = image.relative_path;
    // A path gets at most one of these two findings; one that leaves the project is not also
    // reported for its backslashes.
    if (domain::image::path_escapes_root(path))
      out.push_back(path_finding("file.path_outside_project", "image path leaves the project folder: ",
                                 "Copy the image into the project and use a path inside it.", image));
    else if (path.find('\\') != std::string::npos)
      out.push_back(path_finding("file.path_not_normalised", "image path uses backslashes: ",
                                 "Use forward slashes so the path works on every system.", image));
    // Text that is not UTF-8 cannot be decoded; its bytes stand for themselves.
    if (folds_to_itself(path) || !platform::utf8::is_valid(path))
      by_lower.emplace_back(path, i);
    else
      by_lower.emplace_back(lowered.emplace_back(platform::utf8::to_lower(path)), i);
  }
  // Where every path is its own lower case, a group of one key is a group of one path: no clash.
  if (lowered.empty()) return out;
  // The order of by_path does not carry over: B.png sorts before a.png, but b.png after it.
  sort_keyed(by_lower);
  for_each_group(by_lower, input.images,
                 [&](const std::vector<const domain::ImageRecord*>& records) { letter_case_clash(records, out); });
  return out;
}

}  // namespace kestrova::validator::rules::file_integrity
