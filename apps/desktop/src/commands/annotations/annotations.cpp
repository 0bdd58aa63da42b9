/*
 * Applies annotation edits to the open project and lists the annotations of an image. An edit is
 * checked against the image's lease and made in memory under the project lock; the lease file,
 * audit record and index rows are left to a job queued before that lock is released. A listing
 * reads from memory when the project has no index, and otherwise waits for the queued jobs and
 * queries the database. The handlers only decode arguments, fetch the state and convert the
 * outcome to JSON.
 */
#include "commands/annotations/annotations.hpp"

#include <fmt/format.h>

#include "commands/annotations/register.hpp"
#include "commands/dispatcher.hpp"
#include "commands/images/refresh.hpp"
#include "commands/side_writes.hpp"
#include "commands/sync/probe.hpp"
#include "kestrova/editing/annotation_index.hpp"
#include "kestrova/editing/audit.hpp"
#include "kestrova/project_store/leases.hpp"
#include "kestrova/project_store/reachability.hpp"

namespace kestrova::desktop::commands::annotations {
namespace {

namespace leases = project_store::leases;
namespace reach = project_store::reachability;

domain::ErrorEnvelope no_project() {
  return domain::ErrorEnvelope::make(std::string(kNoProjectCode), std::string(kNoProjectMessage));
}

// The image an operation touches: the request's for the two creations, else the image whose
// list holds the annotation (none when no image does).
std::optional<domain::ImageId> image_of(editing::OpenProject& project, const editing::AnnotationOperation& operation) {
  return std::visit(
      [&](const auto& op) -> std::optional<domain::ImageId> {
        // Decided at compile time for each operation type: those with an image_id member answer
        // directly, the others are looked up by annotation.
        if constexpr (requires { op.image_id; }) {
          return op.image_id;
        } else {
          auto where = editing::locate(project, op.annotation_id);
          if (!where) return std::nullopt;
          return where->image;
        }
      },
      operation.op);
}

Outcome handle_apply(Invocation& in) {
  auto operation = in.args().required<editing::AnnotationOperation>("operation");
  if (!operation) return operation.error();
  auto state = in.state();
  if (!state) return state.error();
  auto span = in.span();
  auto result = apply_operation(**state, *operation);
  if (!result) return std::move(result.error());
  return platform::json::to_value(*result);
}

Outcome handle_list(Invocation& in) {
  auto image_id = in.args().required<std::string>("imageId");
  if (!image_id) return image_id.error();
  auto state = in.state();
  if (!state) return state.error();
  auto span = in.span();
  auto result = list(**state, *image_id);
  if (!result) return std::move(result.error());
  return platform::json::to_value(*result);
}

}  // namespace

std::expected<editing::ApplyResult, domain::ErrorEnvelope> apply_operation(state::AppState& state,
                                                                         const editing::AnnotationOperation& operation) {
  // Copied out, so the identity lock is already released when the project lock is taken, and the
  // queued job can carry its own copy.
  const project_store::identity::UserIdentity identity = state.identity.lock_recover().get();
  const auto deadline = sync::probe_deadline(state.app_data_dir);

  DeferredWrites deferred;
  std::expected<editing::ApplyResult, domain::ErrorEnvelope> result;
  {
    auto open = state.open_project.lock_recover();
    if (!*open) return std::unexpected(no_project());
    editing::OpenProject& project = **open;

    // With no image found there is no lease to check or take, and editing::apply_operation() below
    // gives the verdict on the operation.
    if (auto image = image_of(project, operation)) {
      std::string key = image->to_string();
      // A lease that cannot be read in time counts as none: the edit goes on.
      auto held = reach::run_on_share<std::optional<leases::Lease>>(
          project.root, deadline, [root = project.root, key] { return leases::current_holder(root, key); });
      // Devices are compared, not users: a lease held by the same user on another device still
      // refuses the edit, while this device's own lease lets it through.
      if (auto holder = held ? std::move(*held) : std::nullopt; holder && holder->device_id != identity.device_id)
        return std::unexpected(domain::ErrorEnvelope::make(
            std::string(kImageLockedCode), fmt::format(fmt::runtime(kImageLockedMessage), holder->display_name)));
      // Set only past the lease check, so an edit refused for a foreign lease never leads to a
      // lease being taken.
      deferred.lease_key = std::move(key);
    }

    auto applied = editing::apply_operation(project, operation, identity.user_id);
    // Returning here queues nothing, so a refused operation leaves no lease, audit record or index
    // change from this function.
    if (!applied) return std::unexpected(std::move(applied.error()));
    result = std::move(*applied);
    deferred.dataset_root = project.root;
    // Noted in memory at once, although the lease itself is only written by the job below.
    if (deferred.lease_key) state.holdings.lease_taken(project.root, *deferred.lease_key);
    // Copied while the project is still locked, because the job runs later, when the undo stack
    // may have moved on. An empty stack means no audit record.
    if (!project.undo.empty()) deferred.audit_step = project.undo.back();
    // Queued under the lock, so the index rows follow the order of the changes in memory.
    side_writes::post([deferred = std::move(deferred), identity, deadline, app_data = state.app_data_dir,
                       snapshot = project.projection_snapshot(result->image_id)] {
      // The edit has already been made, so the outcome of taking the lease is discarded and the
      // audit and index steps run regardless.
      if (deferred.lease_key)
        (void)reach::run_on_share<bool>(deferred.dataset_root, deadline, [root = deferred.dataset_root, key = *deferred.lease_key, identity] {
          (void)leases::acquire(root, key, identity.user_id, identity.device_id, identity.display_name);
          return true;
        });
      if (deferred.audit_step) editing::audit::record(deferred.dataset_root, identity, app_data, *deferred.audit_step, false);
      // Works from the snapshot taken under the lock, so the job does not need the open project,
      // which may have changed or been closed by then.
      images::refresh_projection(snapshot);
    });
  }
  return result;
}

std::expected<std::vector<domain::Annotation>, domain::ErrorEnvelope> list(state::AppState& state,
                                                                         std::string_view image_id) {
  // Parsed before any lock is taken; a malformed id is refused even when no project is open.
  auto id = domain::ImageId::parse(image_id);
  if (!id)
    return std::unexpected(domain::ErrorEnvelope::make(std::string(kInvalidImageIdCode), std::string(kInvalidImageIdMessage)));
  std::optional<project_store::index::ProjectIndex> index;
  {
    auto open = state.open_project.lock_recover();
    if (!*open) return std::unexpected(no_project());
    const editing::OpenProject& project = **open;
    if (!project.index) {
      auto annotations = project.annotations_of(*id);
      // Copies the annotations while the lock is held, since the project may change as soon as it
      // is released.
      return std::vector<domain::Annotation>(annotations.begin(), annotations.end());
    }
    // The copy allows the lock to be released before drain() and the query, so edits are not held
    // up while a listing waits.
    index = *project.index;
  }
  // The index rows of edits already answered are written behind them: wait for those, so a
  // listing never shows the image as it was before an edit, undo or redo it follows.
  side_writes::drain();
  auto rows = project_store::index::ProjectIndex::annotations_for_image(index->db_path, *id);
  if (!rows) return std::unexpected(domain::ErrorEnvelope::make(std::string(kIndexQueryFailedCode), rows.error().to_string()));
  return std::move(*rows);
}

}  // namespace kestrova::desktop::commands::annotations

namespace kestrova::desktop::commands {

namespace annotations {

void register_operation_commands(CommandTable& table) {
  using namespace annotations;
  // Applying is registered as Sync, while listing, which may wait for the write queue and then
  // query the database, is Async. The span of a listing carries the "imageId" argument as
  // "image_id".
  table.add(CommandEntry{kApplyOperation, Kind::Sync, SpanFields::plain(), &handle_apply});
  table.add(CommandEntry{kList, Kind::Async, SpanFields::with({{"imageId", "image_id"}}), &handle_list});
}

}  // namespace annotations

}  // namespace kestrova::desktop::commands
