#pragma once
// Folder conventions of image datasets: split folders, image and label trees, and the split
// entries of a dataset description. Pure functions; only existence tests touch the disk.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/domain/image.hpp"

namespace kestrova::domain::layout {

// One component of a "/"-separated path. Repeated separators are ignored, "." is a component
// only at the start, every ".." is one, a leading "/" is the root.
struct PathComponent {
  enum class Kind : std::uint8_t { Root, CurDir, ParentDir, Normal };
  Kind kind = Kind::Normal;
  std::string_view text;  // a view into the split text ("/" for the root)
  friend bool operator==(const PathComponent& a, const PathComponent& b) {
    return a.kind == b.kind && a.text == b.text;
  }
};

std::vector<PathComponent> path_components(std::string_view path);

// True when `path` begins with every component of `prefix` (so /data/ab does not start with
// /data/a).
bool starts_with_components(std::string_view path, std::string_view prefix);

// "train", "training", "val", "valid", "validation", "test", "testing", and the COCO subsets
// "train2014", "train2017", "val2014", "val2017", "test2014", "test2015", "test2017",
// "test-dev2015", "test-dev2017"; ASCII case-insensitive.
bool is_split_dir_name(std::string_view name);

// The split named by the first split folder name among the path's plain components, else
// unassigned.
DatasetSplit split_from_path(const std::filesystem::path& path);
// The same for a path's text.
DatasetSplit split_from_path_text(std::string_view path);

// Where an image's label file is or belongs: beside the image (extension "txt"), or in the
// "labels" tree when the deepest "images"/"img"/"jpegimages" folder has a "labels" sibling.
std::filesystem::path label_path_for(const std::filesystem::path& root, const std::filesystem::path& relative_path);
// The same as native path text, for callers that ask once per image and keep text.
std::string label_path_text(std::string_view root, std::string_view relative_path);

struct SplitDirOutcome {
  enum class Kind : std::uint8_t { Inside, Outside, NotFound };
  Kind kind = Kind::NotFound;
  std::filesystem::path path;  // canonical folder; empty when not found
  friend bool operator==(const SplitDirOutcome&, const SplitDirOutcome&) = default;
};

// Finds the folder that a dataset description's split entry names: under `base`, and with its
// leading "." and ".." removed under `base` and `fallback_base`; the first existing folder
// inside the root wins.
SplitDirOutcome resolve_split_dir(const std::filesystem::path& root, const std::filesystem::path& base,
                                  const std::filesystem::path& fallback_base, std::string_view entry);

}  // namespace kestrova::domain::layout
