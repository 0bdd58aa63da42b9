/*
 * Writes, lists and removes presence records in the dataset folder for the presence commands.
 * Handlers queue on the collaboration lane; the work there takes a copy of the root, identity and
 * deadline, then reaches the folder through run_on_share. The heartbeat command and the rewrite
 * after a name change share write_heartbeat, so both record the holding in the same way. That
 * record in state.holdings is what exit uses to remove a presence file that is still there.
 */
#include "commands/collaboration/presence.hpp"

#include <fmt/format.h>

#include <string>
#include <unistd.h>

#include "commands/collaboration/commands.hpp"
#include "commands/collaboration/share_target.hpp"
#include "commands/dispatcher.hpp"
#include "commands/id_args.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/platform/share_watch.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/reachability.hpp"

namespace kestrova::desktop::commands::collaboration {
namespace presence = project_store::presence;
namespace reach = project_store::reachability;

namespace {

domain::ErrorEnvelope presence_without_project() {
  return domain::ErrorEnvelope::make(std::string(kPresenceNoProjectOpenCode),
                                   std::string(kPresenceNoProjectOpenMessage));
}

using Written = std::expected<void, std::string>;

// The heartbeat of `target`'s device; the error is the message to answer. A write the share
// did not answer may still land, so it is held as well.
Written write_heartbeat(state::AppState& state, const ShareTarget& target,
                        const std::optional<domain::ImageId>& active_image) {
  const auto& who = target.identity;
  // The result has two layers: an empty optional means no answer in time, while an error inside it
  // means the write itself failed. The store's error is turned into text on the share thread.
  auto written = reach::run_on_share<Written>(target.root, target.deadline, [root = target.root, who, active_image]() -> Written {
    auto done = presence::heartbeat(root, who.user_id, who.device_id, who.display_name, active_image);
    if (!done) return std::unexpected(done.error().to_string());
    return {};
  });
  // Only a definite write error skips this. For example, a timeout gives an empty optional and is
  // recorded, while an answered failure leaves the holdings as they were.
  if (!written || *written) state.holdings.presence_written(target.root);
  if (!written)
    return std::unexpected(fmt::format(
        fmt::runtime(kHeartbeatNoAnswerMessage),
        platform::utf8::lossy(presence::presence_path(target.root, who.device_id).native())));
  return *written;
}

}  // namespace

std::expected<void, domain::ErrorEnvelope> presence_heartbeat(state::AppState& state,
                                                            const std::optional<domain::ImageId>& active_image) {
  auto target = share_target(state);
  if (!target) return std::unexpected(presence_without_project());
  if (auto written = write_heartbeat(state, *target, active_image); !written)
    return std::unexpected(domain::ErrorEnvelope::make(std::string(kHeartbeatFailedCode), std::move(written.error())));
  return {};
}

std::expected<std::vector<presence::PresenceRecord>, domain::ErrorEnvelope> presence_list(state::AppState& state) {
  auto target = share_target(state);
  if (!target) return std::unexpected(presence_without_project());
  auto listed = reach::run_on_share<std::vector<presence::PresenceRecord>>(
      target->root, target->deadline, [root = target->root] { return presence::list_active_presence(root); });
  // A timeout looks the same as a dataset without active records, so an empty list does not prove
  // that nobody else is there.
  return listed ? std::move(*listed) : std::vector<presence::PresenceRecord>{};
}

bool remove_own_presence(const std::filesystem::path& root, const domain::DeviceId& device) {
  const std::filesystem::path path = presence::presence_path(root, device);
  // Its lifetime is what counts: it is made before unlink and destroyed after it, so it must stay
  // a named local.
  const platform::share_watch::Call call;
  // A record that is already gone makes unlink fail, which gives false.
  return ::unlink(path.c_str()) == 0;
}

void presence_clear(state::AppState& state) {
  auto target = share_target(state);
  if (!target) return;
  // What is tested below is whether an answer came, not the bool in it: when no file was there the
  // answer is false, and the holding is still cleared.
  const auto answered = reach::run_on_share<bool>(
      target->root, target->deadline, [root = target->root, device = target->identity.device_id] { return remove_own_presence(root, device); });
  // One the share did not answer is removed again at exit.
  if (answered) state.holdings.presence_cleared(target->root);
}

void rewrite_own_presence(state::AppState& state) {
  auto target = share_target(state);
  if (!target) return;
  // The image has to be read before the write replaces the record. Read and write each get the
  // full deadline, so this can wait for up to twice that time, and both use the same copied
  // target.
  auto held = reach::run_on_share<std::optional<presence::PresenceRecord>>(
      target->root, target->deadline,
      [root = target->root, device = target->identity.device_id] { return presence::read_presence(root, device); });
  // No answer, no record and a record without an image all end as none.
  const std::optional<domain::ImageId> image = held && *held ? (*held)->active_image_id : std::nullopt;
  (void)write_heartbeat(state, *target, image);
}

namespace {

Outcome handle_heartbeat(Invocation& in) {
  auto image = in.args().optional<domain::ImageId>("activeImageId");
  // A refused id travels into the task as an error and is answered there, in its place among the
  // calls.
  return on_collaboration_lane(in, [image = std::move(image)](state::AppState& s) -> Outcome {
    if (!image) return image.error();
    if (auto done = presence_heartbeat(s, *image); !done) return std::move(done.error());
    return Json(nullptr);
  });
}

Outcome handle_list(Invocation& in) {
  return on_collaboration_lane(in, [](state::AppState& s) -> Outcome {
    auto listed = presence_list(s);
    if (!listed) return std::move(listed.error());
    return platform::json::to_value(*listed);
  });
}

Outcome handle_clear(Invocation& in) {
  return on_collaboration_lane(in, [](state::AppState& s) -> Outcome {
    // The answer is null whether or not a record was removed, and also when no project is open.
    presence_clear(s);
    return Json(nullptr);
  });
}

}  // namespace

void queue_presence_rewrite(const std::shared_ptr<state::AppState>& state) {
  // The shared pointer keeps the state alive until the lane reaches this task; no caller waits for
  // a result.
  collaboration_lane().push([state] { rewrite_own_presence(*state); });
}

void register_presence_commands(CommandTable& table) {
  table.add(CommandEntry{kPresenceHeartbeat, Kind::Async, SpanFields::with({{"activeImageId", "active_image_id"}}),
                         &handle_heartbeat});
  table.add(CommandEntry{kPresenceList, Kind::Async, SpanFields::plain(), &handle_list});
  // Clear is called directly by the dispatcher while the other two are spawned, but all three do
  // their folder work on the collaboration lane.
  table.add(CommandEntry{kPresenceClear, Kind::Sync, SpanFields::plain(), &handle_clear});
}

}  // namespace kestrova::desktop::commands::collaboration
