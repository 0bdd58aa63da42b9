/*
 * Supplies the SQL scripts that lay out and tune a project's SQLite index, plus the helpers that
 * derive its file names and turn database failures into store errors. A new file takes kSchemaSql
 * first and kIndexesSql after it, since the indexes name columns of those tables. kConnectPragmas
 * then moves the file from the script's unjournaled mode to WAL. The building, corrupt and stale
 * names all derive from the main index path, so those files sit beside it in the same folder.
 */
#include "kestrova/project_store/index_schema.hpp"

#include <fmt/format.h>

#include "kestrova/platform/ulid.hpp"

namespace kestrova::project_store::index {

// With the journal and syncing off, a crash midway can leave the file corrupt and a rollback
// cannot be relied on, so run this on a file that can be thrown away and built again. The CREATE
// statements lack IF NOT EXISTS and fail on a file that already has these tables.
const std::string_view kSchemaSql = R"sql(PRAGMA journal_mode = OFF;
PRAGMA synchronous = OFF;
PRAGMA temp_store = MEMORY;

CREATE TABLE metadata (
    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
    project_id TEXT NOT NULL,
    source_generation TEXT NOT NULL,
    schema_version INTEGER NOT NULL,
    projection_revision INTEGER NOT NULL,
    -- Set by the first edit after a build. Edits reach this file before
    -- they are committed, so a session that discards them or crashes
    -- leaves rows no generation holds; the next open must rebuild.
    edited INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE classes (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    color TEXT NOT NULL
);

CREATE TABLE images (
    id TEXT PRIMARY KEY,
    relative_path TEXT NOT NULL,
    width INTEGER NOT NULL,
    height INTEGER NOT NULL,
    workflow_status TEXT NOT NULL,
    split TEXT NOT NULL,
    revision INTEGER NOT NULL,
    annotation_count INTEGER NOT NULL,
    content_hash TEXT,
    -- Epoch milliseconds of the approval, or 0 when it is not approved or
    -- the time was never recorded. Kept as a plain integer so the
    -- approved queue's order is an index range scan.
    approved_at INTEGER NOT NULL DEFAULT 0,
    -- Which review set this image belongs to, or NULL for unassigned.
    -- Denormalized onto `images` rather than joined from a members table
    -- so the queue predicate is a plain index range scan; a join would
    -- have to sort by (relative_path, id) on every page.
    review_set_id TEXT,
    record_json TEXT NOT NULL
);

CREATE TABLE image_qc_tags (
    image_id TEXT NOT NULL REFERENCES images(id) ON DELETE CASCADE,
    tag TEXT NOT NULL,
    PRIMARY KEY (image_id, tag)
) WITHOUT ROWID;

CREATE TABLE annotations (
    id TEXT PRIMARY KEY,
    image_id TEXT NOT NULL REFERENCES images(id) ON DELETE CASCADE,
    class_id INTEGER NOT NULL,
    revision INTEGER NOT NULL,
    record_json TEXT NOT NULL
);
)sql";

// Columns tested for equality come first and the sort columns follow, so SQLite can read a page in
// order without sorting. The DESC on approved_at has to match the approved order in
// ImageOrder::order_by. Being separate from the tables lets rows be loaded before there are
// indexes to maintain.
const std::string_view kIndexesSql = R"sql(CREATE INDEX images_keyset ON images(relative_path, id);
CREATE INDEX images_workflow_keyset ON images(workflow_status, relative_path, id);
CREATE INDEX images_approved_keyset ON images(workflow_status, approved_at DESC, relative_path, id);
CREATE INDEX images_review_set_keyset ON images(review_set_id, workflow_status, relative_path, id);
CREATE INDEX images_content_hash ON images(content_hash) WHERE content_hash IS NOT NULL;
CREATE INDEX image_qc_tags_tag ON image_qc_tags(tag, image_id);
CREATE INDEX annotations_image ON annotations(image_id, id);
CREATE INDEX annotations_class ON annotations(class_id);
)sql";

// WAL mode is stored in the file, but the other three settings belong to a connection and must be
// run on each one. SQLite normally leaves foreign keys off, and without them the ON DELETE CASCADE
// rules do nothing. A locked database is retried for up to 5000 ms before the call fails.
const std::string_view kConnectPragmas =
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = NORMAL;\n"
    "PRAGMA foreign_keys = ON;\n"
    "PRAGMA busy_timeout = 5000;";

namespace {

constexpr std::string_view kRevisionSql = "SELECT projection_revision FROM metadata WHERE singleton = 1";
constexpr std::string_view kNoMetadataRow = "Query returned no rows";

// The index path with its extension ("sqlite") replaced by `extension`.
std::filesystem::path with_extension(const std::filesystem::path& index_path, const std::string& extension) {
  std::filesystem::path p = index_path;
  // Replaces just the part from the last dot on: `p1.sqlite` with `building.sqlite` becomes
  // `p1.building.sqlite`.
  p.replace_extension(extension);
  return p;
}

}  // namespace

ProjectStoreError index_error(const sqlite::Error& e) { return ProjectStoreError::Index{e.message}; }
ProjectStoreError index_error(std::string message) { return ProjectStoreError::Index{std::move(message)}; }

// Appends to the full name and keeps the extension, unlike with_extension: `p1.sqlite` with `-wal`
// gives `p1.sqlite-wal`, the form SQLite uses for its companion files.
std::filesystem::path sidecar(const std::filesystem::path& path, std::string_view suffix) {
  std::string text = path.native();
  text += suffix;
  return std::filesystem::path(std::move(text));
}

std::filesystem::path index_path_for(const std::filesystem::path& app_data_dir, std::string_view project_id_text) {
  return app_data_dir / kIndexesFolder / fmt::format("{}.sqlite", project_id_text);
}

std::filesystem::path building_path(const std::filesystem::path& index_path) {
  return with_extension(index_path, "building.sqlite");
}

// Each call makes a new ULID and so a new name; keep the result if the path is needed again.
std::filesystem::path quarantine_path(const std::filesystem::path& index_path) {
  return with_extension(index_path, fmt::format("corrupt-{}.sqlite", platform::Ulid::generate().to_string()));
}

std::filesystem::path stale_path(const std::filesystem::path& index_path) {
  return with_extension(index_path, fmt::format("stale-{}.sqlite", platform::Ulid::generate().to_string()));
}

// Runs neither kSchemaSql nor kConnectPragmas; a caller that depends on them must execute them
// itself.
Result<sqlite::Connection> open_plain(const std::filesystem::path& path) {
  auto db = sqlite::Connection::open(path);
  if (!db) return std::unexpected(index_error(db.error()));
  return std::move(*db);
}

// Works inside the caller's transaction and leaves the commit to the caller.
Result<void> create_indexes(sqlite::Transaction& tx) {
  auto r = tx.connection().execute_batch(kIndexesSql);
  if (!r) return std::unexpected(index_error(r.error()));
  return {};
}

Result<std::uint64_t> revision_in(sqlite::Connection& connection) {
  auto st = connection.prepare_cached(kRevisionSql);
  if (!st) return std::unexpected(index_error(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(index_error(row.error()));
  // A step that succeeds but yields false means the metadata table is empty. That is reported as
  // an error, so it can't be mistaken for revision 0.
  if (!*row) return std::unexpected(index_error(std::string(kNoMetadataRow)));
  auto v = st->column_u64(0);
  if (!v) return std::unexpected(index_error(v.error()));
  return *v;
}

}  // namespace kestrova::project_store::index
