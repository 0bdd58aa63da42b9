#include "commands/collaboration/audit.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "commands/collaboration/register.hpp"
#include "commands/collaboration/commands.hpp"
#include "commands/dispatcher.hpp"
#include "commands/id_args.hpp"
#include "commands/side_writes.hpp"
#include "kestrova/platform/json.hpp"

namespace kestrova::desktop::commands::collaboration {

namespace events = project_store::events;

std::expected<std::vector<events::ChangeEvent>, domain::ErrorEnvelope> audit_list_events(
    state::AppState& state, const std::optional<domain::ImageId>& image_id, std::optional<std::uint64_t> limit) {
  std::filesystem::path root;
  {
    // Only the root is needed: the logs are read without the lock, so a slow shared folder
    // never holds up the commands that wait for it.
    auto open = state.open_project.lock_recover();
    if (!*open)
      return std::unexpected(
          domain::ErrorEnvelope::make(std::string(kNoProjectOpenCode), std::string(kNoProjectOpenMessage)));
    root = (*open)->root;
  }
  // Edits answered before this call append their events on the side-write thread: wait for
  // them, so the list holds every change the caller has already seen succeed.
  side_writes::drain();
  const std::uint64_t wanted = limit.value_or(kDefaultLimit);
  // The reader holds what it has read, never room for `limit` events in advance.
  const auto capped = static_cast<std::size_t>(
      std::min<std::uint64_t>(wanted, std::numeric_limits<std::size_t>::max()));
  auto read = image_id ? events::read_recent_change_events_for_image(root, *image_id, capped)
                       : events::read_recent_change_events(root, capped);
  if (!read)
    return std::unexpected(domain::ErrorEnvelope::make(std::string(kReadFailedCode), read.error().to_string()));
  std::reverse(read->begin(), read->end());
  return std::move(*read);
}

namespace {

Outcome handle_audit_list_events(Invocation& in) {
  const Args args = in.args();
  auto image_id = args.optional<domain::ImageId>("imageId");
  if (!image_id) return image_id.error();
  auto limit = args.optional<std::uint64_t>("limit");
  if (!limit) return limit.error();
  auto state = in.state();
  if (!state) return state.error();
  auto span = in.span();
  auto listed = audit_list_events(**state, *image_id, *limit);
  if (!listed) return std::move(listed.error());
  return platform::json::to_value(*listed);
}

}  // namespace
}  // namespace kestrova::desktop::commands::collaboration

namespace kestrova::desktop::commands {

namespace collaboration {

void register_audit_commands(CommandTable& table) {
  using namespace collaboration;
  table.add(CommandEntry{kAuditListEvents, Kind::Async, SpanFields::with({{"imageId", "image_id"}, {"limit", "limit"}}),
                         &handle_audit_list_events});
}

}  // namespace collaboration

}  // namespace kestrova::desktop::commands
