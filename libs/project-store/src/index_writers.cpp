// Row writers, class colours and review-set membership.

#include <algorithm>

#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/index.hpp"

namespace kestrova::project_store::index {

namespace json = platform::json;

namespace {

// The upsert updates the existing row in place instead of replacing it, so columns it does not
// name keep their values. In particular review_set_id survives a record update, since it is
// written by the membership functions below. A column added to the insert list also has to be
// added to the update list, or existing rows would keep their old value.
constexpr std::string_view kUpsertImageSql =
    "INSERT INTO images (id, relative_path, width, height, workflow_status, split, revision, annotation_count, "
    "content_hash, approved_at, record_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
    "ON CONFLICT(id) DO UPDATE SET relative_path = excluded.relative_path, width = excluded.width, "
    "height = excluded.height, workflow_status = excluded.workflow_status, split = excluded.split, "
    "revision = excluded.revision, annotation_count = excluded.annotation_count, "
    "content_hash = excluded.content_hash, approved_at = excluded.approved_at, "
    "record_json = excluded.record_json";
// Clears an image's tags before the record's current list is written, so tags that were taken off
// do not linger.
constexpr std::string_view kDeleteTagsSql = "DELETE FROM image_qc_tags WHERE image_id = ?1";
// OR IGNORE means a tag listed twice in one record cannot fail the write on a uniqueness
// constraint.
constexpr std::string_view kInsertTagSql = "INSERT OR IGNORE INTO image_qc_tags (image_id, tag) VALUES (?1, ?2)";
// There is no conflict clause here, so a row that collides with a unique key comes back as an
// error and does not overwrite the stored one.
constexpr std::string_view kInsertAnnotationSql =
    "INSERT INTO annotations (id, image_id, class_id, revision, record_json) VALUES (?1, ?2, ?3, ?4, ?5)";
// The increment is done in SQL, so no caller has to read the old revision first. The functions of
// this class run it inside the transaction of the change it announces, so both become visible
// together.
constexpr std::string_view kBumpSql =
    "UPDATE metadata SET projection_revision = projection_revision + 1 WHERE singleton = 1";
// An id that matches no class updates no rows, which SQLite does not treat as an error.
constexpr std::string_view kUpdateClassColorSql = "UPDATE classes SET color = ?1 WHERE id = ?2";
// A class that is already stored keeps its name and colour, because the conflicting insert is
// skipped and does not update the row.
constexpr std::string_view kAddClassSql = "INSERT OR IGNORE INTO classes (id, name, color) VALUES (?1, ?2, ?3)";

// Members go in sorted by image id, so every insert lands at the end of the key order.
constexpr std::string_view kMembershipTableSql =
    "CREATE TEMP TABLE IF NOT EXISTS membership (id TEXT PRIMARY KEY, set_id TEXT NOT NULL) WITHOUT ROWID;\n"
    "DELETE FROM temp.membership;\n"
    "CREATE TEMP TABLE IF NOT EXISTS membership_changes (row INTEGER PRIMARY KEY, set_id TEXT);\n"
    "DELETE FROM temp.membership_changes;";
// The id is the primary key of the temp table, so a second row for one image would fail. The
// caller therefore drops repeated images before it inserts.
constexpr std::string_view kInsertMembershipSql = "INSERT INTO temp.membership (id, set_id) VALUES (?1, ?2)";
// The rows whose set differs, found in one pass over the table in the order it lies on disk (a
// covering index would visit the images in set order and look the members up at random).
constexpr std::string_view kCollectChangesSql =
    "INSERT INTO temp.membership_changes (row, set_id)\n"
    "SELECT images.rowid, m.set_id FROM images NOT INDEXED LEFT JOIN temp.membership m ON m.id = images.id\n"
    "WHERE images.review_set_id IS NOT m.set_id";
// With no members at all (a project without review sets, as most are opened), only the images
// still in a set need a look, found through the review-set index.
constexpr std::string_view kCollectClearedSql =
    "INSERT INTO temp.membership_changes (row, set_id) SELECT rowid, NULL FROM images WHERE review_set_id IS NOT NULL";
// The collected row is the image's rowid, so each change finds its image directly. A NULL set_id
// takes the image out of its set.
constexpr std::string_view kApplyChangesSql =
    "UPDATE images SET review_set_id = c.set_id FROM temp.membership_changes c WHERE images.rowid = c.row";
constexpr std::string_view kChangeCountSql = "SELECT count(*) FROM temp.membership_changes";
constexpr std::string_view kImageCountSql = "SELECT count(*) FROM images";
// The sql column of sqlite_schema holds the CREATE INDEX text, which can be executed again as it
// stands after the index is dropped.
constexpr std::string_view kReviewSetIndexSql =
    "SELECT sql FROM sqlite_schema WHERE type = 'index' AND name = 'images_review_set_keyset'";
constexpr std::string_view kDropReviewSetIndexSql = "DROP INDEX images_review_set_keyset";
// Moving a row within the review-set index costs about seven times what one row of a fresh
// build does: from an eighth of the table on, building the index again is cheaper.
constexpr std::int64_t kRebuildIndexShare = 8;

// Binds each (index, result of bind) in turn, stopping at the first failure.
template <class... R>
Result<void> all_bound(R&&... results) {
  // The bind calls are the arguments, so they have all run by the time this body starts. The fold
  // walks their results from left to right and keeps the error of the first failed one; with no
  // failure, out stays a success.
  Result<void> out;
  (void)((results ? true : (out = std::unexpected(index_error(results.error())), false)) && ...);
  return out;
}

// Runs a statement that has been bound already and turns its error into the index's error type.
Result<void> run(sqlite::Statement& st) {
  if (auto r = st.run(); !r) return std::unexpected(index_error(r.error()));
  return {};
}

// Takes a batch, so the text may hold several statements, as the temp table setup does.
Result<void> exec(sqlite::Connection& db, std::string_view sql) {
  if (auto r = db.execute_batch(sql); !r) return std::unexpected(index_error(r.error()));
  return {};
}

// Meant for statements that are run again and again. The one-off queries of the membership update
// use prepare instead.
Result<sqlite::Statement> cached(sqlite::Connection& db, std::string_view sql) {
  auto st = db.prepare_cached(sql);
  if (!st) return std::unexpected(index_error(st.error()));
  return std::move(*st);
}

Result<void> commit(sqlite::Transaction& tx) {
  if (auto r = tx.commit(); !r) return std::unexpected(index_error(r.error()));
  return {};
}

}  // namespace

// Works inside the caller's transaction and leaves both the commit and the projection revision to
// the caller. The image row is written first, then its tags are deleted and inserted anew. An
// error can come after some of these steps, so the caller must not commit on failure.
Result<void> upsert_image_row(sqlite::Transaction& tx, const domain::ImageRecord& record,
                              std::uint64_t annotation_count) {
  sqlite::Connection& db = tx.connection();
  // The id and the JSON are held in named strings because the binds take views of them, which have
  // to stay valid until the statement has run.
  const std::string id = record.id.to_string();
  const std::string record_json = json::to_compact(record);
  {
    auto st = cached(db, kUpsertImageSql);
    if (!st) return std::unexpected(std::move(st.error()));
    // The positions follow the column list of kUpsertImageSql. The annotation count at ?8 comes
    // from the caller and not from the record.
    if (auto r = all_bound(st->bind(1, std::string_view(id)), st->bind(2, std::string_view(record.relative_path)),
                           st->bind(3, record.width), st->bind(4, record.height),
                           st->bind(5, enum_key(record.workflow_status)), st->bind(6, enum_key(record.split)),
                           st->bind(7, record.revision), st->bind(8, annotation_count),
                           st->bind(9, record.content_hash), st->bind(10, approved_at_millis(record.approved_at)),
                           st->bind(11, std::string_view(record_json)));
        !r)
      return r;
    if (auto r = run(*st); !r) return r;
  }
  {
    auto st = cached(db, kDeleteTagsSql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto r = all_bound(st->bind(1, std::string_view(id))); !r) return r;
    if (auto r = run(*st); !r) return r;
  }
  // The return has to come after the delete, so that a record whose last tag was removed ends up
  // with none stored.
  if (record.qc_tags.empty()) return {};
  auto st = cached(db, kInsertTagSql);
  if (!st) return std::unexpected(std::move(st.error()));
  for (const auto& tag : record.qc_tags) {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so each round
    // starts with a reset.
    st->reset();
    const std::string key = tag.key();
    if (auto r = all_bound(st->bind(1, std::string_view(id)), st->bind(2, std::string_view(key))); !r) return r;
    if (auto r = run(*st); !r) return r;
  }
  return {};
}

// Like upsert_image_row, this joins the caller's transaction and does not bump the projection
// revision.
Result<void> insert_annotation(sqlite::Transaction& tx, const domain::Annotation& annotation) {
  auto st = cached(tx.connection(), kInsertAnnotationSql);
  if (!st) return std::unexpected(std::move(st.error()));
  const std::string id = annotation.id.to_string();
  const std::string image_id = annotation.image_id.to_string();
  const std::string record_json = json::to_compact(annotation);
  if (auto r = all_bound(st->bind(1, std::string_view(id)), st->bind(2, std::string_view(image_id)),
                         st->bind(3, annotation.class_id), st->bind(4, annotation.revision),
                         st->bind(5, std::string_view(record_json)));
      !r)
    return r;
  return run(*st);
}

// Updates the colour and bumps the revision in one transaction. The bump happens even when no
// class has this id or the colour is unchanged. An early return leaves before the commit.
Result<void> ProjectIndex::update_class_color(const std::filesystem::path& path, domain::ClassId class_id,
                                              std::string_view color) {
  auto db = connect(path);
  if (!db) return std::unexpected(std::move(db.error()));
  // Declared after the connection, so the transaction is destroyed before the connection it uses.
  auto tx = sqlite::Transaction::begin(*db);
  if (!tx) return std::unexpected(index_error(tx.error()));
  {
    auto st = cached(*db, kUpdateClassColorSql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto r = all_bound(st->bind(1, color), st->bind(2, class_id)); !r) return r;
    if (auto r = run(*st); !r) return r;
  }
  if (auto r = exec(*db, kBumpSql); !r) return r;
  return commit(*tx);
}

// Adds the classes not stored yet and leaves the others alone. The revision goes up by one however
// many were added, and stays put when none were: with three classes given and two already known,
// one row is inserted and the revision rises by one.
Result<void> ProjectIndex::add_classes(const std::filesystem::path& path, std::span<const domain::ClassDef> classes) {
  auto db = connect(path);
  if (!db) return std::unexpected(std::move(db.error()));
  auto tx = sqlite::Transaction::begin(*db);
  if (!tx) return std::unexpected(index_error(tx.error()));
  bool added = false;
  {
    auto st = cached(*db, kAddClassSql);
    if (!st) return std::unexpected(std::move(st.error()));
    for (const auto& c : classes) {
      st->reset();
      const auto name = std::string_view(c.name);
      const auto color = std::string_view(c.color);
      if (auto r = all_bound(st->bind(1, c.id), st->bind(2, name), st->bind(3, color)); !r) return r;
      if (auto r = run(*st); !r) return r;
      // The change count belongs to the latest insert, so it is read before the next one runs. An
      // ignored insert reports 0.
      added = added || db->changes() > 0;
    }
  }
  if (added)
    if (auto r = exec(*db, kBumpSql); !r) return r;
  // Commits even if nothing was added; the transaction is then empty.
  return commit(*tx);
}

namespace {

// Runs a query that yields a single number and reads its first column. A query without a row
// counts as 0.
Result<std::int64_t> count_of(sqlite::Connection& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(index_error(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(index_error(row.error()));
  if (!*row) return 0;
  auto v = st->column_i64(0);
  if (!v) return std::unexpected(index_error(v.error()));
  return *v;
}

// The review-set index's own definition, when the file has that index.
Result<std::optional<std::string>> review_set_index_sql(sqlite::Connection& db) {
  auto st = db.prepare(kReviewSetIndexSql);
  if (!st) return std::unexpected(index_error(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(index_error(row.error()));
  if (!*row) return std::optional<std::string>();
  auto sql = st->column_optional_text(0);
  if (!sql) return std::unexpected(index_error(sql.error()));
  if (!*sql) return std::optional<std::string>();
  // The text is copied into its own string, because it is needed after this statement is gone and
  // the index has been dropped.
  return std::optional<std::string>(std::string(**sql));
}

// Writes the rows collected in temp.membership_changes; a large change rebuilds the review-set
// index rather than moving each of its entries. Returns how many rows changed.
Result<std::int64_t> apply_membership_changes(sqlite::Connection& db) {
  // Both an error and a count of zero are handed straight back, so an unchanged membership writes
  // nothing to the images table.
  auto changed = count_of(db, kChangeCountSql);
  if (!changed || *changed == 0) return changed;
  auto total = count_of(db, kImageCountSql);
  if (!total) return std::unexpected(std::move(total.error()));
  std::optional<std::string> rebuild;
  // With 1000 images, 125 changes give 125 * 8 = 1000 and choose the rebuild, while 124 give 992
  // and move the entries one by one.
  if (*changed * kRebuildIndexShare >= *total) {
    // The definition has to be read before the drop, which removes it from the schema. If the file
    // has no such index, rebuild stays empty and the rows are updated directly.
    auto sql = review_set_index_sql(db);
    if (!sql) return std::unexpected(std::move(sql.error()));
    rebuild = std::move(*sql);
  }
  if (rebuild)
    if (auto r = exec(db, kDropReviewSetIndexSql); !r) return std::unexpected(std::move(r.error()));
  if (auto r = exec(db, kApplyChangesSql); !r) return std::unexpected(std::move(r.error()));
  if (rebuild)
    if (auto r = exec(db, *rebuild); !r) return std::unexpected(std::move(r.error()));
  return changed;
}

}  // namespace

// Flattens the map into a list and leaves the sorting and writing to set_review_set_members.
Result<std::uint64_t> ProjectIndex::set_review_set_membership(const std::filesystem::path& path,
                                                              const review_sets::MembershipMap& membership) {
  std::vector<ReviewSetMember> members;
  members.reserve(membership.size());
  for (const auto& [image, set] : membership) members.push_back({image, set});
  return set_review_set_members(path, std::move(members));
}

// Replaces the whole membership: an image missing from members loses its set. The wanted state
// goes into a temp table, the differing rows are collected and just those are written, all in one
// transaction. Returns the projection revision, which has moved only if some row changed.
Result<std::uint64_t> ProjectIndex::set_review_set_members(const std::filesystem::path& path,
                                                           std::vector<ReviewSetMember> members) {
  // The last entry for an image wins, as in a map filled in order.
  std::stable_sort(members.begin(), members.end(),
                   [](const ReviewSetMember& a, const ReviewSetMember& b) { return a.image < b.image; });
  // The connection is opened after the sort, so the transaction is not held open during it.
  auto db = connect(path);
  if (!db) return std::unexpected(std::move(db.error()));
  auto tx = sqlite::Transaction::begin(*db);
  if (!tx) return std::unexpected(index_error(tx.error()));
  // The setup creates the temp tables if needed and empties them, so rows left by an earlier call
  // on the same connection cannot mix in.
  if (auto r = exec(*db, kMembershipTableSql); !r) return std::unexpected(std::move(r.error()));
  {
    auto st = db->prepare(kInsertMembershipSql);
    if (!st) return std::unexpected(index_error(st.error()));
    for (std::size_t i = 0; i < members.size(); ++i) {
      // Sorting has put equal images side by side, and the stable sort kept their given order. For
      // A in s1 followed by A in s2, the first entry is skipped and s2 is stored.
      if (i + 1 < members.size() && members[i + 1].image == members[i].image) continue;
      st->reset();
      const std::string image_text = members[i].image.to_string();
      const std::string set_text = members[i].set.to_string();
      if (auto r = all_bound(st->bind(1, std::string_view(image_text)), st->bind(2, std::string_view(set_text))); !r)
        return std::unexpected(std::move(r.error()));
      if (auto r = run(*st); !r) return std::unexpected(std::move(r.error()));
    }
  }
  // Both queries start from the images table, so a member whose image is not in the index is
  // ignored without an error. The comparison with IS NOT also treats two NULLs as equal, so an
  // image in no set before and after is not collected.
  if (auto r = exec(*db, members.empty() ? kCollectClearedSql : kCollectChangesSql); !r)
    return std::unexpected(std::move(r.error()));
  auto changed = apply_membership_changes(*db);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed > 0)
    if (auto r = exec(*db, kBumpSql); !r) return std::unexpected(std::move(r.error()));
  // Read after the bump and before the commit, so the number belongs to this change and not to a
  // later writer's.
  auto revision = revision_in(*db);
  if (!revision) return revision;
  if (auto r = commit(*tx); !r) return std::unexpected(std::move(r.error()));
  return revision;
}

// Reads the revision on a connection of its own, without opening a transaction.
Result<std::uint64_t> ProjectIndex::projection_revision(const std::filesystem::path& path) {
  auto db = connect(path);
  if (!db) return std::unexpected(std::move(db.error()));
  return revision_in(*db);
}

}  // namespace kestrova::project_store::index
