#pragma once
// A project's local SQLite index: a projection of the committed workspace (one row per image,
// annotation, class and QC tag) that answers lists, pages, counts and lookups by SQL. It is
// derived data, rebuilt from the workspace whenever it cannot be trusted.
//
// `ProjectIndex` names the file and holds no connection: every operation opens its own with
// `connect` and closes it before returning, so operations may run on any thread at once;
// SQLite's file locking and write-ahead log arbitrate between them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/domain/project.hpp"
#include "kestrova/project_store/index_schema.hpp"
#include "kestrova/project_store/index_scope.hpp"
#include "kestrova/project_store/review_sets.hpp"
#include "kestrova/project_store/sqlite.hpp"

namespace kestrova::project_store::index {

// Warnings of the build, quarantine and pruning.
inline constexpr std::string_view kLogTarget = "kestrova_project_store::index";
inline constexpr std::string_view kQuarantineWarning = "quarantining corrupt local project index";
inline constexpr std::string_view kQuarantineFailedWarning =
    "failed to quarantine local project index; rebuilding in place";
inline constexpr std::string_view kPruneFailedWarning = "could not prune quarantined project index";

// The default page size of image lists, and the most entries a page reserves up front.
inline constexpr std::uint64_t kDefaultPageSize = 200;
inline constexpr std::size_t kMaxPageReserve = 2000;

struct IndexedImageSummary {
  domain::ImageRecord record;
  std::uint64_t annotation_count = 0;
  friend bool operator==(const IndexedImageSummary&, const IndexedImageSummary&) = default;
};

struct IndexedImagePage {
  std::vector<IndexedImageSummary> items;
  std::optional<std::string> next_cursor;  // only for a full page
  std::uint64_t total = 0;                 // the whole scope, whatever the cursor and offset
  std::uint64_t projection_revision = 0;   // read in the same transaction
};

// An image record with the complete list of its annotations.
using ImageProjection = std::pair<domain::ImageRecord, std::vector<domain::Annotation>>;

// The annotations a build writes, kept in lists of the caller's: `each(visit)` hands every
// list to `visit`, in order, and may be called more than once.
using AnnotationVisit = std::function<void(std::span<const domain::Annotation>)>;
using AnnotationListsSource = std::function<void(const AnnotationVisit&)>;

struct ReviewSetMember {
  domain::ImageId image;
  domain::ReviewSetId set;
};

struct ProjectIndex {
  domain::ProjectId project_id;
  std::filesystem::path db_path;
  std::string source_generation;

  // ---- connections --------------------------------------------------------------------------

  // Opens (creating when missing) the file for one operation, with write-ahead logging,
  // synchronous NORMAL, foreign keys on and a 5000 ms busy timeout. A file that is not a
  // database fails here, at the first pragma.
  static Result<sqlite::Connection> connect(const std::filesystem::path& path);

  // ---- build, reuse, quarantine and swap ----------------------------------------------------

  // Reuses the index at `index_path` when it was built from this generation of this project
  // and holds no projected edits; otherwise builds a new file from the records and swaps it in.
  // An unreadable file is quarantined first. Prunes older quarantined files of the project.
  static Result<ProjectIndex> open_or_rebuild_with_progress(const std::filesystem::path& index_path,
                                                            const domain::ProjectId& project_id,
                                                            std::string_view source_generation,
                                                            std::span<const domain::ClassDef> classes,
                                                            std::span<const domain::ImageRecord> images,
                                                            std::span<const domain::Annotation> annotations);

  // The same, the annotations handed over list by list.
  static Result<ProjectIndex> open_or_rebuild_from_lists(const std::filesystem::path& index_path,
                                                         const domain::ProjectId& project_id,
                                                         std::string_view source_generation,
                                                         std::span<const domain::ClassDef> classes,
                                                         std::span<const domain::ImageRecord> images,
                                                         const AnnotationListsSource& annotations);

  // Moves a damaged file to its "corrupt-{ULID}.sqlite" name (deleting it when that fails)
  // and removes its side files. Never fails.
  static void quarantine(const std::filesystem::path& index_path);

  // Builds the "building.sqlite" file and swaps it in at `index_path`.
  static Result<void> rebuild(const std::filesystem::path& index_path, const domain::ProjectId& project_id,
                              std::string_view source_generation, std::span<const domain::ClassDef> classes,
                              std::span<const domain::ImageRecord> images,
                              std::span<const domain::Annotation> annotations);

  static Result<void> rebuild_from(const std::filesystem::path& index_path, const domain::ProjectId& project_id,
                                   std::string_view source_generation, std::span<const domain::ClassDef> classes,
                                   std::span<const domain::ImageRecord> images,
                                   const AnnotationListsSource& annotations);

  // The revision stored in the file at `path`, 0 when there is none to read. Never fails.
  static std::uint64_t previous_projection_revision(const std::filesystem::path& path);

  // Keeps only the newest quarantined file of the project. Never fails.
  static void prune_quarantined_indexes(const std::filesystem::path& index_path);

  // ---- projection writes --------------------------------------------------------------------

  // Upserts each image with its complete annotation list; advances the revision and marks the
  // index edited. Returns the new revision.
  static Result<std::uint64_t> update_images_projection(const std::filesystem::path& path,
                                                        std::span<const ImageProjection> images);
  static Result<void> update_class_color(const std::filesystem::path& path, domain::ClassId class_id,
                                         std::string_view color);
  // Adds the classes whose ids have no row yet (a row already there keeps its name and colour);
  // the revision advances when one was added.
  static Result<void> add_classes(const std::filesystem::path& path, std::span<const domain::ClassDef> classes);
  // Puts every image into the set the map gives it (or none); the revision advances only when
  // a row changed. Returns the revision after the write.
  static Result<std::uint64_t> set_review_set_membership(const std::filesystem::path& path,
                                                         const review_sets::MembershipMap& membership);
  // The same from a plain list; an image listed twice takes its last set.
  static Result<std::uint64_t> set_review_set_members(const std::filesystem::path& path,
                                                      std::vector<ReviewSetMember> members);
  static Result<std::uint64_t> projection_revision(const std::filesystem::path& path);

  // ---- pages and lookups --------------------------------------------------------------------

  // One page: by offset when one is given, else after the cursor (an unreadable cursor counts
  // as none). A limit of 0 asks for one row. Page, total and revision come from one read
  // transaction, which is rolled back. The total is counted once per file, revision and scope
  // and then remembered (index_total_cache.hpp).
  static Result<IndexedImagePage> list_images_page(const std::filesystem::path& path,
                                                   std::optional<std::string_view> cursor,
                                                   std::optional<std::uint64_t> offset, std::uint64_t limit,
                                                   ImageScope scope);
  static Result<std::optional<IndexedImageSummary>> image_at(const std::filesystem::path& path,
                                                             std::uint64_t position, ImageScope scope);
  static Result<std::optional<domain::ImageRecord>> get_image(const std::filesystem::path& path,
                                                              const domain::ImageId& id);
  // By annotation id text.
  static Result<std::vector<domain::Annotation>> annotations_for_image(const std::filesystem::path& path,
                                                                       const domain::ImageId& id);

  friend bool operator==(const ProjectIndex&, const ProjectIndex&) = default;
};

// ---- row writers shared by the build and the projection writes ---------------------------------

// Upserts one `images` row (keeping its review set) and replaces its tag rows.
Result<void> upsert_image_row(sqlite::Transaction& tx, const domain::ImageRecord& record,
                              std::uint64_t annotation_count);
Result<void> insert_annotation(sqlite::Transaction& tx, const domain::Annotation& annotation);

// The cursor after one image, as the page query positions it.
KeysetCursor cursor_after(const domain::ImageRecord& record);

}  // namespace kestrova::project_store::index
