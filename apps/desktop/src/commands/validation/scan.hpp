#pragma once
// A scan's own copy of the open project and the three phases it goes through without any lock:
// "hashing" (a status call per image file, digests of new or changed files), "masks" (whether
// each mask is empty or unloadable) and "rules" (the validator over the copy and those facts).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "commands/validation/findings.hpp"
#include "commands/validation/hashing.hpp"
#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/domain/project.hpp"
#include "kestrova/editing/open_project.hpp"
#include "kestrova/platform/work.hpp"
#include "kestrova/platform/large_array.hpp"
#include "kestrova/validator/lib.hpp"

namespace kestrova::desktop::commands::validation {

inline constexpr std::string_view kPhaseHashing = "hashing";
inline constexpr std::string_view kPhaseMasks = "masks";
inline constexpr std::string_view kPhaseRules = "rules";
inline constexpr std::uint64_t kMaskProgressEvery = 25;

struct MaskToCheck {
  // In the open project's mask cache when the scan began.
  struct Cached {
    std::string mask_id;
    bool empty = false;
    friend bool operator==(const Cached&, const Cached&) = default;
  };
  // Loaded from the mask folder at the canvas size its annotation names.
  struct Load {
    std::string mask_id;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Load&, const Load&) = default;
  };
  std::variant<Cached, Load> form;
  friend bool operator==(const MaskToCheck&, const MaskToCheck&) = default;
};

using HashMap = editing::ImageMap<std::string>;
using StampMap = editing::ImageMap<editing::FileStamp>;

struct ScanResult {
  std::vector<Finding> findings;
  HashMap new_hashes;
  StampMap new_stamps;
};

// The tables the first two phases gather for the rules.
struct ScanFacts {
  validator::ContentHashes content_hashes;
  validator::ImageIdSet missing_images;
  validator::HostFacts host_facts;
  validator::MaskIdSet empty_masks;
  HashMap new_hashes;
  StampMap new_stamps;
};

struct FileToHash {
  domain::ImageId id;
  std::filesystem::path path;
  editing::FileStamp stamp;
};

// (phase, processed, total).
using ScanProgress = std::function<void(const platform::work::Progress&)>;

struct ScanSnapshot {
  domain::ProjectId project_id;
  std::filesystem::path root;
  std::filesystem::path mask_root;
  std::filesystem::path images_dir;
  // A large project's records fill megabytes at once, under the lock: huge pages where granted.
  std::vector<domain::ImageRecord, platform::large_array::Allocator<domain::ImageRecord>> images;
  validator::AnnotationsByImage annotations;
  std::vector<domain::ClassDef> classes;
  std::optional<domain::PoseSchema> pose_schema;
  validator::ContentHashes cached_hashes;
  StampMap file_stamps;
  std::vector<MaskToCheck> masks;

  // Copies everything it needs; reads nothing from disk. Taken under the open-project lock; a
  // large project is copied on a few threads. `threads` is for tests.
  static ScanSnapshot take(const editing::OpenProject& project, std::optional<std::size_t> threads = std::nullopt);

  // None when `cancel` was seen set at one of its polls (before each image, each file hashed,
  // each mask, and once before the rules). Uses the copy up; what is left of it goes with the
  // caller's object, so that the job can answer before releasing hundreds of MB.
  std::optional<ScanResult> run(const std::atomic<bool>& cancel, const ScanProgress& progress,
                                const HashFn& hash = hash_file) &&;
};

// The masks of the annotations, each id once, under the first annotation that names it.
std::vector<MaskToCheck> masks_to_check(const editing::ImageMap<std::vector<domain::Annotation>>& annotations,
                                        const editing::TextMap<image_engine::mask::MaskTiles>& mask_cache);

// What a status call (following links) says of an image file.
struct FileFacts {
  enum class Kind : std::uint8_t { Missing, Unreadable, Empty, Regular };
  Kind kind = Kind::Missing;
  editing::FileStamp stamp;
};
FileFacts file_facts(const std::filesystem::path& path);
// The same for a path relative to an open folder, through no link that leads out of it (such a
// file is unreadable).
FileFacts file_facts_at(int folder, const std::string& relative_path);

// Phase "hashing", part one: sorts every image into the facts and lists the files to hash.
// False when cancelled. The status calls of a large list run on a few threads; `threads` is for
// tests.
bool look_up_files(const ScanSnapshot& snapshot, const std::atomic<bool>& cancel, ScanFacts& facts,
                   std::vector<FileToHash>& files_to_hash, std::optional<std::size_t> threads = std::nullopt);
// Part two; false when cancelled. `hash` is for tests.
bool hash_listed_files(std::uint64_t image_count, std::vector<FileToHash> files_to_hash,
                       const std::atomic<bool>& cancel, const ScanProgress& progress, ScanFacts& facts,
                       const HashFn& hash = hash_file);
// Phase "masks"; false when cancelled.
bool check_masks(const std::filesystem::path& mask_root, const std::vector<MaskToCheck>& masks,
                 const std::atomic<bool>& cancel, const ScanProgress& progress, ScanFacts& facts);

}  // namespace kestrova::desktop::commands::validation
