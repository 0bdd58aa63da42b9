#pragma once
// Statistics queries over a project's index. They run on the caller's connection, inside the
// read transaction it has open, and never begin or end one themselves.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "kestrova/domain/ids.hpp"
#include "kestrova/project_store/index_schema.hpp"
#include "kestrova/project_store/sqlite.hpp"

namespace kestrova::project_store::index {

// What the statistics command runs, in its order.
inline constexpr std::string_view kImageCountSql = "SELECT COUNT(*) FROM images";
inline constexpr std::string_view kAnnotationCountSql = "SELECT COUNT(*) FROM annotations";
inline constexpr std::string_view kAnnotatedImageCountSql = "SELECT COUNT(*) FROM images WHERE annotation_count > 0";
inline constexpr std::string_view kCountsByStatusSql =
    "SELECT workflow_status, COUNT(*) FROM images GROUP BY workflow_status";
inline constexpr std::string_view kCountsBySplitSql = "SELECT split, COUNT(*) FROM images GROUP BY split";
inline constexpr std::string_view kCountsBySplitStatusSql =
    "SELECT split, workflow_status, COUNT(*) FROM images GROUP BY split, workflow_status";
inline constexpr std::string_view kCountsByTagSql =
    "SELECT tag, COUNT(*) FROM image_qc_tags GROUP BY tag ORDER BY COUNT(*) DESC, tag";
inline constexpr std::string_view kTaggedImageCountSql = "SELECT COUNT(DISTINCT image_id) FROM image_qc_tags";

struct ClassCount {
  domain::ClassId class_id = 0;
  std::string name;
  std::uint64_t annotation_count = 0;
  friend bool operator==(const ClassCount&, const ClassCount&) = default;
};

using StringCount = std::pair<std::string, std::uint64_t>;
using StringPairCount = std::tuple<std::string, std::string, std::uint64_t>;

// A statement without parameters whose first row's column 0 is a non-negative integer.
Result<std::uint64_t> count(sqlite::Connection& db, std::string_view sql);
// (text, count) rows in statement order; a statement without parameters.
Result<std::vector<StringCount>> grouped_string_counts(sqlite::Connection& db, std::string_view sql);
// Every class by id with its annotation count, 0 for a class no annotation names.
Result<std::vector<ClassCount>> class_counts(sqlite::Connection& db);
// (text, text, count) rows of a statement the caller prepared and bound; the bare SQLite error.
sqlite::Result<std::vector<StringPairCount>> collect_string_pair_counts(sqlite::Statement& st);

}  // namespace kestrova::project_store::index
