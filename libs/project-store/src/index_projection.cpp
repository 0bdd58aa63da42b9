// The projection write: edited images and their annotations into the index, in one transaction.
//
// A bulk review change rewrites 100,000 rows of a million-row file, and what costs is the pages
// each row touches. So each image's stored rows are read first and only what differs is
// written: the columns that changed (an unchanged indexed column then keeps its index entries),
// the tag rows when the tag set changed, the annotation rows when any of them changed. The rows
// the index holds afterwards are those the full rewrite would leave.

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/index.hpp"

namespace kestrova::project_store::index {

namespace json = platform::json;

namespace {

// The columns a projection write sets, in the order of kImageRowSql after its rowid.
constexpr std::array<std::string_view, 10> kImageColumns = {
    "relative_path", "width",           "height",       "workflow_status", "split",
    "revision",      "annotation_count", "content_hash", "approved_at",     "record_json"};
constexpr std::string_view kImageRowSql =
    "SELECT rowid, relative_path, width, height, workflow_status, split, revision, annotation_count, content_hash, "
    "approved_at, record_json FROM images WHERE id = ?1";
constexpr std::string_view kTagsOfSql = "SELECT tag FROM image_qc_tags WHERE image_id = ?1 ORDER BY tag";
constexpr std::string_view kDeleteTagsSql = "DELETE FROM image_qc_tags WHERE image_id = ?1";
constexpr std::string_view kInsertTagSql = "INSERT OR IGNORE INTO image_qc_tags (image_id, tag) VALUES (?1, ?2)";
constexpr std::string_view kAnnotationsOfSql =
    "SELECT id, class_id, revision, record_json FROM annotations WHERE image_id = ?1 ORDER BY id";
constexpr std::string_view kDeleteAnnotationsSql = "DELETE FROM annotations WHERE image_id = ?1";
constexpr std::string_view kBumpEditedSql =
    "UPDATE metadata SET projection_revision = projection_revision + 1, edited = 1 WHERE singleton = 1";

// The page cache of the writing connection: enough for the pages the rows touch (their table
// and index pages, and their annotations'), from SQLite's default of 2 MiB up to 256 MiB. Less
// makes the transaction spill changed pages to the log and read them back.
constexpr std::uint64_t kCacheKibPerImage = 48;
constexpr std::uint64_t kMinCacheKib = 2'000;
constexpr std::uint64_t kMaxCacheKib = 256 * 1024;

// One column value as stored: NULL, an integer or a text.
using Cell = std::variant<std::monostate, std::int64_t, std::string>;
using Cells = std::array<Cell, kImageColumns.size()>;

template <class T>
Result<T> or_index_error(sqlite::Result<T> r) {
  if (!r) return std::unexpected(index_error(r.error()));
  return std::move(*r);
}

Result<void> ok_or_error(sqlite::Result<void> r) {
  if (!r) return std::unexpected(index_error(r.error()));
  return {};
}

Result<sqlite::Statement> cached(sqlite::Connection& db, std::string_view sql) {
  return or_index_error(db.prepare_cached(sql));
}

// The row the record makes; none when a number does not fit the database's integers (the full
// write then reports it).
std::optional<Cells> cells_of(const domain::ImageRecord& record, std::uint64_t annotation_count) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (record.revision > kMax || annotation_count > kMax) return std::nullopt;
  Cells c;
  c[0] = record.relative_path;
  c[1] = std::int64_t{record.width};
  c[2] = std::int64_t{record.height};
  c[3] = std::string(enum_key(record.workflow_status));
  c[4] = std::string(enum_key(record.split));
  c[5] = static_cast<std::int64_t>(record.revision);
  c[6] = static_cast<std::int64_t>(annotation_count);
  if (record.content_hash) c[7] = *record.content_hash;
  c[8] = approved_at_millis(record.approved_at);
  c[9] = json::to_compact(record);
  return c;
}

// The stored row, read from columns 1 … 10 of kImageRowSql; none when a value is of a kind the
// writes never store (every column is then written).
std::optional<Cells> cells_in(const sqlite::Statement& st) {
  Cells c;
  for (std::size_t i = 0; i < c.size(); ++i) {
    const int column = static_cast<int>(i) + 1;
    const sqlite::ColumnType type = st.column_type(column);
    if (type == sqlite::ColumnType::Null) continue;
    if (type == sqlite::ColumnType::Integer) {
      auto v = st.column_i64(column);
      if (!v) return std::nullopt;
      c[i] = *v;
    } else if (type == sqlite::ColumnType::Text) {
      auto v = st.column_text(column);
      if (!v) return std::nullopt;
      c[i] = std::string(*v);
    } else {
      return std::nullopt;
    }
  }
  return c;
}

sqlite::Result<void> bind_cell(sqlite::Statement& st, int index, const Cell& cell) {
  if (const auto* i = std::get_if<std::int64_t>(&cell)) return st.bind(index, *i);
  if (const auto* s = std::get_if<std::string>(&cell)) return st.bind(index, std::string_view(*s));
  return st.bind_null(index);
}

std::string update_sql(unsigned changed) {
  std::string sql = "UPDATE images SET ";
  int parameter = 2;
  for (std::size_t i = 0; i < kImageColumns.size(); ++i) {
    if ((changed & (1u << i)) == 0) continue;
    if (parameter > 2) sql += ", ";
    sql += fmt::format("{} = ?{}", kImageColumns[i], parameter++);
  }
  sql += " WHERE rowid = ?1";
  return sql;
}

class ProjectionWriter {
 public:
  explicit ProjectionWriter(sqlite::Transaction& tx) : tx_(tx), db_(tx.connection()) {}

  Result<void> write(const domain::ImageRecord& record, const std::vector<domain::Annotation>& annotations) {
    const std::string id = record.id.to_string();
    if (auto r = write_image_row(record, id, annotations.size()); !r) return r;
    if (auto r = write_annotations(record, id, annotations); !r) return r;
    return {};
  }

 private:
  Result<void> write_image_row(const domain::ImageRecord& record, const std::string& id, std::uint64_t count) {
    const auto wanted = cells_of(record, count);
    auto st = cached(db_, kImageRowSql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto r = ok_or_error(st->bind(1, std::string_view(id))); !r) return r;
    auto row = or_index_error(st->step());
    if (!row) return std::unexpected(std::move(row.error()));
    std::optional<std::int64_t> rowid;
    if (*row)
      if (auto v = st->column_i64(0)) rowid = *v;
    const auto stored = rowid ? cells_in(*st) : std::nullopt;
    st->reset();
    if (!rowid || !wanted) return upsert_image_row(tx_, record, count);  // a new image, or its error
    unsigned changed = 0;
    for (std::size_t i = 0; i < wanted->size(); ++i)
      if (!stored || (*wanted)[i] != (*stored)[i]) changed |= 1u << i;
    if (changed != 0)
      if (auto r = update_columns(*rowid, changed, *wanted); !r) return r;
    return write_tags(record, id);
  }

  Result<void> update_columns(std::int64_t rowid, unsigned changed, const Cells& wanted) {
    auto found = updates_.find(changed);
    if (found == updates_.end()) {
      auto st = or_index_error(db_.prepare(update_sql(changed)));
      if (!st) return std::unexpected(std::move(st.error()));
      found = updates_.emplace(changed, std::move(*st)).first;
    }
    sqlite::Statement& st = found->second;
    st.reset();
    if (auto r = ok_or_error(st.bind(1, rowid)); !r) return r;
    int parameter = 2;
    for (std::size_t i = 0; i < wanted.size(); ++i)
      if ((changed & (1u << i)) != 0)
        if (auto r = ok_or_error(bind_cell(st, parameter++, wanted[i])); !r) return r;
    return ok_or_error(st.run());
  }

  Result<void> write_tags(const domain::ImageRecord& record, const std::string& id) {
    std::vector<std::string> keys;
    keys.reserve(record.qc_tags.size());
    for (const auto& tag : record.qc_tags) keys.push_back(tag.key());
    std::ranges::sort(keys);
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    {
      auto st = cached(db_, kTagsOfSql);
      if (!st) return std::unexpected(std::move(st.error()));
      if (auto r = ok_or_error(st->bind(1, std::string_view(id))); !r) return r;
      std::size_t matched = 0;
      bool same = true;
      for (;;) {
        auto row = or_index_error(st->step());
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        auto tag = or_index_error(st->column_text(0));
        if (!tag) return std::unexpected(std::move(tag.error()));
        if (matched >= keys.size() || keys[matched] != *tag) {
          same = false;
          break;
        }
        ++matched;
      }
      if (same && matched == keys.size()) return {};
    }
    auto del = cached(db_, kDeleteTagsSql);
    if (!del) return std::unexpected(std::move(del.error()));
    if (auto r = ok_or_error(del->bind(1, std::string_view(id))); !r) return r;
    if (auto r = ok_or_error(del->run()); !r) return r;
    auto ins = cached(db_, kInsertTagSql);
    if (!ins) return std::unexpected(std::move(ins.error()));
    for (const auto& key : keys) {
      ins->reset();
      if (auto r = ok_or_error(ins->bind(1, std::string_view(id))); !r) return r;
      if (auto r = ok_or_error(ins->bind(2, std::string_view(key))); !r) return r;
      if (auto r = ok_or_error(ins->run()); !r) return r;
    }
    return {};
  }

  // The stored rows are kept when they are exactly the given ones; otherwise all are replaced,
  // the given ones inserted in their order (a repeated id or an unknown image fails as before).
  Result<void> write_annotations(const domain::ImageRecord& record, const std::string& id,
                                 const std::vector<domain::Annotation>& annotations) {
    auto same = stored_annotations_are(record, id, annotations);
    if (!same) return std::unexpected(std::move(same.error()));
    if (*same) return {};
    auto del = cached(db_, kDeleteAnnotationsSql);
    if (!del) return std::unexpected(std::move(del.error()));
    if (auto r = ok_or_error(del->bind(1, std::string_view(id))); !r) return r;
    if (auto r = ok_or_error(del->run()); !r) return r;
    for (const auto& a : annotations)
      if (auto r = insert_annotation(tx_, a); !r) return r;
    return {};
  }

  Result<bool> stored_annotations_are(const domain::ImageRecord& record, const std::string& id,
                                      const std::vector<domain::Annotation>& annotations) {
    std::vector<const domain::Annotation*> by_id;
    by_id.reserve(annotations.size());
    for (const auto& a : annotations) {
      if (a.image_id != record.id) return false;
      by_id.push_back(&a);
    }
    std::ranges::sort(by_id, {}, [](const domain::Annotation* a) { return a->id; });
    auto st = cached(db_, kAnnotationsOfSql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto r = ok_or_error(st->bind(1, std::string_view(id))); !r) return std::unexpected(std::move(r.error()));
    std::size_t matched = 0;
    for (;; ++matched) {
      auto row = or_index_error(st->step());
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      if (matched >= by_id.size()) return false;
      const domain::Annotation& a = *by_id[matched];
      auto stored_id = or_index_error(st->column_text(0));
      auto class_id = or_index_error(st->column_i64(1));
      auto revision = or_index_error(st->column_i64(2));
      auto record_json = or_index_error(st->column_text(3));
      if (!stored_id || !class_id || !revision || !record_json) return false;
      if (*stored_id != a.id.to_string() || *class_id != std::int64_t{a.class_id} ||
          static_cast<std::uint64_t>(*revision) != a.revision || *record_json != json::to_compact(a))
        return false;
    }
    return matched == by_id.size();
  }

  sqlite::Transaction& tx_;
  sqlite::Connection& db_;
  std::unordered_map<unsigned, sqlite::Statement> updates_;  // by the set of changed columns
};

}  // namespace

Result<std::uint64_t> ProjectIndex::update_images_projection(const std::filesystem::path& path,
                                                             std::span<const ImageProjection> images) {
  auto db = connect(path);
  if (!db) return std::unexpected(std::move(db.error()));
  const std::uint64_t cache_kib = std::clamp<std::uint64_t>(images.size() * kCacheKibPerImage, kMinCacheKib, kMaxCacheKib);
  if (auto r = ok_or_error(db->execute_batch(fmt::format("PRAGMA cache_size = -{};", cache_kib))); !r)
    return std::unexpected(std::move(r.error()));
  // Reads come before the writes they decide: take the write lock first, so that no other
  // writer can commit in between (a deferred transaction could then not write at all).
  auto tx = or_index_error(sqlite::Transaction::begin_immediate(*db));
  if (!tx) return std::unexpected(std::move(tx.error()));
  ProjectionWriter writer(*tx);
  for (const auto& [record, annotations] : images)
    if (auto r = writer.write(record, annotations); !r) return std::unexpected(std::move(r.error()));
  if (auto r = ok_or_error(db->execute_batch(kBumpEditedSql)); !r) return std::unexpected(std::move(r.error()));
  auto revision = revision_in(*db);
  if (!revision) return revision;
  if (auto r = ok_or_error(tx->commit()); !r) return std::unexpected(std::move(r.error()));
  return revision;
}

}  // namespace kestrova::project_store::index
