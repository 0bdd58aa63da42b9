#include "commands/images/listing.hpp"

#include <fmt/format.h>

#include "commands/areas.hpp"
#include "commands/dispatcher.hpp"
#include "kestrova/project_store/index.hpp"
#include "kestrova/project_store/index_schema.hpp"

namespace kestrova::desktop::commands::images {
namespace {
using project_store::index::ProjectIndex;

error::CommandError refusal(std::string_view code, std::string message) {
  return error::CommandError::make(std::string(code), std::move(message));
}

project_store::index::Result<std::vector<domain::ImageId>> query_ids(const std::filesystem::path& db_path,
                                                              const project_store::index::ImageScope& scope) {
  auto db = ProjectIndex::connect(db_path);
  if (!db) return std::unexpected(db.error());
  const auto clauses = project_store::index::scope_clauses(scope);
  auto st = db->prepare(
      fmt::format("SELECT id FROM images{} ORDER BY {}", project_store::index::where_sql(clauses.clauses), scope.order.order_by()));
  if (!st) return std::unexpected(project_store::index::index_error(st.error()));
  for (std::size_t i = 0; i < clauses.values.size(); ++i) {
    const int at = static_cast<int>(i + 1);
    const auto& value = clauses.values[i];
    auto bound = std::holds_alternative<std::int64_t>(value) ? st->bind(at, std::get<std::int64_t>(value))
                                                             : st->bind(at, std::string_view(std::get<std::string>(value)));
    if (!bound) return std::unexpected(project_store::index::index_error(bound.error()));
  }
  std::vector<domain::ImageId> ids;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(project_store::index::index_error(row.error()));
    if (!*row) break;
    auto text = st->column_text(0);
    if (!text) return std::unexpected(project_store::index::index_error(text.error()));
    if (auto id = domain::ImageId::parse(*text)) ids.push_back(*id);
  }
  return ids;
}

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

}  // namespace

std::expected<std::vector<domain::ImageId>, error::CommandError> list_ids(state::AppState& state,
                                                                          const ImageListFilters& filters) {
  std::filesystem::path root;
  std::filesystem::path db_path;
  {
    auto open = state.open_project.lock_recover();
    if (!*open) return std::unexpected(refusal(kNoProjectOpenCode, std::string(kNoProjectOpenMessage)));
    const state::OpenProject& project = **open;
    if (!project.index) {
      std::vector<domain::ImageId> ids;
      for (const domain::ImageRecord& record : scoped_in_order(project, filters)) ids.push_back(record.id);
      return ids;
    }
    root = project.root;
    db_path = project.index->db_path;
  }
  auto ids = query_ids(db_path, filters.scope(root));
  if (!ids) return std::unexpected(refusal(kIndexQueryFailedCode, ids.error().to_string()));
  return std::move(*ids);
}

}  // namespace kestrova::desktop::commands::images

namespace kestrova::desktop::commands {

void register_image_browsing_commands(CommandTable& table) {
  table.add(CommandEntry{images::kListIds, Kind::Async, SpanFields::with({{"filters", "filters"}}), &images::handle_list_ids});
}

}  // namespace kestrova::desktop::commands
