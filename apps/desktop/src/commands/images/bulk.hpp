#pragma once
// Review changes of many images in one call, and putting them back. One hold of the
// open-project lock covers every check and change of a call; the local index and the change
// log are then written once each, after the lock is let go.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "commands/call.hpp"
#include "kestrova/domain/error.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/editing/audit.hpp"
#include "kestrova/platform/json_record.hpp"
#include "kestrova/platform/time.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands {
class Invocation;
}

namespace kestrova::desktop::commands::images {

inline constexpr std::string_view kBulkUpdate = "images_bulk_update";
inline constexpr std::string_view kBulkRestore = "images_bulk_restore";
inline constexpr std::string_view kInvalidStatusCode = "images.invalid_status";
inline constexpr std::string_view kInvalidStatusMessage = "an image is only ever in conflict because of a concurrent edit";

struct BulkUpdateRequest {
  std::vector<domain::ImageId> image_ids;  // processed in this order
  std::optional<domain::WorkflowStatus> status;  // none: each image keeps its own
  std::vector<domain::QcTag> add_tags;
  std::vector<domain::QcTag> remove_tags;
};

// The review fields of one image, with its revision right after the change this state undoes.
struct ImageReviewState {
  domain::ImageId image_id;
  domain::WorkflowStatus workflow_status = domain::WorkflowStatus::Unreviewed;
  std::optional<platform::time::Timestamp> approved_at;
  std::vector<domain::QcTag> qc_tags;
  std::uint64_t revision = 0;
};

struct BulkUpdateOutcome {
  std::vector<ImageReviewState> before;  // one per changed image, in processing order
  std::uint64_t unchanged = 0;
  std::uint64_t skipped = 0;
};

// What one call did to the open project, filled while it holds the lock.
struct BulkChange {
  std::vector<ImageReviewState> before;
  std::uint64_t unchanged = 0;
  std::uint64_t skipped = 0;
  std::vector<editing::audit::ImageReviewChange> entries;  // change-log lines, in order
  platform::time::Timestamp now = platform::time::now();  // approval time of a new approval

  // Gives the image at `position` the target status and tags. `approved_at` is the approval
  // time to use when the image becomes approved (a restore's); none means now.
  void set(editing::OpenProject& project, std::size_t position, domain::WorkflowStatus status,
           const std::optional<platform::time::Timestamp>& approved_at, std::vector<domain::QcTag> tags);
};

// A command's own work on the locked open project; fails only before it touches an image.
using BulkStep = std::function<std::expected<void, domain::ErrorEnvelope>(editing::OpenProject&, BulkChange&)>;

// The frame of both commands: the lock, the step, then the index refresh and the change log.
std::expected<BulkUpdateOutcome, domain::ErrorEnvelope> run_bulk(state::AppState& state, const BulkStep& step);

std::expected<BulkUpdateOutcome, domain::ErrorEnvelope> images_bulk_update(state::AppState& state,
                                                                         const BulkUpdateRequest& request);
// The states are taken as they are; an image changed since its state was taken is skipped.
std::expected<BulkUpdateOutcome, domain::ErrorEnvelope> images_bulk_restore(state::AppState& state,
                                                                          const std::vector<ImageReviewState>& states);

Outcome handle_bulk_update(Invocation& in);
Outcome handle_bulk_restore(Invocation& in);

}  // namespace kestrova::desktop::commands::images

namespace kestrova::platform::json {

template <>
struct Record<desktop::commands::images::BulkUpdateRequest> {
  using T = desktop::commands::images::BulkUpdateRequest;
  static constexpr std::string_view name = "BulkUpdateRequest";
  static constexpr auto fields = std::tuple{field("imageIds", &T::image_ids),
                                            optional_field("status", &T::status, Absent::omit),
                                            field("addTags", &T::add_tags).with_default(),
                                            field("removeTags", &T::remove_tags).with_default()};
};

template <>
struct Record<desktop::commands::images::ImageReviewState> {
  using T = desktop::commands::images::ImageReviewState;
  static constexpr std::string_view name = "ImageReviewState";
  static constexpr auto fields = std::tuple{field("imageId", &T::image_id),
                                            field("workflowStatus", &T::workflow_status),
                                            optional_field("approvedAt", &T::approved_at, Absent::null),
                                            field("qcTags", &T::qc_tags),
                                            field("revision", &T::revision)};
};

template <>
struct Record<desktop::commands::images::BulkUpdateOutcome> {
  using T = desktop::commands::images::BulkUpdateOutcome;
  static constexpr std::string_view name = "BulkUpdateOutcome";
  static constexpr auto fields = std::tuple{field("before", &T::before), field("unchanged", &T::unchanged),
                                            field("skipped", &T::skipped)};
};

}  // namespace kestrova::platform::json
