/*
 * Turns a prepared import into a project on disk and then into the project the application has
 * open. The mode picks one of two writers; both check the disk again first, since the preparation
 * may be out of date, and both return the project file they wrote. An error from either ends the
 * commit before the recent list or the open project is touched. After that the path is shared:
 * summary, recent list, index, and last the swap into the open-project slot under its lock.
 */
#include "commands/project/commit.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "commands/project/local_index.hpp"
#include "commands/project/repair_workspace.hpp"
#include "kestrova/editing/open_project.hpp"
#include "kestrova/formats/catalogue.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/platform/os_error.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/atomic.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/review_sets.hpp"
#include "kestrova/project_store/settings.hpp"
#include "kestrova/project_store/workspace.hpp"

namespace kestrova::desktop::commands::project {
// The project settings of a new project: the version alone, every setting at its default.
struct SettingsStub {
  std::uint32_t schema_version = 1;
};
}  // namespace kestrova::desktop::commands::project

namespace kestrova::platform::json {
template <>
struct Record<desktop::commands::project::SettingsStub> {
  using S = desktop::commands::project::SettingsStub;
  static constexpr std::string_view name = "ProjectSettings";
  static constexpr auto fields = std::tuple{field("schemaVersion", &S::schema_version)};
};
}  // namespace kestrova::platform::json

namespace kestrova::desktop::commands::project {
namespace fs = std::filesystem;
namespace store = project_store;
using domain::ErrorEnvelope;

namespace {

constexpr std::string_view kBackupsFolder = "backups";
constexpr std::string_view kRepairPrefix = "repair-";
constexpr std::string_view kSettingsFile = "project-settings.json";

std::unexpected<ErrorEnvelope> fail(std::string_view code, std::string message) {
  return std::unexpected(ErrorEnvelope::make(std::string(code), std::move(message)));
}

// "repair-20250307T090503.042Z".
std::string backup_name(std::chrono::system_clock::time_point now) {
  // The remainder is the part below one second: a count ending in 3042 leaves 42, which the {:03}
  // below pads to 042.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // Floored to whole seconds because %S prints the fraction of a finer time point, and the
  // milliseconds would then appear twice.
  return fmt::format("{}{:%Y%m%dT%H%M%S}.{:03}Z", kRepairPrefix,
                     std::chrono::floor<std::chrono::seconds>(now), ms);
}

// The re-check of an empty workspace, as the preparation made it.
std::expected<void, ErrorEnvelope> still_empty(const fs::path& root) {
  // A workspace with no corpus passes, as does one whose corpus holds neither images nor
  // annotations; annotations alone are enough to refuse.
  auto corpus = store::workspace::read_materialized(root);
  if (!corpus) return fail(kMaterializedReadFailed, corpus.error().to_string());
  if (*corpus && (!(*corpus)->images.empty() || !(*corpus)->annotations.empty()))
    return fail(kRepairNonEmpty, std::string(kBecameNonEmptyMessage));
  auto nonempty = repair_workspace_is_nonempty(root);
  if (!nonempty) return std::unexpected(std::move(nonempty.error()));
  if (*nonempty) return fail(kRepairNonEmpty, std::string(kBecameNonEmptyMessage));
  return {};
}

// Copies the files a repair could replace. Only entries that are regular files by their own
// type are copied: in a project from a shared folder a link there could name any file.
std::expected<void, ErrorEnvelope> back_up(const fs::path& project_dir, const fs::path& backup) {
  std::error_code ec;
  // Made even when none of the files exists, so each repair that gets this far leaves a folder
  // that counts towards the ones prune_repair_backups keeps.
  fs::create_directories(backup, ec);
  if (ec) return fail(kRepairBackupFailed, platform::os_error_text(ec.value()));
  for (std::string_view rel : kRepairBackupFiles) {
    const fs::path from = project_dir / rel;
    struct stat st{};
    // A missing file is skipped and is no failure: a project in need of repair may lack some of
    // them, and the rest are still copied.
    if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const fs::path to = backup / rel;
    // Files keep their path below the project folder, so the subfolders must exist first. The copy
    // is skipped once ec is set, which keeps the first error for the message.
    fs::create_directories(to.parent_path(), ec);
    if (!ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(kRepairBackupFailed, platform::os_error_text(ec.value()));
  }
  return {};
}

std::expected<store::project::ProjectFile, ErrorEnvelope> write_new_project(const PreparedProjectImport& prepared,
                                                                          state::AppState& state) {
  // The folder was looked at when the import was prepared. It may have been set up since, and
  // writing on would replace its project file.
  if (store::project::is_initialized(prepared.root))
    return fail(kAlreadyInitialized, std::string(kBecameInitializedMessage));
  store::project::ProjectFile file;
  file.capabilities = capabilities_for(prepared.source.format);
  file.classes = prepared.imported.classes;
  // The guard is a temporary, so the identity lock is released at the end of this statement and is
  // not held during the disk writes.
  file.created_by = state.identity.lock_recover()->user_id;
  const fs::path project_dir = store::project::project_folder(prepared.root);
  for (std::string_view folder : kProjectLayout) {
    if (auto made = store::atomic::create_dir_all(project_dir / folder); !made)
      return fail(kInitializeFailed,
                  store::ProjectStoreError(store::ProjectStoreError::CreateDir{project_dir / folder, made.error()})
                      .to_string());
  }
  file.project_id = domain::ProjectId::generate();
  file.created_at = platform::time::now();
  file.source = prepared.source;
  file.pose_schema = prepared.pose_schema;
  if (auto written = store::project::write_project_file(prepared.root, file); !written)
    return fail(kInitializeFailed, written.error().to_string());
  if (auto written = store::atomic::write_atomic_json(project_dir / kSettingsFile, SettingsStub{}); !written)
    return fail(kInitializeFailed, store::ProjectStoreError(std::move(written.error())).to_string());
  if (auto gen = store::workspace::write_materialized(prepared.root, prepared.imported.images,
                                                     prepared.imported.annotations);
      !gen)
    return fail(kMaterializeFailed, gen.error().to_string());
  return file;
}

// Checks first, backs up second and overwrites last: nothing is replaced until the emptiness check
// and the backup have both succeeded. The caller must supply existing_project, which is
// dereferenced below without a test.
std::expected<store::project::ProjectFile, ErrorEnvelope> repair_project(const PreparedProjectImport& prepared) {
  if (auto empty = still_empty(prepared.root); !empty) return std::unexpected(std::move(empty.error()));
  const fs::path project_dir = store::project::project_folder(prepared.root);
  if (auto backed = back_up(project_dir, project_dir / kBackupsFolder / backup_name(std::chrono::system_clock::now()));
      !backed)
    return std::unexpected(std::move(backed.error()));
  // Runs after the new backup exists so that it counts as one of the three: with three older ones
  // there are now four, and the oldest by modification time goes.
  prune_repair_backups(prepared.root);
  if (auto gen = store::workspace::write_materialized(prepared.root, prepared.imported.images,
                                                     prepared.imported.annotations);
      !gen)
    return fail(kMaterializeFailed, gen.error().to_string());
  // Starting from the existing file keeps its project_id, created_at and created_by; the four
  // fields set below come from the import.
  store::project::ProjectFile file = *prepared.existing_project;
  file.source = prepared.source;
  file.classes = prepared.imported.classes;
  file.capabilities = capabilities_for(prepared.source.format);
  file.pose_schema = prepared.pose_schema;
  if (auto written = store::project::write_project_file(prepared.root, file); !written)
    return fail(kRepairMetadataFailed, written.error().to_string());
  return file;
}

}  // namespace

std::vector<domain::Capability> capabilities_for(std::string_view format) {
  const auto* row = formats::catalogue::find(format);
  return {row ? row->capability : domain::Capability::Box};
}

void prune_repair_backups(const fs::path& dataset_root) {
  const fs::path folder = store::project::project_folder(dataset_root) / kBackupsFolder;
  std::vector<std::pair<fs::path, fs::file_time_type>> backups;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // symlink_status does not follow links, so a link named like a backup is passed over and what
    // it points to is not removed.
    const auto status = it->symlink_status(ec);
    if (ec || status.type() != fs::file_type::directory) continue;
    if (!platform::utf8::lossy(it->path().filename().native()).starts_with(kRepairPrefix)) continue;
    auto time = fs::last_write_time(it->path(), ec);
    // A folder whose time cannot be read is dated 1970, so it sorts with the oldest and is among
    // the first to go.
    if (ec) time = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    backups.emplace_back(it->path(), time);
  }
  std::stable_sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // The list is newest first, so with five backups indexes 3 and 4 are removed, and with three or
  // fewer the loop does not run. A removal that fails is logged and the next one is still tried.
  for (std::size_t i = kRepairBackupsKept; i < backups.size(); ++i) {
    fs::remove_all(backups[i].first, ec);
    if (ec)
      platform::log::warn(kLogTarget, kPruneWarning,
                          {{"error", platform::os_error_text(ec.value())}, {"path", backups[i].first.string()}});
  }
}

std::expected<ProjectSummary, ErrorEnvelope> commit_prepared_project_import(PreparedProjectImport prepared,
                                                                           state::AppState& state,
                                                                           ProjectImportMode mode) {
  auto written = mode == ProjectImportMode::Initialize ? write_new_project(prepared, state) : repair_project(prepared);
  if (!written) return std::unexpected(std::move(written.error()));
  store::project::ProjectFile file = std::move(*written);

  ProjectSummary summary = summary_of(file, prepared.dataset_root, prepared.imported.images.size(),
                                      prepared.imported.annotations.size());
  summary.classes = prepared.imported.classes;
  summary.diagnostics = std::move(prepared.imported.diagnostics);
  // Done before the index is built, so an index failure below returns an error although the
  // project is on disk and in the recent list; the open project is then unchanged.
  record_recent_project(state, summary);
  auto review_sets =
      store::review_sets::read_review_sets(prepared.root).value_or(store::review_sets::ReviewSets::empty());
  auto index = local_project_index(state, prepared.root, file, prepared.imported.images, prepared.imported.annotations,
                                   review_sets);
  if (!index) return std::unexpected(std::move(index.error()));
  // The index and the summary have to be finished by now: these moves empty the file, images and
  // annotations they were made from.
  editing::OpenProject open =
      editing::OpenProject::with_review_sets(prepared.root, std::move(file), std::move(prepared.imported.images),
                                           std::move(prepared.imported.annotations), std::move(review_sets))
          .with_index(std::move(*index));
  // Declared outside the block so that the project it receives is destroyed after the lock is
  // released; tearing down a large one would otherwise hold up everyone waiting for the slot.
  std::optional<editing::OpenProject> previous;
  {
    auto slot = state.open_project.lock_recover();
    previous = std::move(*slot);
    *slot = std::move(open);
  }
  return summary;
}

}  // namespace kestrova::desktop::commands::project

