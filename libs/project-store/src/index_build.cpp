// Build, reuse, quarantine and swap of a project's index file.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <system_error>
#include <unordered_map>

#include "kestrova/platform/log.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/atomic.hpp"
#include "kestrova/project_store/index.hpp"

namespace kestrova::project_store::index {

namespace fs = std::filesystem;
namespace log = platform::log;

namespace {

constexpr std::string_view kReuseSql =
    "SELECT project_id, source_generation, schema_version FROM metadata WHERE singleton = 1";
constexpr std::string_view kEditedSql = "SELECT edited FROM metadata WHERE singleton = 1";
// The edited column is not named, so a fresh build takes the schema's default for it.
constexpr std::string_view kInsertMetadataSql =
    "INSERT INTO metadata (singleton, project_id, source_generation, schema_version, projection_revision) "
    "VALUES (1, ?1, ?2, ?3, ?4)";
constexpr std::string_view kInsertClassSql = "INSERT INTO classes (id, name, color) VALUES (?1, ?2, ?3)";
// The library's default leaves foreign keys off; the build enforces them like every connection.
constexpr std::string_view kBuildPragmas = "PRAGMA foreign_keys = ON;";

// stat follows links, so a link to a regular file counts. A failing stat counts as no file.
bool regular_file_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// True for anything stat can reach, directories included; a link whose target is gone counts as
// absent.
bool exists_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string path_text(const fs::path& path) { return error::display_path(path); }

// rename(2), with the error of the operating system.
std::expected<void, IoError> rename_path(const fs::path& from, const fs::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::last());
  return {};
}

void remove_quietly(const fs::path& path) { (void)::unlink(path.c_str()); }

// The difference between build and damaged is what happens to the old file: for build it stays in
// place until the new one is swapped in, for damaged it is quarantined first.
enum class ReuseOutcome { reuse, build, damaged };

struct ReuseTest {
  ReuseOutcome outcome = ReuseOutcome::build;
  std::string error;  // for damaged
};

ReuseTest damaged(std::string error) { return ReuseTest{ReuseOutcome::damaged, std::move(error)}; }
ReuseTest damaged(const sqlite::Error& e) { return damaged(index_error(e).to_string()); }

// Decides whether the file at index_path can serve as it is. Any failure to open, query or read a
// column means damaged. A readable file that has no metadata row, or belongs to another project,
// source generation or schema version, means build. Only a full match that was never edited is
// reused.
ReuseTest reuse_test(const fs::path& index_path, const domain::ProjectId& project_id,
                     std::string_view source_generation) {
  auto db = ProjectIndex::connect(index_path);
  if (!db) return damaged(db.error().to_string());
  {
    auto st = db->prepare(kReuseSql);
    if (!st) return damaged(st.error());
    auto row = st->step();
    if (!row) return damaged(row.error());
    if (!*row) return {ReuseOutcome::build, {}};
    auto stored_project = st->column_text(0);
    if (!stored_project) return damaged(stored_project.error());
    auto stored_generation = st->column_text(1);
    if (!stored_generation) return damaged(stored_generation.error());
    auto stored_version = st->column_u32(2);
    if (!stored_version) return damaged(stored_version.error());
    if (*stored_project != project_id.to_string() || *stored_generation != source_generation ||
        *stored_version != kSchemaVersion)
      return {ReuseOutcome::build, {}};
  }
  // Asked only after the schema version matched, so a file of another version that lacks this
  // column comes out as build and not as damaged.
  auto st = db->prepare(kEditedSql);
  if (!st) return damaged(st.error());
  auto row = st->step();
  if (!row) return damaged(row.error());
  if (!*row) return damaged(index_error(std::string("Query returned no rows")).to_string());
  auto edited = st->column_i64(0);
  if (!edited) return damaged(edited.error());
  // An edited index has had projection writes since it was built, so its rows may no longer be
  // those of the source generation it names, and it is built again.
  return {*edited != 0 ? ReuseOutcome::build : ReuseOutcome::reuse, {}};
}

// Stays at the maximum instead of wrapping to 0, so a revision never goes backwards: 7 gives 8,
// the largest value gives itself.
std::uint64_t saturating_increment(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

// Writes a complete index into the file at building, in one transaction: metadata, classes,
// images, annotations, then the indexes. index_path is only read, for its revision. The annotation
// source is called twice, so it must give the same lists both times, or the stored counts will not
// match the stored rows. An early return leaves the transaction uncommitted, and the unfinished
// file stays until the next rebuild removes it.
Result<void> build_file(const fs::path& building, const fs::path& index_path, const domain::ProjectId& project_id,
                        std::string_view source_generation, std::span<const domain::ClassDef> classes,
                        std::span<const domain::ImageRecord> images, const AnnotationListsSource& annotations) {
  auto db = open_plain(building);
  if (!db) return std::unexpected(std::move(db.error()));
  // SQLite ignores a change of foreign_keys inside a transaction, so this has to run before begin.
  if (auto r = db->execute_batch(kBuildPragmas); !r) return std::unexpected(index_error(r.error()));
  if (auto r = db->execute_batch(kSchemaSql); !r) return std::unexpected(index_error(r.error()));
  auto tx = sqlite::Transaction::begin(*db);
  if (!tx) return std::unexpected(index_error(tx.error()));

  // Continues the numbering of the index being replaced, which must therefore still be at its
  // path. A file at revision 7 leads to 8; with no readable file the previous revision is 0 and
  // the new one 1.
  const std::uint64_t revision = saturating_increment(ProjectIndex::previous_projection_revision(index_path));
  {
    auto st = db->prepare(kInsertMetadataSql);
    if (!st) return std::unexpected(index_error(st.error()));
    // Kept in a variable so that the view given to bind still has its text when the statement
    // runs.
    const std::string id_text = project_id.to_string();
    for (auto r : {st->bind(1, std::string_view(id_text)), st->bind(2, source_generation),
                   st->bind(3, kSchemaVersion), st->bind(4, revision)})
      if (!r) return std::unexpected(index_error(r.error()));
    if (auto r = st->run(); !r) return std::unexpected(index_error(r.error()));
  }
  {
    auto st = db->prepare(kInsertClassSql);
    if (!st) return std::unexpected(index_error(st.error()));
    for (const auto& c : classes) {
      // A statement that has run must be reset before SQLite accepts new bindings for the next
      // class.
      st->reset();
      for (auto r : {st->bind(1, c.id), st->bind(2, std::string_view(c.name)), st->bind(3, std::string_view(c.color))})
        if (!r) return std::unexpected(index_error(r.error()));
      if (auto r = st->run(); !r) return std::unexpected(index_error(r.error()));
    }
  }
  // First pass over the annotations: each image row stores its annotation count, so the counts
  // must be known before the rows are written. Annotations for images A, A and B give A 2 and B 1;
  // an image C without any is missing from the map and gets 0.
  std::unordered_map<domain::ImageId, std::uint64_t> counts;
  counts.reserve(images.size());
  annotations([&](std::span<const domain::Annotation> list) {
    for (const auto& a : list) ++counts[a.image_id];
  });
  for (const auto& image : images) {
    const auto it = counts.find(image.id);
    if (auto r = upsert_image_row(*tx, image, it == counts.end() ? 0 : it->second); !r) return r;
  }
  // Second pass, after the images, since foreign keys are enforced and an annotation refers to its
  // image. The visitor cannot stop the source, so the first error is kept here and everything
  // visited after it is skipped.
  Result<void> inserted;
  annotations([&](std::span<const domain::Annotation> list) {
    for (const auto& a : list) {
      if (!inserted) return;
      inserted = insert_annotation(*tx, a);
    }
  });
  if (!inserted) return inserted;
  // Created once the rows are in, so the inserts above do not have to maintain them.
  if (auto r = create_indexes(*tx); !r) return r;
  if (auto r = tx->commit(); !r) return std::unexpected(index_error(r.error()));
  return {};
}

// Puts the finished file at index_path. An existing index is first renamed to the stale path, then
// the new file takes its place, and only then are the stale files deleted. Both moves are renames,
// so a half-copied index never appears under the final name.
Result<void> swap_in(const fs::path& building, const fs::path& index_path) {
  if (!exists_followed(index_path)) {
    if (auto r = rename_path(building, index_path); !r)
      return std::unexpected(ProjectStoreError::Read{building, std::move(r.error())});
    return {};
  }
  const fs::path stale = stale_path(index_path);
  if (auto r = rename_path(index_path, stale); !r)
    return std::unexpected(ProjectStoreError::Read{index_path, std::move(r.error())});
  // SQLite finds a log by the name of its database, so the old sidecars must leave before the new
  // file arrives, or they would be taken for its own. Results are ignored because the sidecars
  // often do not exist.
  for (const auto suffix : {kWalSuffix, kShmSuffix})
    (void)rename_path(sidecar(index_path, suffix), sidecar(stale, suffix));
  if (auto r = rename_path(building, index_path); !r)
    return std::unexpected(ProjectStoreError::Read{building, std::move(r.error())});
  remove_quietly(stale);
  for (const auto suffix : {kWalSuffix, kShmSuffix}) remove_quietly(sidecar(stale, suffix));
  return {};
}

}  // namespace

Result<sqlite::Connection> ProjectIndex::connect(const fs::path& path) {
  auto db = open_plain(path);
  if (!db) return db;
  if (auto r = db->execute_batch(kConnectPragmas); !r) return std::unexpected(index_error(r.error()));
  return db;
}

// Wraps the one span as a source that shows it as a single list; the span must stay valid for the
// whole call, as it is visited twice during a build.
Result<ProjectIndex> ProjectIndex::open_or_rebuild_with_progress(const fs::path& index_path,
                                                                 const domain::ProjectId& project_id,
                                                                 std::string_view source_generation,
                                                                 std::span<const domain::ClassDef> classes,
                                                                 std::span<const domain::ImageRecord> images,
                                                                 std::span<const domain::Annotation> annotations) {
  return open_or_rebuild_from_lists(index_path, project_id, source_generation, classes, images,
                                    [&](const AnnotationVisit& visit) { visit(annotations); });
}

// Returns a handle once a usable index is at index_path. A matching file is reused without
// touching the inputs; otherwise the index is rebuilt from them, after a damaged file has been
// moved out of the way. Because that file is then gone, the revision starts again at 1.
Result<ProjectIndex> ProjectIndex::open_or_rebuild_from_lists(const fs::path& index_path,
                                                              const domain::ProjectId& project_id,
                                                              std::string_view source_generation,
                                                              std::span<const domain::ClassDef> classes,
                                                              std::span<const domain::ImageRecord> images,
                                                              const AnnotationListsSource& annotations) {
  const fs::path folder = index_path.parent_path();
  if (auto made = atomic::create_dir_all(folder); !made)
    return std::unexpected(ProjectStoreError::CreateDir{folder, std::move(made.error())});

  ProjectIndex handle{project_id, index_path, std::string(source_generation)};
  if (regular_file_at(index_path)) {
    const ReuseTest test = reuse_test(index_path, project_id, source_generation);
    if (test.outcome == ReuseOutcome::reuse) return handle;
    if (test.outcome == ReuseOutcome::damaged) {
      log::warn(kLogTarget, kQuarantineWarning, {{"error", test.error}, {"path", path_text(index_path)}});
      quarantine(index_path);
    }
  }
  if (auto r = rebuild_from(index_path, project_id, source_generation, classes, images, annotations); !r)
    return std::unexpected(std::move(r.error()));
  // Reached only after a successful rebuild, so a failed one leaves every quarantined file in
  // place.
  prune_quarantined_indexes(index_path);
  return handle;
}

// Moves the damaged file to its quarantine name, or deletes it if the rename fails, so that it
// does not block the rebuild. The sidecars are deleted in both cases, because the next database at
// this path would otherwise pick them up.
void ProjectIndex::quarantine(const fs::path& index_path) {
  struct stat st {};
  if (::stat(index_path.c_str(), &st) != 0) return;
  if (auto r = rename_path(index_path, quarantine_path(index_path)); !r) {
    log::warn(kLogTarget, kQuarantineFailedWarning, {{"error", r.error().text()}});
    remove_quietly(index_path);
  }
  for (const auto suffix : {kWalSuffix, kShmSuffix}) remove_quietly(sidecar(index_path, suffix));
}

Result<void> ProjectIndex::rebuild(const fs::path& index_path, const domain::ProjectId& project_id,
                                   std::string_view source_generation, std::span<const domain::ClassDef> classes,
                                   std::span<const domain::ImageRecord> images,
                                   std::span<const domain::Annotation> annotations) {
  return rebuild_from(index_path, project_id, source_generation, classes, images,
                      [&](const AnnotationVisit& visit) { visit(annotations); });
}

Result<void> ProjectIndex::rebuild_from(const fs::path& index_path, const domain::ProjectId& project_id,
                                        std::string_view source_generation, std::span<const domain::ClassDef> classes,
                                        std::span<const domain::ImageRecord> images,
                                        const AnnotationListsSource& annotations) {
  const fs::path building = building_path(index_path);
  // An interrupted build may have left a file here; the new one must start empty and not add to
  // its rows.
  remove_quietly(building);
  // The building connection is closed when build_file returns, before the file is moved.
  if (auto r = build_file(building, index_path, project_id, source_generation, classes, images, annotations); !r)
    return r;
  return swap_in(building, index_path);
}

// Every failure gives 0: no file, one that does not open, or one without a readable revision. A
// rebuild can thus go ahead whatever state the old index is in.
std::uint64_t ProjectIndex::previous_projection_revision(const fs::path& path) {
  if (!regular_file_at(path)) return 0;
  auto db = open_plain(path);
  if (!db) return 0;
  auto revision = revision_in(*db);
  return revision ? *revision : 0;
}

// Keeps the most recently modified quarantined file of this index and deletes the others. Problems
// are logged or passed over and never reach the caller, since the index itself is already in
// place.
void ProjectIndex::prune_quarantined_indexes(const fs::path& index_path) {
  const fs::path folder = index_path.parent_path();
  if (folder.empty()) return;
  std::string stem = platform::utf8::lossy(index_path.filename().native());
  if (stem.ends_with(kIndexExtension)) stem.resize(stem.size() - kIndexExtension.size());
  // Ties the search to this index: for a stem of "a" only names starting with "a.corrupt-" match,
  // so the quarantined files of other indexes in the folder are left alone.
  const std::string prefix = stem + ".corrupt-";

  struct Candidate {
    fs::path path;
    fs::file_time_type modified;
  };
  std::vector<Candidate> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // The entry's own type, without following links, so a link that happens to match is not a
    // candidate.
    const auto status = it->symlink_status(entry_ec);
    if (entry_ec || status.type() != fs::file_type::regular) continue;
    const std::string name = platform::utf8::lossy(it->path().filename().native());
    if (!name.starts_with(prefix) || !name.ends_with(kIndexExtension)) continue;
    std::error_code time_ec;
    auto modified = fs::last_write_time(it->path(), time_ec);
    // A file whose time cannot be read is dated 1970, which sorts it behind files with a normal
    // time and makes it one of the first to go.
    if (time_ec) modified = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    found.push_back({it->path(), modified});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
  // Index 0 is the newest after the descending sort and is kept; with none or one found the loop
  // does nothing.
  for (std::size_t i = 1; i < found.size(); ++i) {
    if (::unlink(found[i].path.c_str()) != 0) {
      const IoError failure = IoError::last();
      log::warn(kLogTarget, kPruneFailedWarning, {{"error", failure.text()}, {"path", path_text(found[i].path)}});
    }
  }
}

}  // namespace kestrova::project_store::index
