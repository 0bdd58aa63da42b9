/*
 * Puts the application's own data back to the state of a first start. The reset first refuses,
 * before anything is deleted, while a project is open, a sync slot is in use or a local copy may
 * hold unsent work. It then deletes the local copies, and a failure there stops it. From the
 * caches on it runs to the end, gathering the failures of settings and identity into one error.
 * The command handler only reads the argument, finds the state and passes on the log folder.
 */
#include "commands/app/reset.hpp"

#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/app/register.hpp"
#include "commands/dispatcher.hpp"
#include "commands/sync/mirrors.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/identity.hpp"
#include "kestrova/project_store/mirror.hpp"
#include "kestrova/project_store/recents.hpp"
#include "kestrova/project_store/settings.hpp"

namespace kestrova::desktop::commands::reset {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "desktop::commands::reset";
constexpr std::string_view kUnsentWorkCode = "sync.unsent_work";
constexpr std::string_view kUnsentWorkMessage = "these local copies may hold changes that were never sent: ";
constexpr std::string_view kMirrorDeleteFailedCode = "app.mirror_delete_failed";

std::string display(const fs::path& p) { return platform::utf8::lossy(p.native()); }

// Looks at the entry itself without following a link, so a link whose target is gone still counts
// as present. An entry that cannot be examined counts as absent.
bool exists_here(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Regular files directly in the folder; sub-folders and links stay.
void remove_log_files(const fs::path& log_dir) {
  std::error_code ec;
  // A folder that cannot be opened gives no iterations, and a failed step ends the loop. The
  // increment taking an error code is used because the ++ of a range loop would throw.
  for (fs::directory_iterator it(log_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // The type asked for is the entry's own, so a link to a regular file is not a regular file
    // here. An entry whose type cannot be read is kept.
    if (it->symlink_status(type_ec).type() != fs::file_type::regular || type_ec) continue;
    std::error_code rm;
    // The failure goes into its own variable: stored in ec, one file that cannot be deleted would
    // end the loop and leave the rest.
    fs::remove(it->path(), rm);
  }
}

}  // namespace

std::expected<void, domain::ErrorEnvelope> reset_to_fresh_install(state::AppState& state, bool discard_unsent,
                                                                const std::optional<fs::path>& log_dir) {
  if (state.open_project.lock_recover()->has_value())
    return std::unexpected(domain::ErrorEnvelope::make(std::string(kProjectOpenCode), std::string(kProjectOpenMessage)));
  if (!state.sync_slots.empty())
    return std::unexpected(domain::ErrorEnvelope::make(std::string(kSyncActiveCode), std::string(kSyncActiveMessage)));

  const fs::path& app_data = state.app_data_dir;
  // Listed once, so the check for unsent work and the deletion below go through the same copies.
  const auto copies = project_store::mirror::list_mirrors(app_data);
  if (!discard_unsent) {
    // A copy never pulled holds no work of the user's; one whose count is unknown may.
    std::vector<std::string> named;
    // With one copy never pulled, one counting 0 unsent images and one whose count fails, only the
    // last is named: value_or(1) turns its failure into 1, which is above 0.
    for (const auto& copy : copies)
      if (copy.last_pull_at && sync::unsent_images_for_link(app_data, copy).value_or(1) > 0)
        named.push_back(copy.remote_root);
    if (!named.empty())
      return std::unexpected(domain::ErrorEnvelope::make(
          std::string(kUnsentWorkCode), std::string(kUnsentWorkMessage) + fmt::format("{}", fmt::join(named, ", "))));
  }
  // If the second of three copies fails, the first is already gone, while the third and all that
  // is removed further down are still there. Nothing is rolled back.
  for (const auto& copy : copies)
    if (auto deleted = project_store::mirror::delete_mirror(app_data, copy.project_id); !deleted)
      return std::unexpected(
          domain::ErrorEnvelope::make(std::string(kMirrorDeleteFailedCode), deleted.error().to_string()));

  // From here on every step runs; the removals ignore their own failures, while a step that
  // should leave the fresh state behind and did not is reported at the end.
  if (state.asset_cache) (void)state.asset_cache->clear();
  if (state.segmenter) (void)state.segmenter->clear_disk_cache();
  for (std::string_view name : kRemovedFolders) {
    const fs::path folder = app_data / std::string(name);
    std::error_code ec;
    // The mirrors folder is in the list too, so whatever it still holds after the deletions above
    // goes here.
    if (exists_here(folder)) fs::remove_all(folder, ec);
  }
  if (log_dir) remove_log_files(*log_dir);

  (void)project_store::recents::clear_recents(app_data);
  {
    // Removing a file that does not exist is no error for the filesystem library, and a real
    // failure is dropped with ec.
    std::error_code ec;
    fs::remove(app_data / std::string(project_store::recents::kRecentsFileName), ec);
  }

  // One text for each step that failed to leave the fresh state behind; empty at the end means
  // success.
  std::vector<std::string> unfinished;
  // The defaults are written out rather than the file merely deleted. A failure is noted and the
  // identity step still runs.
  if (auto written = project_store::settings::write_app_settings(app_data, project_store::settings::AppSettings{});
      !written)
    unfinished.push_back(fmt::format("could not write the default settings: {}", written.error().to_string()));

  namespace id = project_store::identity;
  const fs::path identity_file = app_data / std::string(id::kIdentityFileName);
  std::error_code removed;
  // A missing identity file leaves the error code clear, so a new identity is made in that case as
  // well. The one held in the state is replaced only after the new one exists; on either failure
  // it keeps its old value.
  fs::remove(identity_file, removed);
  if (removed) {
    // Making an identity now would only read the old one back.
    unfinished.push_back(fmt::format("could not remove {}: {}", display(identity_file), removed.message()));
  } else if (auto fresh = id::ensure_user_identity(app_data); fresh) {
    *state.identity.lock_recover() = std::move(*fresh);
  } else {
    unfinished.push_back(fmt::format("could not create a new identity: {}", fresh.error().to_string()));
  }

  if (!unfinished.empty()) {
    // If both settings and identity fail, the two texts are joined with "; " and the same string
    // goes to the log and to the caller.
    const std::string steps = fmt::format("{}", fmt::join(unfinished, "; "));
    platform::log::warn(kTarget, kResetIncompleteWarning, {{"error", steps}});
    return std::unexpected(
        domain::ErrorEnvelope::make(std::string(kIncompleteCode), fmt::format(fmt::runtime(kIncompleteMessage), steps)));
  }
  platform::log::info(kTarget, kResetDone);
  return {};
}

namespace {

// An absent or null discardUnsent counts as false, so unsent work blocks the reset unless the page
// passes true.
Outcome handle_reset(Invocation& in) {
  auto discard = in.args().optional<bool>("discardUnsent");
  if (!discard) return discard.error();
  auto state = in.state();
  if (!state) return state.error();
  auto done = reset_to_fresh_install(**state, discard->value_or(false), in.app().log_dir());
  if (!done) return std::move(done.error());
  // Success carries no data; on the wire it reads {"ok":null}.
  return Json(nullptr);
}

}  // namespace
}  // namespace kestrova::desktop::commands::reset

namespace kestrova::desktop::commands {

namespace app {

void register_reset_commands(CommandTable& table) {
  table.add(CommandEntry{reset::kCommand, Kind::Async, SpanFields::none(), &reset::handle_reset});
}

}  // namespace app

}  // namespace kestrova::desktop::commands
