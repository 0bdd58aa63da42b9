/*
 * Reads and renames the local user identity, which lives both in a file under the app-data folder
 * and in memory behind the state's identity lock. A rename writes the file first, then replaces
 * the copy in memory, then records the change in the open project if there is one. The command
 * handler finally queues the presence rewrite. The identity lock and the open-project lock are
 * taken one after the other, never together.
 */
#include "commands/app/identity.hpp"

#include "commands/app/register.hpp"
#include "commands/dispatcher.hpp"
#include "commands/collaboration/commands.hpp"
#include "commands/app/settings.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/atomic.hpp"
#include "kestrova/project_store/events.hpp"
#include "kestrova/project_store/settings.hpp"

namespace kestrova::desktop::commands::settings {
namespace id = project_store::identity;

// Returns a copy made while the temporary lock guard is still alive, so the caller can use it
// without holding the lock.
id::UserIdentity user_identity_get(state::AppState& state) { return state.identity.lock_recover().get(); }

namespace {

platform::json::Value display_name_object(const std::string& name) {
  platform::json::Value v = platform::json::Value::object();
  v["displayName"] = name;
  return v;
}

// The rename's trace in the open project's change log.
void record_rename(state::AppState& state, const id::UserIdentity& written, const std::string& previous_name) {
  // Held until the function returns, so the project cannot be swapped through this lock while the
  // event is being appended to its root.
  auto open = state.open_project.lock_recover();
  if (!*open) return;
  // The event concerns no image, so a freshly generated id fills the image field. The two objects
  // hold the name before and after the change.
  auto event = project_store::events::ChangeEvent::make(
      written.user_id, written.device_id, written.display_name, domain::ImageId::generate(), std::nullopt,
      project_store::events::kinds::kIdentityUpdated, display_name_object(previous_name),
      display_name_object(written.display_name), 0, 0);
  const auto app = project_store::settings::read_or_default<project_store::settings::AppSettings>(
      state.app_data_dir / std::string(project_store::settings::kAppSettingsFileName));
  auto appended =
      project_store::events::append_change_event_with_retention((*open)->root, event, app.audit_log_segments_kept);
  // The rename is already saved by now, so a failed append is logged and does not fail the
  // command.
  if (!appended) platform::log::warn(kTarget, kIdentityEventFailed, {{"err", appended.error().to_string()}});
}

domain::ErrorEnvelope write_failed(std::string text) {
  return domain::ErrorEnvelope::make(std::string(kIdentityWriteFailedCode), std::move(text));
}

}  // namespace

std::expected<id::UserIdentity, domain::ErrorEnvelope> user_identity_set(state::AppState& state,
                                                                      std::string_view display_name) {
  // Taken before anything changes, since the event needs the old name. The guard is released at
  // the end of this statement.
  const std::string previous_name = state.identity.lock_recover()->display_name;

  // The new record starts from what ensure_user_identity returns, not from the copy in memory; the
  // user and device ids in it are left alone below.
  auto loaded = id::ensure_user_identity(state.app_data_dir);
  if (!loaded) return std::unexpected(write_failed(loaded.error().to_string()));

  const std::string_view trimmed = platform::utf8::trim(display_name);
  // A name of only whitespace falls back to the default, while "  Ana " is stored as "Ana".
  loaded->display_name = trimmed.empty() ? std::string(id::kDefaultDisplayName) : std::string(trimmed);
  loaded->hostname = id::detect_hostname();
  loaded->os = id::system_text();

  // Written before memory is touched, so a failed write leaves the running app with its previous
  // identity.
  auto written =
      project_store::atomic::write_atomic_json(state.app_data_dir / std::string(id::kIdentityFileName), *loaded);
  if (!written) return std::unexpected(write_failed(written.error().to_string()));

  // The identity lock is let go before the open project's is taken.
  *state.identity.lock_recover() = *loaded;
  // Gets the stored record, so the event shows the trimmed or default name rather than the raw
  // input.
  record_rename(state, *loaded, previous_name);
  return std::move(*loaded);
}

namespace {

Outcome handle_get(Invocation& in) {
  auto state = in.state();
  if (!state) return state.error();
  return platform::json::to_value(user_identity_get(**state));
}

Outcome handle_set(Invocation& in) {
  auto name = in.args().required<std::string>("displayName");
  if (!name) return name.error();
  auto state = in.state();
  if (!state) return state.error();
  auto span = in.span();
  auto result = user_identity_set(**state, *name);
  // A failed rename returns here, before any presence rewrite is queued.
  if (!result) return std::move(result.error());
  // The record on the dataset folder may wait on a share: it follows on the collaboration lane.
  collaboration::queue_presence_rewrite(*state);
  return platform::json::to_value(*result);
}

}  // namespace
}  // namespace kestrova::desktop::commands::settings

namespace kestrova::desktop::commands {

namespace app {

void register_identity_commands(CommandTable& table) {
  using namespace settings;
  table.add(CommandEntry{kIdentityGet, Kind::Sync, SpanFields::none(), &handle_get});
  table.add(CommandEntry{kIdentitySet, Kind::Sync, SpanFields::with({{"displayName", "display_name"}}), &handle_set});
}

}  // namespace app

}  // namespace kestrova::desktop::commands
