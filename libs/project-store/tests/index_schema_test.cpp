/*
 * Fixes the stored form of an index: its schema text, the settings each connection gets, how
 * foreign keys act on rows, and the names of the files around it. Tests of the schema and of
 * deletion use a built index, while those of failures write unusual bytes to a path and connect to
 * it. The path functions are checked on text alone and touch no disk.
 */
#include "kestrova/project_store/index_schema.hpp"

#include <gtest/gtest.h>

#include "index_fixtures.hpp"

namespace kestrova::project_store::index {
namespace {

using testing::BuiltIndex;
using testing::TempDir;

// What `sqlite3 {index} .schema` prints for a built index.
constexpr std::string_view kExpectedSchema = R"(CREATE TABLE metadata (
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
CREATE INDEX images_keyset ON images(relative_path, id);
CREATE INDEX images_workflow_keyset ON images(workflow_status, relative_path, id);
CREATE INDEX images_approved_keyset ON images(workflow_status, approved_at DESC, relative_path, id);
CREATE INDEX images_review_set_keyset ON images(review_set_id, workflow_status, relative_path, id);
CREATE INDEX images_content_hash ON images(content_hash) WHERE content_hash IS NOT NULL;
CREATE INDEX image_qc_tags_tag ON image_qc_tags(tag, image_id);
CREATE INDEX annotations_image ON annotations(image_id, id);
CREATE INDEX annotations_class ON annotations(class_id);
)";

// SQLite keeps the text of each CREATE statement, comments and line breaks included, so even a
// reworded comment in the schema changes the result. Rows come in creation order. Indexes that
// SQLite makes for a primary key have no text and are filtered out. The stored text has no final
// semicolon, so one is added.
std::string schema_of(const std::filesystem::path& path) {
  auto db = ProjectIndex::connect(path);
  EXPECT_TRUE(db.has_value());
  auto st = db->prepare("SELECT sql FROM sqlite_schema WHERE sql IS NOT NULL ORDER BY rowid");
  std::string out;
  while (*st->step()) {
    out += st->column_text(0).value();
    out += ";\n";
  }
  return out;
}

std::string pragma_text(sqlite::Connection& db, std::string_view pragma) {
  auto st = db.prepare(pragma);
  EXPECT_TRUE(st && *st->step());
  if (st->column_type(0) == sqlite::ColumnType::Integer) return std::to_string(st->column_i64(0).value());
  return std::string(st->column_text(0).value());
}

TEST(IndexSchema, BuiltFileHoldsTheFiveTablesAndEightIndexesAsWritten) {
  BuiltIndex idx;
  idx.build({});
  EXPECT_EQ(schema_of(idx.path), kExpectedSchema);
  // The metadata table accepts only singleton = 1, so together with the count below this shows
  // that the build wrote its one permitted row.
  EXPECT_EQ(idx.scalar("SELECT schema_version FROM metadata WHERE singleton = 1"), kSchemaVersion);
  EXPECT_EQ(idx.scalar("SELECT COUNT(*) FROM metadata"), 1);
  EXPECT_EQ(idx.scalar("SELECT edited FROM metadata WHERE singleton = 1"), 0);
}

TEST(IndexSchema, ConnectTurnsOnWalNormalSyncForeignKeysAndBusyTimeout) {
  BuiltIndex idx;
  idx.build({});
  auto db = ProjectIndex::connect(idx.path);
  ASSERT_TRUE(db);
  // Of these settings only the journal mode is kept in the file. The other three belong to a
  // connection, so connect has to apply them each time; without foreign_keys, for example, SQLite
  // would not enforce the references.
  EXPECT_EQ(pragma_text(*db, "PRAGMA journal_mode"), "wal");
  // SQLite reports the NORMAL level as 1. The timeout further down is in milliseconds.
  EXPECT_EQ(pragma_text(*db, "PRAGMA synchronous"), "1");
  EXPECT_EQ(pragma_text(*db, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(pragma_text(*db, "PRAGMA busy_timeout"), "5000");
  // The mode is stored in the file: a plain connection sees it too.
  auto plain = open_plain(idx.path);
  EXPECT_EQ(pragma_text(*plain, "PRAGMA journal_mode"), "wal");
}

TEST(IndexSchema, ConnectReportsAFileThatIsNotADatabase) {
  TempDir dir;
  testing::write_bytes(dir / "x.sqlite", std::string(4096, 'k'));
  // The bytes lack the SQLite header, and connect itself must report this instead of leaving it to
  // the first query.
  auto db = ProjectIndex::connect(dir / "x.sqlite");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().to_string(), "local project index failed: file is not a database");
}

// To SQLite an empty file is a valid database without tables. A successful connect therefore does
// not prove that there is an index; reading the metadata does.
TEST(IndexSchema, ZeroByteFileConnectsAndFailsAtTheFirstTable) {
  TempDir dir;
  testing::write_bytes(dir / "x.sqlite", "");
  auto db = ProjectIndex::connect(dir / "x.sqlite");
  ASSERT_TRUE(db);
  auto revision = revision_in(*db);
  ASSERT_FALSE(revision);
  EXPECT_EQ(revision.error().to_string(), "local project index failed: no such table: metadata");
}

TEST(IndexSchema, DeletingAnImageCascadesAndOrphansAreRefused) {
  BuiltIndex idx;
  auto image = testing::image_at_path("a.jpg");
  image.qc_tags = {domain::QcTag(domain::QcTag::Kind::Blurry)};
  idx.build({image}, {testing::box_on(image, 0), testing::box_on(image, 1)});
  auto db = ProjectIndex::connect(idx.path);
  ASSERT_TRUE(db);
  // The id is well formed but belongs to no image, so only the foreign key can refuse the row.
  auto orphan = db->execute_batch(
      "INSERT INTO image_qc_tags (image_id, tag) VALUES ('img_01ARZ3NDEKTSV4RRFFQ69G5FAV', 'blurry')");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message, "FOREIGN KEY constraint failed");
  auto del = db->prepare("DELETE FROM images WHERE id = ?1");
  // Held in a variable because bind receives a view of it, and the characters must still exist
  // when the statement runs.
  const std::string id = image.id.to_string();
  ASSERT_TRUE(del->bind(1, std::string_view(id)));
  ASSERT_TRUE(del->run());
  // Read on a separate connection, so the cascade is seen as stored in the file. Both boxes and
  // the tag went with the image.
  EXPECT_EQ(idx.scalar("SELECT COUNT(*) FROM annotations"), 0);
  EXPECT_EQ(idx.scalar("SELECT COUNT(*) FROM image_qc_tags"), 0);
}

TEST(IndexSchema, SidecarAppendsToTheNameAndDerivedNamesReplaceTheExtension) {
  const std::filesystem::path index = "/data/indexes/prj_X.sqlite";
  // The suffix follows the full name, extension included, because that is where SQLite looks for
  // its write-ahead log.
  EXPECT_EQ(sidecar(index, kWalSuffix), "/data/indexes/prj_X.sqlite-wal");
  EXPECT_EQ(building_path(index), "/data/indexes/prj_X.building.sqlite");
  const std::string corrupt = quarantine_path(index).filename().string();
  EXPECT_TRUE(corrupt.starts_with("prj_X.corrupt-")) << corrupt;
  // Between the 14 characters before it and the 7 of ".sqlite" stands a 26-character unique part,
  // 47 in all.
  EXPECT_EQ(corrupt.size(), std::string("prj_X.corrupt-.sqlite").size() + 26);
  // A new name at each call keeps one quarantined file from replacing another.
  EXPECT_NE(quarantine_path(index), quarantine_path(index));
  EXPECT_TRUE(stale_path(index).filename().string().starts_with("prj_X.stale-"));
  EXPECT_EQ(index_path_for("/data", "prj_X"), index);
}

}  // namespace
}  // namespace kestrova::project_store::index
