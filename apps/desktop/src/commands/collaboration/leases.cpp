/*
 * Carries the lease commands from the command table to the lease store in the dataset folder. A
 * handler queues its work on the collaboration lane, where the lease function copies the root,
 * identity and deadline out of the state and runs the store call through run_on_share. An empty
 * result there means the share gave no answer in time, which is not treated as an error. Acquire
 * and release also keep state.holdings in step, so that let_go_of_holdings knows what to remove at
 * exit.
 */
#include "commands/collaboration/leases.hpp"

#include <string>

#include "commands/collaboration/commands.hpp"
#include "commands/collaboration/share_target.hpp"
#include "commands/dispatcher.hpp"
#include "commands/id_args.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/reachability.hpp"

namespace kestrova::desktop::commands::collaboration {
namespace leases = project_store::leases;
namespace reach = project_store::reachability;

namespace {

domain::ErrorEnvelope no_project() {
  return domain::ErrorEnvelope::make(std::string(kLeasesNoProjectOpenCode), std::string(kLeasesNoProjectOpenMessage));
}

}  // namespace

std::expected<leases::Lease, domain::ErrorEnvelope> lease_acquire(state::AppState& state, std::string_view key) {
  auto target = share_target(state);
  if (!target) return std::unexpected(no_project());
  const auto& who = target->identity;
  // The task owns copies of the root, key and identity because it may still be running after the
  // wait has ended. The key in particular arrives as a view, whose text may be gone by then.
  auto outcome = reach::run_on_share<leases::AcquireOutcome>(
      target->root, target->deadline, [root = target->root, key = std::string(key), who] {
        return leases::acquire(root, key, who.user_id, who.device_id, who.display_name);
      });
  // A write the share did not answer may still land: held as well.
  if (!outcome || std::holds_alternative<leases::Acquired>(*outcome)) state.holdings.lease_taken(target->root, key);
  // This lease is built from the local identity with both times set to now; nothing was read back,
  // so it does not prove that the file was written.
  if (!outcome) {
    const auto now = platform::time::now();
    return leases::Lease{who.user_id, who.device_id, who.display_name, now, now};
  }
  if (auto* refused = std::get_if<leases::Refused>(&*outcome))
    return std::unexpected(domain::ErrorEnvelope::make(std::string(kLeaseRefusedCode), std::move(refused->reason)));
  // Another device's lease is a successful result, not an error: the caller has to compare the
  // identity in it with its own. Holdings stay untouched on this path.
  if (auto* held = std::get_if<leases::HeldByOther>(&*outcome)) return std::move(held->lease);
  return std::move(std::get<leases::Acquired>(*outcome).lease);
}

std::expected<void, domain::ErrorEnvelope> lease_release(state::AppState& state, std::string_view key) {
  auto target = share_target(state);
  if (!target) return std::unexpected(no_project());
  // Stamped now: a renewal by an edit made after this call, written while the share held this
  // release back, stays.
  const auto released = reach::run_on_share<bool>(target->root, target->deadline, [root = target->root, key = std::string(key),
                                                     device = target->identity.device_id, asked = platform::time::now()] {
    // The true returned below only marks that the share answered; an empty optional is what tells
    // a timeout apart.
    leases::release(root, key, device, asked);
    return true;
  });
  // One the share did not answer is let go of again at exit.
  if (released) state.holdings.lease_released(target->root, key);
  // Success even after a timeout: the only error here is that no project is open.
  return {};
}

std::expected<std::optional<leases::Lease>, domain::ErrorEnvelope> lease_current_holder(state::AppState& state,
                                                                                     std::string_view key) {
  auto target = share_target(state);
  if (!target) return std::unexpected(no_project());
  auto holder = reach::run_on_share<std::optional<leases::Lease>>(
      target->root, target->deadline, [root = target->root, key = std::string(key)] { return leases::current_holder(root, key); });
  // Two layers of optional become one: the outer is empty when the share did not answer, the inner
  // when it found no lease.
  return holder ? std::move(*holder) : std::nullopt;
}

namespace {

Outcome lease_json(std::expected<leases::Lease, domain::ErrorEnvelope> lease) {
  if (!lease) return std::move(lease.error());
  return platform::json::to_value(*lease);
}

Outcome null_or(std::expected<void, domain::ErrorEnvelope> done) {
  if (!done) return std::move(done.error());
  return Json(nullptr);
}

// A refused argument is answered on the lane too, in its place among the calls.
template <class Handle>
Outcome with_image(Invocation& in, Handle handle) {
  // Parsed before queueing and moved into the task, so the task does not refer to the Invocation,
  // which lives on the stack of run_handler.
  auto image = in.args().required<domain::ImageId>("imageId");
  return on_collaboration_lane(in, [image = std::move(image), handle](state::AppState& state) -> Outcome {
    if (!image) return image.error();
    return handle(state, image->to_string());
  });
}

Outcome handle_acquire_image(Invocation& in) {
  return with_image(in, [](state::AppState& s, const std::string& key) { return lease_json(lease_acquire(s, key)); });
}

Outcome handle_release_image(Invocation& in) {
  return with_image(in, [](state::AppState& s, const std::string& key) { return null_or(lease_release(s, key)); });
}

Outcome handle_current_holder(Invocation& in) {
  return with_image(in, [](state::AppState& s, const std::string& key) -> Outcome {
    auto holder = lease_current_holder(s, key);
    if (!holder) return std::move(holder.error());
    if (!*holder) return Json(nullptr);
    return platform::json::to_value(**holder);
  });
}

Outcome handle_acquire_project(Invocation& in) {
  // The fixed project key takes the place of an image id, so both kinds of lease go through the
  // same functions.
  return on_collaboration_lane(
      in, [](state::AppState& s) { return lease_json(lease_acquire(s, leases::kProjectLeaseKey)); });
}

Outcome handle_release_project(Invocation& in) {
  return on_collaboration_lane(
      in, [](state::AppState& s) { return null_or(lease_release(s, leases::kProjectLeaseKey)); });
}

}  // namespace

void register_lease_commands(CommandTable& table) {
  const auto image_span = SpanFields::with({{"imageId", "image_id"}});
  // Sync makes the dispatcher call these handlers in turn instead of spawning them, so lease calls
  // join the collaboration lane in the order they were made.
  table.add(CommandEntry{kLeaseAcquireImage, Kind::Sync, image_span, &handle_acquire_image});
  table.add(CommandEntry{kLeaseReleaseImage, Kind::Sync, image_span, &handle_release_image});
  table.add(CommandEntry{kLeaseCurrentHolder, Kind::Sync, image_span, &handle_current_holder});
  table.add(CommandEntry{kLeaseAcquireProject, Kind::Sync, SpanFields::plain(), &handle_acquire_project});
  table.add(CommandEntry{kLeaseReleaseProject, Kind::Sync, SpanFields::plain(), &handle_release_project});
}

}  // namespace kestrova::desktop::commands::collaboration
