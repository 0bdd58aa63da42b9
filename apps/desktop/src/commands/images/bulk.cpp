/*
 * Changes the review status and QC tags of many images in one call, and puts such changes back.
 * Both commands hand a step to run_bulk, which runs it under the open-project lock; the step picks
 * the images and gives each one's target state to BulkChange::set. That method edits the record
 * and collects undo states and change-log entries, which run_bulk turns into the answer and the
 * log once the lock is released. The undo list of an update has the form a restore takes as its
 * input.
 */
#include "commands/images/bulk.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "commands/dispatcher.hpp"
#include "commands/images/review.hpp"
#include "commands/images/source_path.hpp"
#include "commands/images/refresh.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/events.hpp"

namespace kestrova::desktop::commands {

// Both specializations must be declared before the handlers ask for these types, or the general
// template would be instantiated first.
template <>
struct ArgParser<images::BulkUpdateRequest> {
  static std::expected<images::BulkUpdateRequest, std::string> parse(const Json& v) {
    return images::json_arg<images::BulkUpdateRequest>(v);
  }
};
template <>
struct ArgParser<std::vector<images::ImageReviewState>> {
  static std::expected<std::vector<images::ImageReviewState>, std::string> parse(const Json& v) {
    return images::json_arg<std::vector<images::ImageReviewState>>(v);
  }
};

}  // namespace kestrova::desktop::commands

namespace kestrova::desktop::commands::images {
namespace {

namespace kinds = project_store::events::kinds;
using domain::ErrorEnvelope;

// Both tag lists of an update pass through here before its image loop starts, so a tag the domain
// refuses fails the call with no image changed.
std::expected<std::vector<domain::QcTag>, ErrorEnvelope> cleaned(std::vector<domain::QcTag> tags) {
  auto normalized = domain::QcTag::normalized(std::move(tags));
  if (!normalized) return std::unexpected(ErrorEnvelope::make(std::string(kInvalidTagCode), normalized.error().to_string()));
  return std::move(*normalized);
}

Outcome outcome_answer(std::expected<BulkUpdateOutcome, ErrorEnvelope> outcome) {
  if (!outcome) return std::move(outcome.error());
  return platform::json::to_value(*outcome);
}

}  // namespace

// The position must be valid and the lock held. The approval time matters only when the status
// changes: an image that is already approved and only gets new tags keeps its old time.
void BulkChange::set(editing::OpenProject& project, std::size_t position, domain::WorkflowStatus status,
                     const std::optional<platform::time::Timestamp>& approved_at, std::vector<domain::QcTag> tags) {
  domain::ImageRecord& record = project.image_records[position];
  const bool status_differs = record.workflow_status != status;
  const bool tags_differ = record.qc_tags != tags;
  // An image already in the target state is only counted. It is not touched and gets no undo state
  // or log entry.
  if (!status_differs && !tags_differ) {
    unchanged += 1;
    return;
  }
  // The old values have to be copied before the record is edited. The revision stays 0 here
  // because the one needed is known only after the touch.
  ImageReviewState old{record.id, record.workflow_status, record.approved_at, record.qc_tags, 0};
  const std::uint64_t base_revision = record.revision;
  if (status_differs) {
    record.workflow_status = status;
    // An update passes no time, so the call's own time is used; a restore passes the saved one.
    // Any other status clears the time.
    if (status == domain::WorkflowStatus::Approved)
      record.approved_at = approved_at.value_or(now);
    else
      record.approved_at.reset();
  }
  // The tags are moved from here on, which is why the comparison with the old ones is made above.
  record.qc_tags = std::move(tags);
  const domain::ImageId id = record.id;
  project.touch_image(id);
  project.projection_dirty.insert(id);
  project.has_uncommitted_changes = true;

  const domain::ImageRecord& now_record = project.image_records[position];
  if (status_differs)
    entries.push_back({id, std::string(kinds::kWorkflowStatusUpdated), platform::json::to_value(old.workflow_status),
                       platform::json::to_value(now_record.workflow_status), base_revision, now_record.revision});
  // A change of both status and tags gives two entries with the same pair of revisions, status
  // first.
  if (tags_differ)
    entries.push_back({id, std::string(kinds::kQcTagsUpdated), platform::json::to_value(old.qc_tags),
                       platform::json::to_value(now_record.qc_tags), base_revision, now_record.revision});
  // A restore compares this with the image's current revision, so it must be the revision after
  // the change, not the one before it.
  old.revision = now_record.revision;
  before.push_back(std::move(old));
}

// A failing step returns before the refresh and the log, so it must not have changed a record by
// then.
std::expected<BulkUpdateOutcome, ErrorEnvelope> run_bulk(state::AppState& state, const BulkStep& step) {
  // The identity is copied and its lock dropped at the end of this statement, so the two locks are
  // not held together.
  const project_store::identity::UserIdentity identity = state.identity.lock_recover().get();
  // The approval time is fixed here, so all new approvals of one update share it.
  BulkChange change;
  std::filesystem::path root;
  {
    auto open = state.open_project.lock_recover();
    if (!*open)
      return std::unexpected(ErrorEnvelope::make(std::string(kNoProjectOpenCode), std::string(kNoProjectOpenMessage)));
    editing::OpenProject& project = **open;
    if (auto done = step(project, change); !done) return std::unexpected(std::move(done.error()));
    // Copied because the project may not be used once the lock is released, and the log call below
    // needs the path.
    root = project.root;
    post_refresh_many(project.take_dirty_projection_snapshot());
  }
  editing::audit::record_image_changes(root, state.app_data_dir, identity, std::move(change.entries));
  return BulkUpdateOutcome{std::move(change.before), change.unchanged, change.skipped};
}

std::expected<BulkUpdateOutcome, ErrorEnvelope> images_bulk_update(state::AppState& state,
                                                                  const BulkUpdateRequest& request) {
  return run_bulk(state, [&request](editing::OpenProject& project, BulkChange& change) -> std::expected<void, ErrorEnvelope> {
    // Refused before the loop, so no image is changed by a call that asks for this status.
    if (request.status == domain::WorkflowStatus::Conflict)
      return std::unexpected(ErrorEnvelope::make(std::string(kInvalidStatusCode), std::string(kInvalidStatusMessage)));
    auto add = cleaned(request.add_tags);
    if (!add) return std::unexpected(std::move(add.error()));
    auto remove = cleaned(request.remove_tags);
    if (!remove) return std::unexpected(std::move(remove.error()));
    std::unordered_set<std::string> removal_keys;
    for (const domain::QcTag& tag : *remove) removal_keys.insert(tag.key());

    editing::ImageSet met;
    met.reserve(request.image_ids.size());
    std::unordered_set<std::string> kept_keys;
    for (const domain::ImageId& id : request.image_ids) {
      // A repeated id is passed over without being counted. For ids a, a, b with b unknown and a
      // changed, the answer has one undo state, 0 unchanged and 1 skipped.
      if (!met.insert(id).second) continue;
      const std::optional<std::size_t> position = project.position_of(id);
      if (!position || project.conflicted_images.contains(id)) {
        change.skipped += 1;
        continue;
      }
      const domain::ImageRecord& record = project.image_records[*position];
      std::vector<domain::QcTag> tags;
      tags.reserve(record.qc_tags.size() + add->size());
      // The set is reused for each image and has to start empty, or the previous image's tags
      // would block additions to this one.
      kept_keys.clear();
      for (const domain::QcTag& tag : record.qc_tags) {
        std::string key = tag.key();
        if (removal_keys.contains(key)) continue;
        kept_keys.insert(std::move(key));
        tags.push_back(tag);
      }
      // Two tags are equal exactly when their keys are.
      for (const domain::QcTag& tag : *add)
        if (kept_keys.insert(tag.key()).second) tags.push_back(tag);
      change.set(project, *position, request.status.value_or(record.workflow_status), std::nullopt, std::move(tags));
    }
    return {};
  });
}

std::expected<BulkUpdateOutcome, ErrorEnvelope> images_bulk_restore(state::AppState& state,
                                                                   const std::vector<ImageReviewState>& states) {
  return run_bulk(state, [&states](editing::OpenProject& project, BulkChange& change) -> std::expected<void, ErrorEnvelope> {
    for (const ImageReviewState& s : states) {
      const std::optional<std::size_t> position = project.position_of(s.image_id);
      // The position is tested first because the revision lookup indexes with it. A differing
      // revision means the image has changed since the state was taken, and restoring would
      // overwrite that later change.
      if (!position || project.image_records[*position].revision != s.revision ||
          project.conflicted_images.contains(s.image_id)) {
        change.skipped += 1;
        continue;
      }
      change.set(project, *position, s.workflow_status, s.approved_at, s.qc_tags);
    }
    return {};
  });
}

Outcome handle_bulk_update(Invocation& in) {
  auto request = in.args().required<BulkUpdateRequest>("request");
  if (!request) return request.error();
  auto state = in.state();
  if (!state) return state.error();
  auto span = in.span();
  return outcome_answer(images_bulk_update(**state, *request));
}

Outcome handle_bulk_restore(Invocation& in) {
  auto states = in.args().required<std::vector<ImageReviewState>>("states");
  if (!states) return states.error();
  auto state = in.state();
  if (!state) return state.error();
  auto span = in.span();
  return outcome_answer(images_bulk_restore(**state, *states));
}

}  // namespace kestrova::desktop::commands::images
