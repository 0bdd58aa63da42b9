#pragma once
// What the review-set commands exchange with the page, and the routines the changing commands
// share: repeated ids dropped, images leaving other sets, store errors as command errors, and
// the membership pushed into the local index.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/call.hpp"
#include "commands/images/filters.hpp"
#include "kestrova/domain/error.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/project_store/index.hpp"
#include "kestrova/project_store/review_sets.hpp"

namespace kestrova::desktop::commands::review_sets {

namespace rs = project_store::review_sets;

inline constexpr std::string_view kLogTarget = "desktop::commands::review_sets";
inline constexpr std::string_view kNoProjectCode = "reviewSets.no_project_open";
inline constexpr std::string_view kNoProjectMessage = "no project is open";
inline constexpr std::string_view kMembershipWarning = "could not update review-set membership in the local index";

enum class SplitMode : std::uint8_t { Replace, Extend };

struct SplitRequest {
  std::optional<domain::WorkflowStatus> workflow_status;
  std::vector<std::string> names;
  std::vector<std::optional<domain::UserId>> assignees;
  SplitMode mode = SplitMode::Replace;
  std::uint64_t expected_revision = 0;
};

struct CreateCustomSetRequest {
  std::string name;
  std::optional<domain::UserId> assignee;
  std::optional<std::string> assignee_name;
  std::vector<domain::ImageId> image_ids;
  std::uint64_t expected_revision = 0;
};

// The range records: positions counted from 1, inclusive, in the image list the filters give.
struct CreateCustomSetRangeRequest {
  std::string name;
  std::optional<domain::UserId> assignee;
  std::optional<std::string> assignee_name;
  std::uint32_t start_index = 0;
  std::uint32_t end_index = 0;
  images::ImageListFilters filters;
  std::uint64_t expected_revision = 0;
};

struct AddImagesToSetRangeRequest {
  domain::ReviewSetId id;
  std::uint64_t start_index = 0;
  std::uint64_t end_index = 0;
  images::ImageListFilters filters;
  std::uint64_t expected_revision = 0;
};

struct AddImagesToSetRequest {
  domain::ReviewSetId id;
  std::vector<domain::ImageId> image_ids;
  std::uint64_t expected_revision = 0;
};

// Absent: leave as is; present holding none: clear; present holding a value: set.
template <class T>
using Change = std::optional<std::optional<T>>;

struct RenameSetRequest {
  domain::ReviewSetId id;
  std::string new_name;
  Change<domain::UserId> new_assignee;
  Change<std::string> new_assignee_name;
  std::uint64_t expected_revision = 0;
};

struct KeepStatus {};
struct SetStatus {
  domain::WorkflowStatus status{};
};
struct MoveToSet {
  domain::ReviewSetId target;
};
using RemoveSetImageAction = std::variant<KeepStatus, SetStatus, MoveToSet>;

struct RemoveSetRequest {
  domain::ReviewSetId id;
  std::optional<RemoveSetImageAction> image_action;
  std::uint64_t expected_revision = 0;
};

struct MovedFromSet {
  domain::ReviewSetId set_id;
  std::string set_name;
  std::uint64_t moved = 0;
  bool now_empty = false;
  friend bool operator==(const MovedFromSet&, const MovedFromSet&) = default;
};

struct SplitOutcome {
  rs::ReviewSets sets;
  std::uint64_t images_assigned = 0;
};

struct ReviewSetsUpdate {
  rs::ReviewSets sets;
  std::vector<MovedFromSet> moved;
};

struct ReviewSetProgress {
  domain::ReviewSetId id;
  std::string name;
  std::optional<domain::UserId> assignee;
  std::optional<std::string> assignee_name;
  std::uint64_t total = 0;
  std::uint64_t reviewed = 0;
  std::uint64_t approved = 0;
  std::uint64_t in_review = 0;
  std::uint64_t waiting = 0;
  std::uint64_t needs_changes = 0;
};

// ---- readers: the value, or why it is malformed ------------------------------------------

std::expected<SplitRequest, std::string> read_split_request(const Json& v);
std::expected<CreateCustomSetRequest, std::string> read_create_custom_request(const Json& v);
std::expected<AddImagesToSetRequest, std::string> read_add_images_request(const Json& v);
std::expected<CreateCustomSetRangeRequest, std::string> read_create_custom_range_request(const Json& v);
std::expected<AddImagesToSetRangeRequest, std::string> read_add_images_range_request(const Json& v);
std::expected<RenameSetRequest, std::string> read_rename_request(const Json& v);
std::expected<RemoveSetRequest, std::string> read_remove_request(const Json& v);
std::expected<RemoveSetImageAction, std::string> read_image_action(const Json& v);
std::expected<SplitMode, std::string> read_split_mode(const Json& v);
// The sets of a save: each a complete stored set.
std::expected<std::vector<rs::ReviewSet>, std::string> read_sets(const Json& v);

// ---- writers ------------------------------------------------------------------------------

Json to_json(const rs::ReviewSets& sets);
Json to_json(const SplitOutcome& outcome);
Json to_json(const ReviewSetsUpdate& update);
Json to_json(const ReviewSetProgress& progress);

// ---- shared routines ----------------------------------------------------------------------

void dedupe_preserving_order(std::vector<domain::ImageId>& ids);
std::vector<MovedFromSet> membership_shifts(const std::vector<rs::ReviewSet>& sets,
                                            const std::vector<domain::ImageId>& incoming,
                                            const std::optional<domain::ReviewSetId>& target);
domain::ErrorEnvelope store_error(rs::ReviewSetError error);
// Never fails: an index that cannot be updated keeps its old membership, with a warning.
void refresh_membership(const std::optional<project_store::index::ProjectIndex>& index,
                        const rs::MembershipMap& membership);
// The same for every image of the written sets, without building the map first.
void refresh_membership(const std::optional<project_store::index::ProjectIndex>& index, const rs::ReviewSets& sets);

}  // namespace kestrova::desktop::commands::review_sets
