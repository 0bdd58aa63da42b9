/*
 * Finds COCO annotation files by name in a folder and its direct subfolders, and puts them in a
 * stable order by split. `collect_coco_json_files` drives it: the listing helper feeds it entries,
 * the name tests filter them, and `split_rank` orders what is left. Paths that cannot be read are
 * passed over without an error, so an empty result can also mean an unreadable folder.
 */
#include "kestrova/formats/coco/discovery.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "kestrova/platform/utf8.hpp"

namespace kestrova::formats::coco {
namespace fs = std::filesystem;

bool is_keypoint_json_name(std::string_view name) {
  return name.starts_with("person_keypoints_") && name.ends_with(".json");
}

bool is_coco_json_name(std::string_view name) {
  // Names that are not valid UTF-8 are turned away before any pattern is tried. The patterns
  // themselves are case-sensitive.
  if (!platform::utf8::is_valid(name)) return false;
  return name == "instances.json" || name == "annotations.json" || name == "_annotations.coco.json" ||
         name.ends_with(".coco.json") || (name.starts_with("instances_") && name.ends_with(".json")) ||
         is_keypoint_json_name(name);
}

// Searches the whole path, folders included, in any ASCII case. The first match wins, so
// "val/instances_train.json" ranks 0, not 1.
std::uint8_t split_rank(const fs::path& path) {
  std::string text = platform::utf8::lossy(path.native());
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (text.find("train") != std::string::npos) return 0;
  if (text.find("val") != std::string::npos) return 1;  // "valid" included
  if (text.find("test") != std::string::npos) return 2;
  return 3;
}

namespace {

// A file or folder as the path resolves, links followed; anything unreadable is neither.
fs::file_type type_of(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  return ec ? fs::file_type::none : status.type();
}

// Calls `each` with the path of every entry the folder listing gives; false when it cannot be
// listed.
template <class Each>
bool for_each_entry(const fs::path& folder, Each&& each) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    each(folder / it->path().filename());
  }
  return true;
}

}  // namespace

std::vector<fs::path> collect_coco_json_files(const fs::path& path) {
  // A file named directly is taken as it is, without the name test.
  if (type_of(path) == fs::file_type::regular) return {path};
  std::vector<fs::path> found;
  const auto collect = [&](const fs::path& file) {
    if (is_coco_json_name(file.filename().native())) found.push_back(file);
  };
  for_each_entry(path, [&](const fs::path& entry) {
    switch (type_of(entry)) {
      case fs::file_type::regular:
        collect(entry);
        break;
      case fs::file_type::directory: {
        const std::string name = entry.filename().native();
        // Skips hidden folders such as ".cache". A name that is not valid UTF-8 is not tested for
        // the dot, so its folder is searched.
        if (platform::utf8::is_valid(name) && name.starts_with('.')) break;
        for_each_entry(entry, [&](const fs::path& inner) {
          // Folders found at this level are not entered, which ends the search one level down.
          if (type_of(inner) == fs::file_type::regular) collect(inner);
        });
        break;
      }
      default:
        break;
    }
  });
  const auto keypoints = [](const fs::path& file) { return is_keypoint_json_name(file.filename().native()); };
  // Keypoint files stay only when nothing else was found: "instances_val.json" beside
  // "person_keypoints_val.json" leaves just the first.
  if (!std::all_of(found.begin(), found.end(), keypoints)) std::erase_if(found, keypoints);
  // Component by component, then by split; equal ranks keep path order.
  std::sort(found.begin(), found.end());
  // Rank outweighs path: "b/instances_train.json" comes before "a/instances_val.json". A plain
  // sort here could shuffle files of equal rank.
  std::stable_sort(found.begin(), found.end(),
                   [](const fs::path& a, const fs::path& b) { return split_rank(a) < split_rank(b); });
  return found;
}

}  // namespace kestrova::formats::coco
