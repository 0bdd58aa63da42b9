// Image pages and single lookups, each on its own connection.

#include <algorithm>

#include <fmt/format.h>

#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/index.hpp"
#include "kestrova/project_store/index_total_cache.hpp"

namespace kestrova::project_store::index {

namespace json = platform::json;

namespace {

constexpr std::string_view kGetImageSql = "SELECT record_json FROM images WHERE id = ?1";
constexpr std::string_view kAnnotationsSql = "SELECT record_json FROM annotations WHERE image_id = ?1 ORDER BY id";

// Binds the values to parameters 1, 2, 3 and so on, so their order must be that of the
// placeholders in the SQL text. The first failure ends it.
Result<void> bind_values(sqlite::Statement& st, const std::vector<SqlValue>& values) {
  int index = 1;
  for (const auto& v : values) {
    auto r = std::holds_alternative<std::int64_t>(v) ? st.bind(index, std::get<std::int64_t>(v))
                                                     : st.bind(index, std::string_view(std::get<std::string>(v)));
    if (!r) return std::unexpected(index_error(r.error()));
    ++index;
  }
  return {};
}

// Turns a SQLite result into this module's Result, mapping the error through index_error and
// moving the value out.
template <class T>
Result<T> wrap(sqlite::Result<T>&& r) {
  if (!r) return std::unexpected(index_error(r.error()));
  return std::move(*r);
}

// The record stored as JSON in the current row's first column.
template <class T>
Result<T> record_in_row(sqlite::Statement& st) {
  auto text = wrap(st.column_text(0));
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = json::from_text<T>(*text);
  if (!parsed) return std::unexpected(ProjectStoreError::SerializeJson{parsed.error().text()});
  return std::move(*parsed);
}

// Counts all images in the scope. COUNT gives one row even when nothing matches, so a missing row
// is reported as an error and not as 0.
Result<std::uint64_t> count_scope(sqlite::Connection& db, const ScopeClauses& scope) {
  const std::string sql = fmt::format("SELECT COUNT(*) FROM images{}", where_sql(scope.clauses));
  auto st = wrap(db.prepare(sql));
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto r = bind_values(*st, scope.values); !r) return std::unexpected(std::move(r.error()));
  auto row = wrap(st->step());
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(index_error(std::string("Query returned no rows")));
  return wrap(st->column_u64(0));
}

// At least the length of scope_total_key's text, known without building it.
std::size_t key_size_bound(const ScopeClauses& scope) {
  // An integer value counts only this allowance, as its digits are covered by it. One clause of 10
  // characters and one integer value give (24 + 10) + 24 = 58.
  constexpr std::size_t kPrefix = 24;  // a tag, up to 20 digits and a separator
  std::size_t n = 0;
  for (const auto& c : scope.clauses) n += kPrefix + c.size();
  for (const auto& v : scope.values) {
    const auto* text = std::get_if<std::string>(&v);
    n += kPrefix + (text != nullptr ? text->size() : 0);
  }
  return n;
}

// The scope's total in the page's transaction: remembered from an earlier count of the same
// file at the same revision when the file can be trusted to be the one the connection reads,
// otherwise counted (and remembered).
Result<std::uint64_t> scope_total(sqlite::Connection& db, const std::filesystem::path& path,
                                  std::optional<HeldFile>& held, std::uint64_t revision, const ScopeClauses& scope) {
  // The path named this file before the connection opened and still does after the
  // transaction's first read, so the connection reads this file.
  const bool trusted = held && held->still_at(path) && key_size_bound(scope) <= ScopeTotalCache::kMaxKeyBytes;
  // Built only for a trusted file whose key fits the cache's limit, so a very long filter never
  // costs a key; it is simply counted on each call.
  std::string key;
  ScopeTotalCache& cache = ScopeTotalCache::process();
  if (trusted) {
    key = scope_total_key(scope);
    // The file's identity and the revision are both part of the lookup: a rebuilt file or a later
    // projection write does not find the earlier total.
    if (auto total = cache.find(path, held->identity(), revision, key)) return *total;
  }
  auto total = count_scope(db, scope);
  // Only a successful count is remembered. The held file and the key move into the cache, so
  // neither can be used after this call.
  if (total && trusted) cache.insert(path, std::move(*held), revision, std::move(key), *total);
  return total;
}

}  // namespace

// The position of a record in the three values the keyset predicate compares. The approval time
// goes through the same conversion to milliseconds as the stored column, so the two can be
// compared.
KeysetCursor cursor_after(const domain::ImageRecord& record) {
  return KeysetCursor{record.relative_path, record.id.to_string(), approved_at_millis(record.approved_at)};
}

// Reads one page, the index revision and the scope's total in a single transaction, so a writer
// that commits meanwhile cannot make them disagree. The page starts at an offset or after a
// cursor; when both are given, the offset wins and the cursor is not decoded. A limit of 0 is
// treated as 1.
Result<IndexedImagePage> ProjectIndex::list_images_page(const std::filesystem::path& path,
                                                        std::optional<std::string_view> cursor_text,
                                                        std::optional<std::uint64_t> offset, std::uint64_t limit,
                                                        ImageScope scope) {
  // Taken before connecting, so that it names the file the connection opens (see scope_total).
  std::optional<HeldFile> held = HeldFile::open(path);
  auto db = connect(path);
  if (!db) return std::unexpected(std::move(db.error()));
  auto tx = sqlite::Transaction::begin(*db);  // only reads; the guard rolls it back
  if (!tx) return std::unexpected(index_error(tx.error()));

  std::optional<KeysetCursor> cursor;
  if (!offset && cursor_text) cursor = decode_cursor(*cursor_text);
  const std::uint64_t page_size = std::max<std::uint64_t>(limit, 1);

  // Kept apart from the page's clauses: the total covers the whole scope, so the cursor's
  // predicate must not be part of its count or its cache key.
  const ScopeClauses base = scope_clauses(scope);
  ScopeClauses page = base;
  if (cursor) {
    page.clauses.emplace_back(scope.order.keyset_predicate());
    // These values follow the scope's, just as the predicate follows the scope's clauses; limit
    // and offset come last. With one scope value and no cursor, the limit is parameter 2 and the
    // offset parameter 3.
    for (auto& v : scope.order.position_params(cursor->approved_at, cursor->relative_path, cursor->image_id))
      page.values.push_back(std::move(v));
  }
  // Past the signed range SQLite cannot bind; such a limit or offset means "everything".
  constexpr std::uint64_t kMaxBound = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  page.values.emplace_back(static_cast<std::int64_t>(std::min(page_size, kMaxBound)));
  // Without the clamp the largest unsigned offset would be cast to -1, which SQLite treats as 0,
  // and the first page would come back instead of an empty one.
  page.values.emplace_back(static_cast<std::int64_t>(std::min(offset.value_or(0), kMaxBound)));

  IndexedImagePage out;
  {
    const std::string sql = fmt::format("SELECT record_json, annotation_count FROM images{} ORDER BY {} LIMIT ? OFFSET ?",
                                        where_sql(page.clauses), scope.order.order_by());
    auto st = wrap(db->prepare(sql));
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto r = bind_values(*st, page.values); !r) return std::unexpected(std::move(r.error()));
    // The reservation is capped so that a huge limit does not allocate memory for rows that may
    // not exist; the vector still grows if more arrive.
    out.items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(page_size, kMaxPageReserve)));
    for (;;) {
      auto row = wrap(st->step());
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto record = record_in_row<domain::ImageRecord>(*st);
      // One unreadable record fails the whole page, so a caller never gets a page with a row
      // silently left out.
      if (!record) return std::unexpected(std::move(record.error()));
      auto count = wrap(st->column_u64(1));
      if (!count) return std::unexpected(std::move(count.error()));
      out.items.push_back(IndexedImageSummary{std::move(*record), *count});
    }
  }
  // The revision first: it names the state the total is remembered for. Same transaction, so
  // the same state as the page.
  auto revision = revision_in(*db);
  if (!revision) return std::unexpected(std::move(revision.error()));
  out.projection_revision = *revision;
  auto total = scope_total(*db, path, held, *revision, base);
  if (!total) return std::unexpected(std::move(total.error()));
  out.total = *total;
  // Only a full page gets a cursor, as a shorter one has reached the end. With 20 images and a
  // limit of 10, the second page is full and still gets a cursor; the page after it is empty and
  // has none.
  if (!out.items.empty() && out.items.size() == page_size)
    out.next_cursor = encode_cursor(cursor_after(out.items.back().record));
  return out;
}

// Asks for a page of one image at the given offset, so position counts from 0 in the scope's
// order. A position past the end gives an empty optional, not an error. The page's total is worked
// out too, though it is not used here.
Result<std::optional<IndexedImageSummary>> ProjectIndex::image_at(const std::filesystem::path& path,
                                                                  std::uint64_t position, ImageScope scope) {
  auto page = list_images_page(path, std::nullopt, position, 1, std::move(scope));
  if (!page) return std::unexpected(std::move(page.error()));
  if (page->items.empty()) return std::optional<IndexedImageSummary>{};
  return std::optional<IndexedImageSummary>(std::move(page->items.front()));
}

// An unknown id gives an empty optional; an error means that the index could not be read or the
// stored record did not parse.
Result<std::optional<domain::ImageRecord>> ProjectIndex::get_image(const std::filesystem::path& path,
                                                                   const domain::ImageId& id) {
  auto db = connect(path);
  if (!db) return std::unexpected(std::move(db.error()));
  auto st = wrap(db->prepare(kGetImageSql));
  if (!st) return std::unexpected(std::move(st.error()));
  const std::string id_text = id.to_string();
  if (auto r = st->bind(1, std::string_view(id_text)); !r) return std::unexpected(index_error(r.error()));
  auto row = wrap(st->step());
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<domain::ImageRecord>{};
  auto record = record_in_row<domain::ImageRecord>(*st);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<domain::ImageRecord>(std::move(*record));
}

// An image without annotations and an id the index does not know both give an empty list. One
// record that fails to parse fails the whole call.
Result<std::vector<domain::Annotation>> ProjectIndex::annotations_for_image(const std::filesystem::path& path,
                                                                            const domain::ImageId& id) {
  auto db = connect(path);
  if (!db) return std::unexpected(std::move(db.error()));
  auto st = wrap(db->prepare(kAnnotationsSql));
  if (!st) return std::unexpected(std::move(st.error()));
  const std::string id_text = id.to_string();
  if (auto r = st->bind(1, std::string_view(id_text)); !r) return std::unexpected(index_error(r.error()));
  std::vector<domain::Annotation> out;
  for (;;) {
    auto row = wrap(st->step());
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto annotation = record_in_row<domain::Annotation>(*st);
    if (!annotation) return std::unexpected(std::move(annotation.error()));
    out.push_back(std::move(*annotation));
  }
  return out;
}

}  // namespace kestrova::project_store::index
