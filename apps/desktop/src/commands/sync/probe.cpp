/*
 * Answers two kinds of shared-folder check through one template, which parses the request, fetches
 * the state and deadline, and turns the result into JSON. The two handlers differ only in the call
 * they pass in. What a check finds, good or bad, is an ordinary answer.
 */
#include "commands/sync/probe.hpp"

#include <exception>
#include <string>

#include "commands/dispatcher.hpp"
#include "commands/sync/commands.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/mirror_preflight.hpp"
#include "kestrova/project_store/settings.hpp"

namespace kestrova::desktop::commands::sync {
namespace fs = std::filesystem;
namespace mirror = project_store::mirror;

std::chrono::nanoseconds probe_deadline(const fs::path& app_data_dir) {
  namespace settings = project_store::settings;
  const auto read = settings::read_or_default<settings::AppSettings>(app_data_dir /
                                                                    std::string(settings::kAppSettingsFileName));
  // Milliseconds convert to nanoseconds without loss: 1500 becomes 1500000000.
  return std::chrono::milliseconds(read.network_probe_timeout_ms);
}

namespace {

// The probe's failure itself (a thread that could not start) is the only error.
template <class Probe>
Outcome probing(Invocation& in, Probe probe) {
  // Parsed before the state is fetched, so a missing or malformed remoteRoot is the error reported
  // first.
  auto root = in.args().required<std::string>("remoteRoot");
  if (!root) return root.error();
  auto state = in.state();
  if (!state) return state.error();
  auto span = in.span();
  const fs::path app_data = (*state)->app_data_dir;
  try {
    // Reading the deadline and converting the result also happen inside the try, so a standard
    // exception from either gets the same error code, with its text as the message.
    return platform::json::to_value(probe(app_data, *root, probe_deadline(app_data)));
  } catch (const std::exception& e) {
    return domain::ErrorEnvelope::make(std::string(kProbeFailedCode), e.what());
  }
}

Outcome handle_probe_remote(Invocation& in) {
  return probing(in, [](const fs::path& app_data, const std::string& root, std::chrono::nanoseconds deadline) {
    return mirror::preflight(app_data, fs::path(root), deadline);
  });
}

Outcome handle_probe_liveness(Invocation& in) {
  return probing(in, [](const fs::path& app_data, const std::string& root, std::chrono::nanoseconds deadline) {
    // Liveness receives the root as the string that was sent, while preflight gets it as a path.
    return mirror::liveness(app_data, root, deadline);
  });
}

}  // namespace

void register_probe_commands(CommandTable& table) {
  table.add(CommandEntry{kProbeRemote, Kind::Async, SpanFields::with({{"remoteRoot", "remote_root"}}),
                         &handle_probe_remote});
  table.add(CommandEntry{kProbeLiveness, Kind::Async, SpanFields::with({{"remoteRoot", "remote_root"}}),
                         &handle_probe_liveness});
}

}  // namespace kestrova::desktop::commands::sync
