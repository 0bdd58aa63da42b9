/*
 * Answers where an image stands in the filtered list, which image stands at a position or edge,
 * and which matching image follows a given one. The two public functions parse the request first,
 * then let on_either_path choose between a walk over the in-memory records and SQL on the index.
 * To place an image, the index path reads its sort values and then counts or seeks rows relative
 * to them, so the predicates must agree with the list's ORDER BY. Answered positions are 1-based,
 * while rows are fetched by 0-based index. No match is an empty optional, kept apart from an
 * error.
 */
#include "commands/images/locate.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "commands/areas.hpp"
#include "commands/dispatcher.hpp"
#include "commands/images/listing.hpp"
#include "commands/images/source_path.hpp"
#include "kestrova/project_store/index.hpp"

namespace kestrova::desktop::commands::images {
namespace {
namespace json = platform::json;
namespace sqlite = project_store::sqlite;
using project_store::ProjectStoreError;
using project_store::index::ImageOrder;
using project_store::index::ImageScope;
using project_store::index::ProjectIndex;
using project_store::index::Result;
using project_store::index::ScopeClauses;

// The images before a position, the mirror of ImageOrder::keyset_predicate with the same
// position_params: it leads with the bound the order's index seeks to, so a count stops there.
constexpr std::string_view kPathBefore = "relative_path <= ? AND (relative_path < ? OR (relative_path = ? AND id < ?))";
// Newest approval comes first, so "before" means a larger approved_at. For an image approved at
// 50, a row at 60 counts at once; a row at 50 counts only with a smaller path, or the same path
// and a smaller id. The six placeholders take the time three times, the path twice and the id
// once, in that order.
constexpr std::string_view kApprovedBefore =
    "approved_at >= ? AND (approved_at > ? OR (approved_at = ? AND (relative_path < ? OR (relative_path = ? AND id "
    "< ?))))";
// Looks the image up by id alone, without the filters, so the search for the next match can start
// from an image the filters leave out. The columns must stay in this order, since read_position
// reads them by number.
constexpr std::string_view kPositionSql = "SELECT relative_path, approved_at FROM images WHERE id = ?1";

// Must be paired with position_params of the same order: the path form has four placeholders and
// the approval form six.
std::string_view before_predicate(ImageOrder order) {
  return order.kind() == ImageOrder::Path ? kPathBefore : kApprovedBefore;
}

// Where an image stands in both orders.
struct Position {
  std::string relative_path;
  std::int64_t approved_at = 0;
};

// Turns a sqlite error into an index error, so that the functions here can pass on one Result type
// whichever layer failed.
template <class T>
Result<T> wrap(sqlite::Result<T>&& r) {
  if (!r) return std::unexpected(project_store::index::index_error(r.error()));
  return std::move(*r);
}

// Prepared with its values bound and stepped to its first row; false when it has none.
Result<bool> first_row(sqlite::Statement& st, const std::vector<project_store::index::SqlValue>& values) {
  if (auto bound = bind_values(st, values); !bound) return std::unexpected(std::move(bound.error()));
  return wrap(st.step());
}

// The SQL must select relative_path and approved_at as its first two columns. No row gives an
// empty optional, not an error. The returned Position owns its path, so it can be used after the
// statement is gone.
Result<std::optional<Position>> read_position(sqlite::Connection& db, std::string_view sql,
                                              const std::vector<project_store::index::SqlValue>& values) {
  auto st = wrap(db.prepare(sql));
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = first_row(*st, values);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<Position>{};
  auto path = wrap(st->column_text(0));
  if (!path) return std::unexpected(std::move(path.error()));
  auto approved = wrap(st->column_i64(1));
  if (!approved) return std::unexpected(std::move(approved.error()));
  return std::optional<Position>(Position{std::string(*path), *approved});
}

// Adds a clause together with its values. Placeholders are filled by place, so adding one without
// the other, or in another order, would shift each later value to the wrong placeholder.
void append(ScopeClauses& clauses, std::string_view clause, std::vector<project_store::index::SqlValue> values) {
  clauses.clauses.emplace_back(clause);
  for (auto& v : values) clauses.values.push_back(std::move(v));
}

std::vector<project_store::index::SqlValue> params_at(ImageOrder order, const Position& at, const std::string& id) {
  return order.position_params(at.approved_at, at.relative_path, id);
}

// Asks for a page of one item and keeps just its total, so the count comes from the same call and
// scope that the list itself uses.
Result<std::uint64_t> scope_total(const IndexTarget& target, const ImageScope& scope) {
  auto page = ProjectIndex::list_images_page(target.index.db_path, std::nullopt, std::nullopt, 1, scope);
  if (!page) return std::unexpected(std::move(page.error()));
  return page->total;
}

// ---- locate -------------------------------------------------------------------------------

using Target = std::variant<domain::ImageId, std::uint64_t>;  // an image, or a 1-based position

// The first field present wins: image id, then position, then edge. An image id that does not
// parse is an error and does not fall back to the others. The last edge becomes the largest 64-bit
// number, which clamped later cuts down to the real total.
std::expected<Target, domain::ErrorEnvelope> choose_target(const LocateRequest& request) {
  if (request.image_id) {
    auto id = parse_image_id(*request.image_id);
    if (!id) return std::unexpected(std::move(id.error()));
    return Target(*id);
  }
  if (request.position) return Target(*request.position);
  if (request.edge)
    return Target(*request.edge == LocateEdge::First ? std::uint64_t{1} : std::numeric_limits<std::uint64_t>::max());
  return std::unexpected(domain::ErrorEnvelope::make(std::string(kInvalidLocateCode), std::string(kInvalidLocateMessage)));
}

// The 0-based index and the 1-based position answered for a position in a list of `total`.
std::pair<std::uint64_t, std::uint64_t> clamped(std::uint64_t target, std::uint64_t total) {
  // The total must not be 0 when target is above 0, or position - 1 would wrap; both callers
  // return before that. With a total of 12, target 5 gives {4, 5}, the last edge gives {11, 12},
  // and target 0 gives {0, 1} like the first image.
  if (target == 0) return {0, 1};
  const std::uint64_t position = std::min(target, total);
  return {position - 1, position};
}

// Finds the position by counting the rows that sort before the image: with 4 rows before it, the
// answer is position 5. An image that is not in the index, or that the filters leave out, gives an
// empty result.
Result<std::optional<LocateResult>> image_position_in_index(const IndexTarget& target, const ImageScope& scope,
                                                            const domain::ImageId& id) {
  auto db = ProjectIndex::connect(target.index.db_path);
  if (!db) return std::unexpected(std::move(db.error()));
  const std::string id_text = id.to_string();
  ScopeClauses matching = project_store::index::scope_clauses(scope);
  // Joined to the scope's own clauses, this makes one lookup both test that the image matches and
  // fetch its sort values.
  append(matching, "id = ?", {id_text});
  auto at = read_position(*db, fmt::format("SELECT relative_path, approved_at FROM images{}",
                                           project_store::index::where_sql(matching.clauses)),
                          matching.values);
  if (!at) return std::unexpected(std::move(at.error()));
  if (!*at) return std::optional<LocateResult>{};

  // Starts again from the bare scope: with the id clause still in place, the count would look at
  // no row but the image itself. The predicate is strict on the id, so the image does not count
  // itself.
  ScopeClauses before = project_store::index::scope_clauses(scope);
  append(before, before_predicate(scope.order), params_at(scope.order, **at, id_text));
  auto st = wrap(db->prepare(fmt::format("SELECT COUNT(*) FROM images{}", project_store::index::where_sql(before.clauses))));
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = first_row(*st, before.values);
  if (!row) return std::unexpected(std::move(row.error()));
  // A COUNT query gives one row even when nothing matches, so a missing row is reported as an
  // error and not taken for 0.
  if (!*row) return std::unexpected(project_store::index::index_error(std::string("Query returned no rows")));
  auto count = wrap(st->column_u64(0));
  if (!count) return std::unexpected(std::move(count.error()));

  auto total = scope_total(target, scope);
  if (!total) return std::unexpected(std::move(total.error()));
  return std::optional<LocateResult>(LocateResult{id, *count + 1, *total});
}

// The total is read first because the wanted position is clamped to it; an empty scope has nothing
// to clamp to and gives no result. A position past the end answers with the last image and that
// image's real position, not the one asked for.
Result<std::optional<LocateResult>> image_at_in_index(const IndexTarget& target, const ImageScope& scope,
                                                      std::uint64_t wanted) {
  auto total = scope_total(target, scope);
  if (!total) return std::unexpected(std::move(total.error()));
  if (*total == 0) return std::optional<LocateResult>{};
  const auto [k, position] = clamped(wanted, *total);
  auto item = ProjectIndex::image_at(target.index.db_path, k, scope);
  if (!item) return std::unexpected(std::move(item.error()));
  if (!*item) return std::optional<LocateResult>{};  // the index changed since the total
  return std::optional<LocateResult>(LocateResult{(*item)->record.id, position, *total});
}

// Gives the same kinds of answer as the two index functions, from one sorted list. An image is
// searched for from the front, and its offset plus 1 is the position. The id is copied into the
// result, so nothing in it refers to the project after the lock is gone.
std::optional<LocateResult> locate_in_memory(const editing::OpenProject& project, const ImageListFilters& filters,
                                             const Target& target) {
  const auto records = scoped_in_order(project, filters);
  const std::uint64_t total = records.size();
  if (const auto* id = std::get_if<domain::ImageId>(&target)) {
    const auto found = std::ranges::find_if(records, [&](const domain::ImageRecord& r) { return r.id == *id; });
    if (found == records.end()) return std::nullopt;
    return LocateResult{*id, static_cast<std::uint64_t>(found - records.begin()) + 1, total};
  }
  if (total == 0) return std::nullopt;
  const auto [k, position] = clamped(std::get<std::uint64_t>(target), total);
  return LocateResult{records[static_cast<std::size_t>(k)].get().id, position, total};
}

// ---- next matching --------------------------------------------------------------------------

std::string first_in_order_sql(const ScopeClauses& clauses, ImageOrder order) {
  // The ORDER BY makes LIMIT 1 pick the first match in list order; without it the row would be
  // arbitrary.
  return fmt::format("SELECT record_json FROM images{} ORDER BY {} LIMIT 1",
                     project_store::index::where_sql(clauses.clauses), order.order_by());
}

// The id of the first record the statement gives; none without a row.
Result<std::optional<domain::ImageId>> first_record_id(sqlite::Connection& db, const ScopeClauses& clauses,
                                                       ImageOrder order) {
  auto st = wrap(db.prepare(first_in_order_sql(clauses, order)));
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = first_row(*st, clauses.values);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<domain::ImageId>{};
  auto text = wrap(st->column_text(0));
  if (!text) return std::unexpected(std::move(text.error()));
  // The id is taken from the stored record, so a record_json that can't be read ends the search
  // with an error and is not skipped.
  auto record = json::from_text<domain::ImageRecord>(*text);
  if (!record) return std::unexpected(ProjectStoreError::SerializeJson{record.error().text()});
  return std::optional<domain::ImageId>(record->id);
}

// Seeks the first match after the image in list order and wraps round to the start when there is
// none. An image that is not in the index gives an empty result.
Result<std::optional<domain::ImageId>> next_in_index(const IndexTarget& target, const ImageListFilters& filters,
                                                     const domain::ImageId& id) {
  const ImageScope scope = filters.scope(target.root);
  auto db = ProjectIndex::connect(target.index.db_path);
  if (!db) return std::unexpected(std::move(db.error()));
  const std::string id_text = id.to_string();
  auto at = read_position(*db, kPositionSql, {id_text});
  if (!at) return std::unexpected(std::move(at.error()));
  if (!*at) return std::optional<domain::ImageId>{};

  ScopeClauses base = project_store::index::scope_clauses(scope);
  // Leaves the image itself out of both queries. Without this, wrapping round could answer with
  // the image the search started from; with it, a list that holds only that image gives none.
  append(base, "id != ?", {id_text});
  // A copy, because base is needed again without the keyset bound if the search has to wrap.
  ScopeClauses after = base;
  append(after, scope.order.keyset_predicate(), params_at(scope.order, **at, id_text));
  auto next = first_record_id(*db, after, scope.order);
  // Returns on an error as well as on a hit, so only a clean "no row" leads to the second query.
  if (!next || *next) return next;
  return first_record_id(*db, base, scope.order);  // past the last match: wrap to the first
}

// One pass does both the search and the wrap. With matches A, C, D by path and the image at B, A
// is kept as first, and C is the first to sort later and is returned. From D nothing sorts later,
// so A is returned. The image need not match the filters, but it has to exist in the project.
std::expected<std::optional<domain::ImageId>, domain::ErrorEnvelope> next_in_memory(const editing::OpenProject& project,
                                                                                  const ImageListFilters& filters,
                                                                                  const domain::ImageId& id) {
  const domain::ImageRecord* current = project.record(id);
  if (current == nullptr)
    return std::unexpected(domain::ErrorEnvelope::make(std::string(kNotFoundCode), std::string(kNotFoundMessage)));
  const domain::ImageRecord* first = nullptr;
  for (const domain::ImageRecord& r : scoped_in_order(project, filters)) {
    if (r.id == id) continue;
    // Here r refers to the project's own record, not to an element of the temporary list, so the
    // pointer is still good after the loop.
    if (first == nullptr) first = &r;
    if (compare_for_order(filters.order, r, *current) > 0) return std::optional<domain::ImageId>(r.id);
  }
  if (first == nullptr) return std::optional<domain::ImageId>{};
  return std::optional<domain::ImageId>(first->id);
}

// ---- handlers -----------------------------------------------------------------------------

Outcome handle_locate(Invocation& in) {
  auto request = in.args().required<LocateRequest>("request");
  if (!request) return request.error();
  auto state = in.state();
  if (!state) return state.error();
  auto found = locate(**state, *request);
  if (!found) return std::move(found.error());
  // No match is a normal answer and goes out as null, not as an error.
  if (!*found) return Json(nullptr);
  return json::to_value(**found);
}

// The filters are required here, unlike in a locate request, where absent ones mean the defaults.
Outcome handle_next_matching(Invocation& in) {
  const Args args = in.args();
  auto image_id = args.required<std::string>("imageId");
  if (!image_id) return image_id.error();
  auto filters = args.required<ImageListFilters>("filters");
  if (!filters) return filters.error();
  auto state = in.state();
  if (!state) return state.error();
  auto next = next_matching(**state, *image_id, *filters);
  if (!next) return std::move(next.error());
  if (!*next) return Json(nullptr);
  return Json((*next)->to_string());
}

}  // namespace

// The target is settled before the project lock is taken, so a malformed request gets its own
// error even when no project is open.
std::expected<std::optional<LocateResult>, domain::ErrorEnvelope> locate(state::AppState& state,
                                                                       const LocateRequest& request) {
  using Answer = std::optional<LocateResult>;
  auto target = choose_target(request);
  if (!target) return std::unexpected(std::move(target.error()));
  const ImageListFilters filters = request.filters.value_or(ImageListFilters{});
  return on_either_path<Answer>(
      state,
      [&](const editing::OpenProject& project) -> std::expected<Answer, domain::ErrorEnvelope> {
        return locate_in_memory(project, filters, *target);
      },
      [&](const IndexTarget& index) -> std::expected<Answer, domain::ErrorEnvelope> {
        // Built from the copied root after the lock is let go, so reading the stored findings for
        // a rule filter does not hold up other users of the project.
        const ImageScope scope = filters.scope(index.root);
        auto found = std::holds_alternative<domain::ImageId>(*target)
                         ? image_position_in_index(index, scope, std::get<domain::ImageId>(*target))
                         : image_at_in_index(index, scope, std::get<std::uint64_t>(*target));
        if (!found) return std::unexpected(index_query_failed(found.error()));
        return std::move(*found);
      });
}

// Parses the id once, ahead of both paths, so a bad id gives the same error with or without an
// index.
std::expected<std::optional<domain::ImageId>, domain::ErrorEnvelope> next_matching(state::AppState& state,
                                                                                 std::string_view image_id,
                                                                                 const ImageListFilters& filters) {
  using Answer = std::optional<domain::ImageId>;
  auto id = parse_image_id(image_id);
  if (!id) return std::unexpected(std::move(id.error()));
  return on_either_path<Answer>(
      state, [&](const editing::OpenProject& project) { return next_in_memory(project, filters, *id); },
      [&](const IndexTarget& index) -> std::expected<Answer, domain::ErrorEnvelope> {
        auto next = next_in_index(index, filters, *id);
        if (!next) return std::unexpected(index_query_failed(next.error()));
        return *next;
      });
}

// Called from register_browsing_commands, which enters these next to the list commands.
void register_locate_commands(CommandTable& table) {
  table.add(CommandEntry{kLocate, Kind::Async, SpanFields::with({{"request", "request"}}), &handle_locate});
  table.add(CommandEntry{kNextMatching, Kind::Async, SpanFields::with({{"imageId", "image_id"}, {"filters", "filters"}}),
                         &handle_next_matching});
}

}  // namespace kestrova::desktop::commands::images
