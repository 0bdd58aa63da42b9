/*
 * Keeps the export history of a dataset in one JSON file in a folder beneath the dataset root.
 * Reading answers a parsed history, an empty one or a read error; writing puts a whole new file in
 * place of the old, so whoever changes the history reads it, alters it and writes all of it back.
 */
#include "kestrova/project_store/exports.hpp"

#include <cerrno>

#include "file_io.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/project_store/atomic.hpp"

namespace kestrova::project_store::exports {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace log = platform::log;

namespace {
constexpr std::string_view kExportsProjectFolder = ".kestrova";
}  // namespace

fs::path export_history_path(const fs::path& root) { return root / kExportsProjectFolder / kFileName; }

std::expected<ExportHistory, ProjectStoreError> read_export_history(const fs::path& root) {
  const fs::path path = export_history_path(root);
  // A path with something other than a folder partway along it is also reported as ENOENT by this
  // read, and so counts as no exports too.
  auto text = project_store::detail::read_dataset_text(root, path, kMaxFileBytes);
  if (!text) {
    // Only a file that is not there means "no exports"; an unreadable one must not pass for
    // empty, or the next export would replace every record in it.
    if (text.error().code() == ENOENT) return ExportHistory::empty();
    return std::unexpected(ProjectStoreError::Read{path, std::move(text.error())});
  }
  auto parsed = json::from_text<ExportHistory>(*text);
  if (!parsed) {
    log::warn(kLogTarget, kParseWarning, {{"error", parsed.error().text()}, {"path", error::display_path(path)}});
    return ExportHistory::empty();
  }
  // Only a version above kSchemaVersion is turned away; an equal or lower one is returned as
  // parsed.
  if (parsed->schema_version > kSchemaVersion) {
    log::warn(kLogTarget, kNewerVersionWarning, {{"version", parsed->schema_version}});
    return ExportHistory::empty();
  }
  return std::move(*parsed);
}

std::expected<void, ProjectStoreError> write(const fs::path& root, const ExportHistory& history) {
  if (auto r = atomic::write_replacing(export_history_path(root), json::to_pretty(history), atomic::Durability::durable);
      !r)
    return std::unexpected(ProjectStoreError(std::move(r.error())));
  return {};
}

}  // namespace kestrova::project_store::exports
