/*
 * Answers two list commands of the open project: one page of image summaries, or the ids of the
 * whole filtered list. Each handler reads its arguments, then the app state, and calls list or
 * list_ids. Those give on_either_path one callback for the in-memory records and one for the
 * index, and both callbacks build the same result type from the same filters. The in-memory
 * callback runs under the project lock, so what it returns has to be copies; the index callback
 * works from a copied target.
 */
#include "commands/images/listing.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "commands/images/register.hpp"
#include "commands/dispatcher.hpp"
#include "commands/images/locate.hpp"
#include "kestrova/project_store/index.hpp"
#include "kestrova/project_store/index_schema.hpp"

namespace kestrova::desktop::commands::images {
namespace {
using project_store::index::ProjectIndex;

// Runs one query without a limit, so the answer holds the whole scope in list order. The text from
// where_sql sits right against the table name, so it has to bring its own leading space when there
// are clauses.
project_store::index::Result<std::vector<domain::ImageId>> query_ids(const std::filesystem::path& db_path,
                                                              const project_store::index::ImageScope& scope) {
  auto db = ProjectIndex::connect(db_path);
  if (!db) return std::unexpected(db.error());
  const auto clauses = project_store::index::scope_clauses(scope);
  auto st = db->prepare(
      fmt::format("SELECT id FROM images{} ORDER BY {}", project_store::index::where_sql(clauses.clauses), scope.order.order_by()));
  if (!st) return std::unexpected(project_store::index::index_error(st.error()));
  // Values go in by place: the first value fills the first placeholder, so clause text and
  // clauses.values must keep the same order.
  if (auto bound = bind_values(*st, clauses.values); !bound) return std::unexpected(bound.error());
  std::vector<domain::ImageId> ids;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(project_store::index::index_error(row.error()));
    // A step has three outcomes: an error, true for a row, false at the end. The error is tested
    // first because the flag exists only without one.
    if (!*row) break;
    auto text = st->column_text(0);
    if (!text) return std::unexpected(project_store::index::index_error(text.error()));
    // An id text that does not parse is passed over without an error, so the result can hold fewer
    // ids than the query gave rows.
    if (auto id = domain::ImageId::parse(*text)) ids.push_back(*id);
  }
  return ids;
}

// Absent filters mean the default filters. No matches are answered with an empty array, not null.
Outcome handle_list_ids(Invocation& in) {
  auto filters = in.args().optional<ImageListFilters>("filters");
  if (!filters) return filters.error();
  auto state = in.state();
  if (!state) return state.error();
  auto ids = list_ids(**state, filters->value_or(ImageListFilters{}));
  if (!ids) return std::move(ids.error());
  platform::json::Value out = platform::json::Value::array();
  for (const auto& id : *ids) out.push_back(id.to_string());
  return out;
}

// The in-memory cursor: an unsigned decimal, one leading "+" allowed; anything else is 0.
std::uint64_t start_index(std::string_view cursor) {
  // from_chars accepts no plus sign, so one is cut off here; with "++5" the second stays and the
  // parse fails.
  if (cursor.starts_with('+')) cursor.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(cursor.data(), cursor.data() + cursor.size(), value);
  // from_chars stops at the first non-digit and still reports success, so "12x" would pass as 12
  // without the check of end. A number too large for 64 bits sets ec and gives 0 as well.
  if (cursor.empty() || ec != std::errc() || end != cursor.data() + cursor.size()) return 0;
  return value;
}

// The total counts every match, not just the page. The matches are sorted anew for each page, so a
// start index means a place in the list as it is now.
PaginatedImages page_in_memory(const editing::OpenProject& project, const ListRequest& request) {
  const auto records = scoped_in_order(project, request.filters);
  PaginatedImages out;
  out.total = records.size();
  std::uint64_t start = 0;
  if (request.offset) start = *request.offset;
  else if (request.cursor) start = start_index(*request.cursor);
  const std::uint64_t size =
      request.limit ? std::max<std::uint64_t>(*request.limit, 1) : project_store::index::kDefaultPageSize;
  // Keeps the subtractions below from wrapping. A start past the end gives an empty page with the
  // right total and no cursor.
  start = std::min(start, out.total);
  // Comparing what is left with size forms start + size only when it fits below the total, so it
  // can't overflow. With 450 matches and size 200, start 200 leaves 250, so end is 400 and the
  // next cursor "400"; start 400 leaves 50, so end is 450 and no cursor follows.
  const std::uint64_t end = out.total - start > size ? start + size : out.total;
  out.items.reserve(static_cast<std::size_t>(end - start));
  for (std::uint64_t i = start; i < end; ++i) {
    const domain::ImageRecord& record = records[static_cast<std::size_t>(i)];
    // The record is copied into the by-value parameter here, so the summary stays valid after the
    // project lock is let go.
    out.items.push_back(ImageSummary::of(record, project.annotations_of(record.id).size()));
  }
  if (out.total - start > size) out.next_cursor = std::to_string(end);
  return out;
}

// All arguments are read before the state is asked for, so a malformed one is the error reported
// when both would fail.
Outcome handle_list(Invocation& in) {
  const Args args = in.args();
  ListRequest request;
  auto cursor = args.optional<std::string>("cursor");
  if (!cursor) return cursor.error();
  auto offset = args.optional<std::uint64_t>("offset");
  if (!offset) return offset.error();
  auto limit = args.optional<std::uint32_t>("limit");
  if (!limit) return limit.error();
  auto filters = args.optional<ImageListFilters>("filters");
  if (!filters) return filters.error();
  auto state = in.state();
  if (!state) return state.error();
  request.cursor = std::move(*cursor);
  request.offset = *offset;
  request.limit = *limit;
  request.filters = filters->value_or(ImageListFilters{});
  auto page = list(**state, request);
  if (!page) return std::move(page.error());
  return page->to_json();
}

}  // namespace

// Taking the record by value lets the index path move its own record in, while the in-memory path
// hands over a copy.
ImageSummary ImageSummary::of(domain::ImageRecord record, std::uint64_t annotation_count) {
  return ImageSummary{std::move(record.id),    std::move(record.relative_path), record.width, record.height,
                      record.workflow_status, annotation_count,                std::move(record.qc_tags)};
}

project_store::index::Result<void> bind_values(project_store::sqlite::Statement& st,
                                               const std::vector<project_store::index::SqlValue>& values) {
  int at = 1;
  for (const auto& value : values) {
    auto bound = std::holds_alternative<std::int64_t>(value) ? st.bind(at, std::get<std::int64_t>(value))
                                                             : st.bind(at, std::string_view(std::get<std::string>(value)));
    // The first failed bind leaves the later parameters unset, so a caller has to give up the
    // statement instead of stepping it.
    if (!bound) return std::unexpected(project_store::index::index_error(bound.error()));
    ++at;
  }
  return {};
}

// Writes by hand the shape that the Record specializations of PaginatedImages and ImageSummary
// declare; a key added, renamed or dropped there has to be changed here too.
platform::json::Value PaginatedImages::to_json() const {
  using Value = platform::json::Value;
  Value list(Value::value_t::array);
  auto& rows = list.get_ref<Value::array_t&>();
  rows.reserve(items.size());
  for (const ImageSummary& s : items) {
    Value tags(Value::value_t::array);
    for (const domain::QcTag& tag : s.qc_tags) tags.push_back(platform::json::to_value(tag));
    Value item(Value::value_t::object);
    // Keys are distinct by construction, so the map's own search is not needed.
    auto& fields = item.get_ref<Value::object_t&>();
    fields.reserve(7);
    fields.emplace_back("id", s.id.to_string());
    fields.emplace_back("relativePath", s.relative_path);
    fields.emplace_back("width", s.width);
    fields.emplace_back("height", s.height);
    fields.emplace_back("workflowStatus", platform::json::enum_text(s.workflow_status));
    fields.emplace_back("annotationCount", s.annotation_count);
    fields.emplace_back("qcTags", std::move(tags));
    rows.push_back(std::move(item));
  }
  Value out(Value::value_t::object);
  auto& fields = out.get_ref<Value::object_t&>();
  fields.reserve(4);
  fields.emplace_back("items", std::move(list));
  // The key is kept with a null value when no page follows, as Absent::null declares it.
  fields.emplace_back("nextCursor", next_cursor ? Value(*next_cursor) : Value(nullptr));
  fields.emplace_back("total", total);
  fields.emplace_back("projectionRevision", projection_revision);
  return out;
}

domain::ErrorEnvelope no_project_open() {
  return domain::ErrorEnvelope::make(std::string(kNoProjectOpenCode), std::string(kNoProjectOpenMessage));
}

domain::ErrorEnvelope index_query_failed(const project_store::ProjectStoreError& error) {
  return domain::ErrorEnvelope::make(std::string(kIndexQueryFailedCode), error.to_string());
}

std::expected<PaginatedImages, domain::ErrorEnvelope> list(state::AppState& state, const ListRequest& request) {
  return on_either_path<PaginatedImages>(
      state,
      [&](const editing::OpenProject& project) -> std::expected<PaginatedImages, domain::ErrorEnvelope> {
        return page_in_memory(project, request);
      },
      [&](const IndexTarget& target) -> std::expected<PaginatedImages, domain::ErrorEnvelope> {
        // The view points into request, which outlives this call, so the cursor text needs no
        // copy.
        std::optional<std::string_view> cursor;
        if (request.cursor) cursor = *request.cursor;
        auto page = ProjectIndex::list_images_page(target.index.db_path, cursor, request.offset,
                                                   request.limit.value_or(project_store::index::kDefaultPageSize),
                                                   request.filters.scope(target.root));
        if (!page) return std::unexpected(index_query_failed(page.error()));
        PaginatedImages out;
        out.items.reserve(page->items.size());
        for (auto& item : page->items) out.items.push_back(ImageSummary::of(std::move(item.record), item.annotation_count));
        out.next_cursor = std::move(page->next_cursor);
        out.total = page->total;
        out.projection_revision = page->projection_revision;
        return out;
      });
}

std::expected<std::vector<domain::ImageId>, domain::ErrorEnvelope> list_ids(state::AppState& state,
                                                                          const ImageListFilters& filters) {
  using Ids = std::vector<domain::ImageId>;
  return on_either_path<Ids>(
      state,
      [&](const editing::OpenProject& project) -> std::expected<Ids, domain::ErrorEnvelope> {
        Ids ids;
        // Only the ids are copied out; the records are references into the project and may not be
        // used once the lock is gone.
        for (const domain::ImageRecord& record : scoped_in_order(project, filters)) ids.push_back(record.id);
        return ids;
      },
      [&](const IndexTarget& target) -> std::expected<Ids, domain::ErrorEnvelope> {
        auto ids = query_ids(target.index.db_path, filters.scope(target.root));
        if (!ids) return std::unexpected(index_query_failed(ids.error()));
        return std::move(*ids);
      });
}

}  // namespace kestrova::desktop::commands::images

namespace kestrova::desktop::commands {

namespace images {

// Calls on to the locate commands too, so this one call enters all four browsing commands.
void register_browsing_commands(CommandTable& table) {
  table.add(CommandEntry{images::kList, Kind::Async,
                         SpanFields::with({{"cursor", "cursor"}, {"offset", "offset"}, {"limit", "limit"}, {"filters", "filters"}}),
                         &images::handle_list});
  table.add(CommandEntry{images::kListIds, Kind::Async, SpanFields::with({{"filters", "filters"}}), &images::handle_list_ids});
  images::register_locate_commands(table);
}

}  // namespace images

}  // namespace kestrova::desktop::commands
