/*
 * Runs counting queries on the index and collects their rows into plain values. Queries given as
 * text go through prepare_unbound, then are stepped until no row is left, and the first failure
 * discards what was gathered. collect_string_pair_counts instead takes a statement the caller has
 * already prepared and bound.
 */
#include "kestrova/project_store/index_stats.hpp"

#include <fmt/format.h>

namespace kestrova::project_store::index {

namespace {

// The LEFT JOIN keeps classes without annotations, and COUNT(annotations.id) skips their NULL, so
// they report 0 where COUNT(*) would report 1. Annotations whose class_id has no row in classes
// are left out.
constexpr std::string_view kClassCountsSql =
    "SELECT classes.id, classes.name, COUNT(annotations.id)\n"
    "         FROM classes LEFT JOIN annotations ON annotations.class_id = classes.id\n"
    "         GROUP BY classes.id, classes.name ORDER BY classes.id";

// Prepared, refusing a statement with parameters: these queries run with none bound.
Result<sqlite::Statement> prepare_unbound(sqlite::Connection& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(index_error(st.error()));
  // SQLite treats an unbound parameter as NULL, so a comparison with it would match nothing and
  // the count would be wrong without any error.
  if (const int n = st->parameter_count(); n != 0)
    return std::unexpected(index_error(fmt::format("Wrong number of parameters passed to query. Got 0, needed {}", n)));
  return std::move(*st);
}

}  // namespace

// Reads the first column of the first row, so the query should return a single number.
Result<std::uint64_t> count(sqlite::Connection& db, std::string_view sql) {
  auto st = prepare_unbound(db, sql);
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(index_error(row.error()));
  if (!*row) return std::unexpected(index_error(std::string("Query returned no rows")));
  auto v = st->column_u64(0);
  if (!v) return std::unexpected(index_error(v.error()));
  return *v;
}

// Expects text in column 0 and a count in column 1, and keeps the query's row order.
Result<std::vector<StringCount>> grouped_string_counts(sqlite::Connection& db, std::string_view sql) {
  auto st = prepare_unbound(db, sql);
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<StringCount> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(index_error(row.error()));
    if (!*row) return out;
    auto key = st->column_text(0);
    if (!key) return std::unexpected(index_error(key.error()));
    auto n = st->column_u64(1);
    if (!n) return std::unexpected(index_error(n.error()));
    // The text is copied because SQLite may invalidate a column's buffer on the next step.
    out.emplace_back(std::string(*key), *n);
  }
}

Result<std::vector<ClassCount>> class_counts(sqlite::Connection& db) {
  auto st = prepare_unbound(db, kClassCountsSql);
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<ClassCount> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(index_error(row.error()));
    if (!*row) return out;
    auto id = st->column_u32(0);
    if (!id) return std::unexpected(index_error(id.error()));
    auto name = st->column_text(1);
    if (!name) return std::unexpected(index_error(name.error()));
    auto n = st->column_u64(2);
    if (!n) return std::unexpected(index_error(n.error()));
    out.push_back(ClassCount{*id, std::string(*name), *n});
  }
}

// Errors stay as sqlite errors here, without index_error, so the caller does any conversion.
// Stepping starts from the statement's current state, as nothing is reset.
sqlite::Result<std::vector<StringPairCount>> collect_string_pair_counts(sqlite::Statement& st) {
  std::vector<StringPairCount> out;
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    auto a = st.column_text(0);
    if (!a) return std::unexpected(std::move(a.error()));
    auto b = st.column_text(1);
    if (!b) return std::unexpected(std::move(b.error()));
    auto n = st.column_u64(2);
    if (!n) return std::unexpected(std::move(n.error()));
    out.emplace_back(std::string(*a), std::string(*b), *n);
  }
}

}  // namespace kestrova::project_store::index
