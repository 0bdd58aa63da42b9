#pragma once
// Which COCO annotation files a dataset's COCO path stands for, in the order they are imported.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace kestrova::formats::coco {

// A file path gives itself, whatever its name. A folder gives the files with an annotation
// file name in it and in its direct subfolders (links followed, hidden subfolders not entered),
// in path order, then stably by split rank. Keypoint files count only where no other annotation
// file is found: beside instance files they describe the same images again. Whatever cannot be
// read is left out; never fails.
std::vector<std::filesystem::path> collect_coco_json_files(const std::filesystem::path& path);

// "instances.json", "annotations.json", "_annotations.coco.json", "*.coco.json", "instances_*.json",
// and the keypoint files "person_keypoints_*.json", compared byte for byte; a name that is not
// UTF-8 is never one.
bool is_coco_json_name(std::string_view name);

// "person_keypoints_*.json".
bool is_keypoint_json_name(std::string_view name);

// 0 training, 1 validation, 2 test, 3 anything else, by the words in the whole path.
std::uint8_t split_rank(const std::filesystem::path& path);

}  // namespace kestrova::formats::coco
