#include "kestrova/validator/rules/file_integrity.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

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

template <class Key>
using Groups = std::unordered_map<Key, std::vector<const domain::ImageRecord*>>;

void letter_case_clashes(const Groups<std::string>& groups, std::vector<Finding>& out) {
  for (const auto& [lower, records] : groups) {
    if (records.size() < 2) continue;
    std::vector<std::string_view> distinct;
    distinct.reserve(records.size());
    for (const auto* record : records) distinct.push_back(record->relative_path);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    if (distinct.size() < 2) continue;
    // Built once per group: a group of n records would otherwise copy n lists of n paths.
    Value shared = Value::object();
    paths::add_listed(shared, "collidesWith", distinct, [](std::string_view p) { return std::string(p); });
    for (const auto* record : records) {
      Value evidence = shared;
      evidence["relativePath"] = record->relative_path;
      out.push_back(Finding::of("file.path_not_normalised",
                                "path differs from another image's only by letter case: " + record->relative_path)
                        .on_image(record->id)
                        .advice("Rename one of them; these collapse into one file on case-insensitive systems.")
                        .with_evidence(std::move(evidence)));
    }
  }
}

}  // namespace

std::vector<Finding> duplicate_image_paths(const ValidationInput& input) {
  std::vector<Finding> out;
  std::unordered_map<std::string_view, std::vector<const domain::ImageRecord*>> groups;
  for (const auto& image : input.images) groups[image.relative_path].push_back(&image);
  for (const auto& [path, records] : groups) {
    if (records.size() < 2) continue;
    for (const auto* record : records)
      out.push_back(path_finding("file.duplicate_image_path", "multiple images share the path ",
                                 "Rename or remove the duplicate entries.", *record));
  }
  return out;
}

std::vector<Finding> check(const ValidationInput& input) {
  std::vector<Finding> out;
  const auto& missing = *input.missing_images;
  const auto& facts = *input.host_facts;
  for (const auto& image : input.images)
    if (missing.contains(image.id))
      out.push_back(path_finding("file.missing_image", "source image file is missing: ",
                                 "Restore the file, or remove this image from the project.", image));
  for (const auto& image : input.images) {
    if (facts.zero_byte_images.contains(image.id))
      out.push_back(path_finding("file.zero_byte", "image file has no content: ",
                                 "Restore the file from a backup or re-copy it, or remove this image.", image));
    else if (facts.unreadable_images.contains(image.id))
      out.push_back(path_finding("file.unreadable", "image file cannot be read: ",
                                 "Check the file's permissions and that its drive or share is connected.", image));
  }
  std::vector<Finding> duplicates = duplicate_image_paths(input);
  std::move(duplicates.begin(), duplicates.end(), std::back_inserter(out));

  Groups<std::string> by_lower;
  for (const auto& image : input.images) {
    const std::string& path = image.relative_path;
    if (domain::image::path_escapes_root(path))
      out.push_back(path_finding("file.path_outside_project", "image path leaves the project folder: ",
                                 "Copy the image into the project and use a path inside it.", image));
    else if (path.find('\\') != std::string::npos)
      out.push_back(path_finding("file.path_not_normalised", "image path uses backslashes: ",
                                 "Use forward slashes so the path works on every system.", image));
    // Text that is not UTF-8 cannot be decoded; its bytes stand for themselves.
    by_lower[platform::utf8::is_valid(path) ? platform::utf8::to_lower(path) : path].push_back(&image);
  }
  letter_case_clashes(by_lower, out);
  return out;
}

}  // namespace kestrova::validator::rules::file_integrity
