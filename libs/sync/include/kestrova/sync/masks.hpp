#pragma once
// Mask tiles between two sides of a sync. A mask annotation names a folder of tile files
// ("*.bin"); taking an annotation from one side makes that folder equal on the other. Tiles are
// copied as files, never opened as masks. Only regular files are taken: a link or a pipe where a
// mask folder or a tile should be is passed over, so nothing outside the mask root is read.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/domain/annotation.hpp"

namespace kestrova::sync {

inline constexpr std::string_view kMaskReadWarning = "could not read a mask";
inline constexpr std::string_view kMasksLinkedOut =
    "a folder on the way to the masks is a link or no folder, which could lead out of the dataset";
inline constexpr std::string_view kTileCopyWarning = "could not copy a mask tile";
inline constexpr std::string_view kTileRemoveWarning = "could not remove an erased mask tile";

using CancelTest = std::function<bool()>;
// (masks done, masks total, bytes copied so far, current path)
using MaskProgress =
    std::function<void(std::uint64_t, std::uint64_t, std::uint64_t, const std::optional<std::string>&)>;

struct MaskCopy {
  std::uint64_t files_copied = 0;
  bool complete = true;
  friend bool operator==(const MaskCopy&, const MaskCopy&) = default;
};

// "bin" after the last dot, exactly; a name whose only dot comes first has no extension.
bool is_tile_name(std::string_view name);

// The mask ids of the annotations' mask geometries that are made of ASCII letters, digits, "-"
// and "_", sorted by byte order without duplicates.
std::vector<std::string> mask_ids_of(const std::vector<domain::Annotation>& annotations);

// Makes {target}/{id} equal to {source}/{id} for each mask: differing tiles are copied whole,
// equal ones (size, then bytes) left alone, and with `remove_erased` the target's tiles the
// source lacks are removed unless a copy of that mask failed. Never fails: problems are logged
// and make the result incomplete, as does a cancel (asked before each mask).
MaskCopy copy_mask_tiles(const std::filesystem::path& source_root, const std::filesystem::path& target_root,
                         const std::vector<domain::Annotation>& annotations, bool remove_erased,
                         const CancelTest& cancelled, const MaskProgress& progress);

// copy_mask_tiles from the workspace mask folder of a dataset root, when every folder on the way
// to it is the root's own: a link there could lead out of the dataset, and then nothing is read
// and the copy is incomplete (unless no annotation names a mask).
MaskCopy copy_tiles_of(const std::filesystem::path& source_dataset_root, const std::filesystem::path& target_root,
                       const std::vector<domain::Annotation>& annotations, bool remove_erased,
                       const CancelTest& cancelled, const MaskProgress& progress);

// copy_tiles_of between the workspace mask folders of two dataset roots.
MaskCopy copy_changed_masks(const std::filesystem::path& source_dataset_root,
                            const std::filesystem::path& target_dataset_root,
                            const std::vector<domain::Annotation>& annotations, bool remove_erased,
                            const CancelTest& cancelled, const MaskProgress& progress);

// The workspace mask folder of a dataset root.
std::filesystem::path workspace_masks_dir(const std::filesystem::path& dataset_root);

}  // namespace kestrova::sync
