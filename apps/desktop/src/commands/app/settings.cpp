/*
 * Reads and saves the application's settings and those of the open project. Application settings
 * come from their file on each read; a save validates them, writes the file and then hands the new
 * budgets to the running caches. Project settings are read from the open project under its lock,
 * and a save writes the file before it changes the live copy. The parsers turn the page's JSON
 * into typed settings, and the handlers turn results or errors into the command's answer.
 */
#include "commands/app/settings.hpp"

#include "commands/app/register.hpp"
#include "commands/dispatcher.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/atomic.hpp"

namespace kestrova::desktop::commands {
namespace ps = project_store::settings;

// The error text ends up in the refusal that Args builds for the key. Ranges are tested later, in
// app_settings_set, whose failure is an error envelope instead of a refusal.
std::expected<ps::AppSettings, std::string> ArgParser<ps::AppSettings>::parse(const Json& v) {
  auto parsed = platform::json::from_value<ps::AppSettings>(v);
  if (!parsed) return std::unexpected(parsed.error().text());
  return std::move(*parsed);
}

// A value that fails here ends the call before the open project's lock is taken.
std::expected<ps::ProjectSettings, std::string> ArgParser<ps::ProjectSettings>::parse(const Json& v) {
  auto parsed = platform::json::from_value<ps::ProjectSettings>(v);
  if (!parsed) return std::unexpected(parsed.error().text());
  return std::move(*parsed);
}

namespace settings {
namespace fs = std::filesystem;

namespace {

fs::path app_settings_file(const state::AppState& state) {
  return state.app_data_dir / std::string(ps::kAppSettingsFileName);
}

domain::ErrorEnvelope no_project() {
  return domain::ErrorEnvelope::make(std::string(kNoProjectOpenCode), std::string(kNoProjectOpenMessage));
}

}  // namespace

// No live copy is used: each call reads the file anew. The helper returns a plain value, so there
// is no error to pass on.
ps::AppSettings app_settings_get(const state::AppState& state) {
  return ps::read_or_default<ps::AppSettings>(app_settings_file(state));
}

// The order is validate, write, apply. A return from either of the first two steps leaves the
// running caches with the budgets they had.
std::expected<ps::AppSettings, domain::ErrorEnvelope> app_settings_set(state::AppState& state, ps::AppSettings settings) {
  // validate() yields a message when a value is broken and nothing when all are fine, so a filled
  // result is the failure.
  if (auto broken = settings.validate())
    return std::unexpected(domain::ErrorEnvelope::make(std::string(kInvalidValueCode), std::move(*broken)));
  if (auto written = ps::write_app_settings(state.app_data_dir, settings); !written)
    return std::unexpected(domain::ErrorEnvelope::make(std::string(kAppWriteFailedCode), written.error().to_string()));
  // The caches live as long as the process: their budgets take effect now, changed or not,
  // each under its own lock. (The cap setter prunes the asset cache under the new cap.)
  if (state.segmenter) {
    // The segmenter takes its budgets in the units of the settings, megabytes for memory and
    // gigabytes for disk; the asset cache below takes bytes and needs a conversion.
    state.segmenter->set_memory_budget_mb(settings.smart_select_cache_mb);
    state.segmenter->set_disk_cache_budget_gb(settings.embedding_cache_gb);
  }
  if (state.asset_cache)
    state.asset_cache->set_byte_cap(assets::AssetCache::cap_bytes_for_mb(settings.thumbnail_cache_mb));
  return settings;
}

std::expected<ps::ProjectSettings, domain::ErrorEnvelope> project_settings_get(state::AppState& state) {
  // The guard lives until the function returns, so the settings are copied out under the lock and
  // the caller's copy does not follow later saves.
  auto open = state.open_project.lock_recover();
  if (!*open) return std::unexpected(no_project());
  return (*open)->settings;
}

std::expected<ps::ProjectSettings, domain::ErrorEnvelope> project_settings_set(state::AppState& state,
                                                                           ps::ProjectSettings settings) {
  auto open = state.open_project.lock_recover();
  if (!*open) return std::unexpected(no_project());
  // Written while the lock is held, so the file and the live copy change together.
  const fs::path file = ps::project_settings_path((*open)->root);
  auto written = project_store::atomic::write_replacing(file, platform::json::to_pretty(settings),
                                                       project_store::atomic::Durability::durable);
  // Leaving here skips the assignment below, so after a failed write the live copy still holds the
  // earlier settings.
  if (!written)
    return std::unexpected(domain::ErrorEnvelope::make(std::string(kProjectWriteFailedCode), written.error().to_string()));
  (*open)->settings = settings;
  return settings;
}

namespace {

// Shared by the handlers whose body can fail: the error is moved out as an envelope, the value
// becomes JSON.
template <class T>
Outcome answer(std::expected<T, domain::ErrorEnvelope> result) {
  if (!result) return std::move(result.error());
  return platform::json::to_value(*result);
}

Outcome handle_app_get(Invocation& in) {
  auto state = in.state();
  if (!state) return state.error();
  return platform::json::to_value(app_settings_get(**state));
}

// The argument is read before the state, so a malformed value is refused even while the state is
// not ready.
Outcome handle_app_set(Invocation& in) {
  auto value = in.args().required<ps::AppSettings>("settings");
  if (!value) return value.error();
  auto state = in.state();
  if (!state) return state.error();
  // The named variable keeps the span alive until the save has returned; an unnamed temporary
  // would end on this line.
  auto span = in.span();
  return answer(app_settings_set(**state, std::move(*value)));
}

Outcome handle_project_get(Invocation& in) {
  auto state = in.state();
  if (!state) return state.error();
  return answer(project_settings_get(**state));
}

Outcome handle_project_set(Invocation& in) {
  auto value = in.args().required<ps::ProjectSettings>("settings");
  if (!value) return value.error();
  auto state = in.state();
  if (!state) return state.error();
  auto span = in.span();
  return answer(project_settings_set(**state, std::move(*value)));
}

}  // namespace
}  // namespace settings

namespace app {

void register_settings_commands(CommandTable& table) {
  using namespace settings;
  // Getters are registered with no span fields and setters with plain ones, in step with the
  // handlers, where only the setters open a span.
  table.add(CommandEntry{kAppGet, Kind::Sync, SpanFields::none(), &handle_app_get});
  table.add(CommandEntry{kAppSet, Kind::Sync, SpanFields::plain(), &handle_app_set});
  table.add(CommandEntry{kProjectGet, Kind::Sync, SpanFields::none(), &handle_project_get});
  table.add(CommandEntry{kProjectSet, Kind::Sync, SpanFields::plain(), &handle_project_set});
}

}  // namespace app

}  // namespace kestrova::desktop::commands
