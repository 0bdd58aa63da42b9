/*
 * Answers the health command by filling an AppHealth from the app handle and the shared state,
 * then turning it into JSON. It fails only when the state is not available.
 */
#include "commands/app/health.hpp"

#include "commands/app/register.hpp"
#include "commands/dispatcher.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::desktop::commands {
namespace health {

Json AppHealth::to_json() const {
  Json j = Json::object();
  j["appVersion"] = app_version;
  j["schemaVersion"] = schema_version;
  // The key is present even without a folder, with null as its value.
  j["logDir"] = log_dir ? Json(*log_dir) : Json(nullptr);
  j["identityIsEphemeral"] = identity_is_ephemeral;
  return j;
}

namespace {

Outcome app_get_health(Invocation& in) {
  run::AppHandle& app = in.app();
  auto state = in.state();
  if (!state) return state.error();
  auto span = in.span();
  // schema_version is not assigned below; it keeps its default, kSchemaVersion.
  AppHealth health;
  // The window layer's own folder only; the temporary fallback of logging is not reported.
  if (auto dir = app.log_dir()) health.log_dir = platform::utf8::lossy(dir->native());
  health.app_version = app.version();
  // Read from the state, so the handler cannot answer before the state exists.
  health.identity_is_ephemeral = (*state)->identity_is_ephemeral;
  return health.to_json();
}

}  // namespace
}  // namespace health

namespace app {

void register_health_commands(CommandTable& table) {
  table.add(CommandEntry{health::kCommand, Kind::Sync, SpanFields::plain(), &health::app_get_health});
}

}  // namespace app

}  // namespace kestrova::desktop::commands
