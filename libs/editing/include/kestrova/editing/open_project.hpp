#pragma once
// The one open project, held whole in memory: the project file and settings, the corpus of
// image records and annotations, the local index handle, the review sets, loaded masks, the
// undo history and the conflict bookkeeping of a local copy. Reached only under the
// application state's open-project lock; long work copies what it needs and lets go.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/error.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/editing/annotation_index.hpp"
#include "kestrova/editing/annotation_lists.hpp"
#include "kestrova/editing/id_positions.hpp"
#include "kestrova/editing/keyed_hash.hpp"
#include "kestrova/editing/pending_conflict.hpp"
#include "kestrova/editing/pose_source.hpp"
#include "kestrova/editing/undo_entry.hpp"
#include "kestrova/image_engine/mask.hpp"
#include "kestrova/project_store/index.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/review_sets.hpp"
#include "kestrova/project_store/settings.hpp"
#include "kestrova/project_store/workspace.hpp"

namespace kestrova::editing {

inline constexpr std::string_view kTarget = "desktop::state";  // kept: log filters name it
inline constexpr std::string_view kMasksUnreadableCode = "masks.unreadable";
inline constexpr std::string_view kMasksUnreadableMessage = "this mask's files are damaged or cannot be read: {}";
inline constexpr std::string_view kInvalidMaskIdFolder = "invalid-mask-id";

// How the open project reaches its shared folder.
enum class SyncMode : std::uint8_t { Direct, Mirrored, Offline };

// An image file as it was when its content hash was taken (the scan's cache of digests).
using FileStamp = domain::image::FileStamp;

// Copies of one image's current state, written into the index after the lock is let go.
struct ProjectionSnapshot {
  project_store::index::ProjectIndex index;
  domain::ImageRecord record;
  std::vector<domain::Annotation> annotations;
};

struct DirtyProjectionSnapshot {
  project_store::index::ProjectIndex index;
  std::vector<std::pair<domain::ImageRecord, std::vector<domain::Annotation>>> rows;
};

template <class V>
using ImageMap = std::unordered_map<domain::ImageId, V, KeyedHash>;
using ImageSet = std::unordered_set<domain::ImageId, KeyedHash>;
template <class V>
using TextMap = std::unordered_map<std::string, V, KeyedHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, KeyedHash, std::equal_to<>>;

using ImagePositions = IdPositions<domain::ids::ImageKind>;

// The image maps of a corpus (position by id, revision by position) and the length of the list
// they were made from.
struct ImageMaps {
  ImagePositions positions;
  std::vector<std::uint64_t> revisions;
  std::size_t image_count = 0;
};

// Builds the image maps of a large corpus on a thread of its own, so that they are made while
// the rest of the corpus is read. Waits for its thread when dropped.
class ImageMapsBuild {
 public:
  ImageMapsBuild() = default;
  ImageMapsBuild(const ImageMapsBuild&) = delete;
  ImageMapsBuild& operator=(const ImageMapsBuild&) = delete;
  ~ImageMapsBuild();

  // Copies the revisions of `images` and starts; does nothing for a small list or when already
  // started. The thread reads the ids where they are: the records must stay in place, their ids
  // unchanged, until `take` (moving their vector keeps them in place). When no thread can be
  // started the maps are built here, at once.
  void start(std::span<const domain::ImageRecord> images);
  // The maps, once their thread has ended; none when nothing was started. Rethrows what the
  // thread threw.
  std::optional<ImageMaps> take();

 private:
  void join();

  ImageMaps maps_;
  std::vector<std::thread> threads_;
  std::exception_ptr failure_;
  bool started_ = false;
};

struct OpenProject {
  // Fields in the order they are released on close.
  std::filesystem::path root;  // where it was opened (a local copy's own folder for a copy)
  std::optional<std::filesystem::path> remote_root;
  project_store::project::ProjectFile project;
  project_store::settings::ProjectSettings settings;
  std::vector<domain::ImageRecord> image_records;  // corpus order; only ever appended to
  ImagePositions image_positions;
  AnnotationLists annotations_by_image;  // an entry for every image, in image order from the open
  std::optional<project_store::index::ProjectIndex> index;
  TextMap<image_engine::mask::MaskTiles> mask_cache;
  TextSet dirty_masks;
  std::optional<std::string> last_commit_generation;
  std::deque<editing::UndoEntry> undo;  // oldest first; trimmed from the front
  std::deque<editing::UndoEntry> redo;  // oldest first
  ImageMap<std::string> content_hashes;  // lower-case hex SHA-256 of the file, from the last scan
  ImageMap<FileStamp> hash_stamps;       // the file when its cached hash was taken
  std::vector<std::uint64_t> base_revisions;  // by image position; see base_revision
  ImageSet dirty_images;
  ImageSet conflicted_images;
  ImageMap<PendingConflict> pending_conflicts;
  std::optional<std::filesystem::path> conflict_masks_dir;
  ImageMap<std::uint64_t> resolved_revisions;
  ImageSet projection_dirty;
  project_store::review_sets::ReviewSets review_sets;
  ImageMap<domain::ReviewSetId> review_set_membership;
  PoseSourceCache pose_source_cache;
  editing::AnnotationIndex annotation_index;  // annotation id -> image position

  std::uint64_t history_bytes = 0;
  std::uint64_t commit_count = 0;
  bool has_uncommitted_changes = false;
  SyncMode sync_mode = SyncMode::Direct;

  // ---- building ---------------------------------------------------------------------------

  // The first step of every way a project opens. Reads the project settings from the root.
  // `maps`, when made from the same records, are taken over in place of being built.
  static OpenProject with_review_sets(std::filesystem::path root, project_store::project::ProjectFile project,
                                      std::vector<domain::ImageRecord> images,
                                      std::vector<domain::Annotation> annotations,
                                      project_store::review_sets::ReviewSets review_sets,
                                      std::optional<ImageMaps> maps = std::nullopt);
  // The same from a corpus whose annotations came in runs of one image each, each run's list
  // taken over as it is.
  static OpenProject from_grouped(std::filesystem::path root, project_store::project::ProjectFile project,
                                  project_store::workspace::GroupedCorpus corpus,
                                  project_store::review_sets::ReviewSets review_sets,
                                  std::optional<ImageMaps> maps = std::nullopt);
  OpenProject with_index(project_store::index::ProjectIndex handle) &&;
  void set_review_sets(project_store::review_sets::ReviewSets sets);

  // ---- lookups ----------------------------------------------------------------------------

  // The position of an image in `image_records`; none when absent or out of range.
  std::optional<std::size_t> position_of(const domain::ImageId& id) const;
  domain::ImageRecord* record(const domain::ImageId& id);
  const domain::ImageRecord* record(const domain::ImageId& id) const;
  // The image's annotations; an empty list when it has none.
  std::span<const domain::Annotation> annotations_of(const domain::ImageId& id) const;
  // The revision the image's current state descends from: as loaded, committed or merged; 0 for
  // an image never committed or not in the corpus.
  std::uint64_t base_revision(const domain::ImageId& id) const;
  // Does nothing for an image not in the corpus.
  void set_base_revision(const domain::ImageId& id, std::uint64_t revision);

  // ---- masks ------------------------------------------------------------------------------

  // Nonempty, ASCII letters, digits, "-" and "_" only.
  static bool is_well_formed_mask_id(std::string_view mask_id);
  // `<root>/.kestrova/workspace/masks/<id>`; an id other than ASCII letters, digits, "-" and
  // "_" (or an empty one) is replaced by "invalid-mask-id", so it never leaves that folder.
  static std::filesystem::path mask_dir(const std::filesystem::path& root, std::string_view mask_id);
  // The cached mask, loading it on first use; "masks.unreadable" when its files cannot be read.
  std::expected<std::reference_wrapper<image_engine::mask::MaskTiles>, domain::ErrorEnvelope> get_or_load_mask(
      std::string_view mask_id, std::uint32_t width, std::uint32_t height);
  // The same, marking the mask changed.
  std::expected<std::reference_wrapper<image_engine::mask::MaskTiles>, domain::ErrorEnvelope> mask_for_edit(
      std::string_view mask_id, std::uint32_t width, std::uint32_t height);
  // Stores a mask made in memory and marks it changed.
  void insert_mask(std::string_view mask_id, image_engine::mask::MaskTiles mask);

  // ---- changed images and index snapshots -------------------------------------------------

  void touch_image(const domain::ImageId& id);
  void mark_conflicted(const domain::ImageId& id);
  std::optional<ProjectionSnapshot> projection_snapshot(const domain::ImageId& id) const;
  std::optional<DirtyProjectionSnapshot> take_dirty_projection_snapshot();

  // ---- merges -------------------------------------------------------------------------------

  // The image's annotations become `annotations`; its cached masks, unwritten mask changes and
  // history steps are forgotten.
  void adopt_annotations(const domain::ImageId& id, const std::vector<domain::Annotation>& annotations);

  // ---- pose rows of a YOLO pose import ------------------------------------------------------

  // Rows for the requested images, reading only what the cache lacks; none when the project
  // has no source rows (not a pose import, or its labels folder is gone).
  std::optional<SharedSourcePoseRows> source_pose_rows_for_images(
      std::span<const domain::ImageRecord* const> images) const;
};

}  // namespace kestrova::editing
