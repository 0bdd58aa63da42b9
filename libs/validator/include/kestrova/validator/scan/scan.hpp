#pragma once
// A scan's own copy of a project and the three phases it goes through without any lock:
// "hashing" (one open of each image file, for its status and, when new or changed, its digest),
// "masks" (whether
// each mask is empty or unloadable) and "rules" (the validator over the copy and those facts).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kestrova/domain/error.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/domain/project.hpp"
#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/large_array.hpp"
#include "kestrova/platform/work.hpp"
#include "kestrova/validator/lib.hpp"
#include "kestrova/validator/scan/findings.hpp"
#include "kestrova/validator/scan/hashing.hpp"

namespace kestrova::validator::scan {

inline constexpr std::string_view kPhaseHashing = "hashing";
inline constexpr std::string_view kPhaseMasks = "masks";
inline constexpr std::string_view kPhaseRules = "rules";
inline constexpr std::uint64_t kMaskProgressEvery = 25;
inline constexpr std::string_view kCancelledCode = "validation.cancelled";
inline constexpr std::string_view kCancelledMessage = "the scan was cancelled";

using domain::image::FileStamp;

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

using HashMap = std::unordered_map<domain::ImageId, std::string>;
using StampMap = std::unordered_map<domain::ImageId, FileStamp>;

struct ScanResult {
  std::vector<Finding> findings;
  HashMap new_hashes;
  StampMap new_stamps;
};

// The tables the first two phases gather for the rules.
struct ScanFacts {
  ContentHashes content_hashes;
  ImageIdSet missing_images;
  HostFacts host_facts;
  MaskIdSet empty_masks;
  HashMap new_hashes;
  StampMap new_stamps;
};

// What the scan reads: a copy of the project's records and of its cached digests, taken by the
// caller (under its lock).
struct ScanSnapshot {
  domain::ProjectId project_id;
  std::filesystem::path root;
  std::filesystem::path mask_root;
  std::filesystem::path images_dir;
  // A large project's records fill megabytes at once, under the lock: huge pages where granted.
  std::vector<domain::ImageRecord, platform::large_array::Allocator<domain::ImageRecord>> images;
  AnnotationsByImage annotations;
  std::vector<domain::ClassDef> classes;
  std::optional<domain::PoseSchema> pose_schema;
  ContentHashes cached_hashes;
  StampMap file_stamps;
  std::vector<MaskToCheck> masks;

  // kCancelledCode when a cancel was seen at one of its polls (at each image file, each mask,
  // before the rules and while they run). Progress goes to `controls` under each
  // phase's name. Uses the copy up; what is left of it goes with the caller's object, so that
  // the caller can answer before releasing hundreds of MB. `hash` is for tests.
  std::expected<ScanResult, domain::ErrorEnvelope> run(const platform::work::Controls& controls,
                                                       const OpenFileHashFn& hash = hash_open_file) &&;
};

// What the status of an open image file (its links followed) says of it.
struct FileFacts {
  enum class Kind : std::uint8_t { Missing, Unreadable, Empty, Regular };
  Kind kind = Kind::Missing;
  FileStamp stamp;
};
// An image file opened once for its status and, when wanted, its bytes (no descriptor when it
// could not be opened).
struct OpenedFile {
  platform::fd_io::UniqueFd fd{-1};
  FileFacts facts;
};
OpenedFile open_file(const std::filesystem::path& path);
// The same for a path relative to an open folder, through no link that leads out of it (such a
// file is unreadable).
OpenedFile open_file_at(int folder, const std::string& relative_path);

// Phase "hashing": sorts every image into the facts, with the digest of each file that has no
// cached one, or one taken at another stamp. False when cancelled. Progress (the images settled)
// every 25 files hashed and at the end. The files are taken on a few threads; `hash` and
// `threads` are for tests.
bool look_up_files(const ScanSnapshot& snapshot, const platform::work::Controls& controls, ScanFacts& facts,
                   const OpenFileHashFn& hash = hash_open_file, std::optional<std::size_t> threads = std::nullopt);
// Phase "masks"; false when cancelled.
bool check_masks(const std::filesystem::path& mask_root, const std::vector<MaskToCheck>& masks,
                 const platform::work::Controls& controls, ScanFacts& facts);

}  // namespace kestrova::validator::scan
