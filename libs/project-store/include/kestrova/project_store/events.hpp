#pragma once
// The change log: one JSON Lines file per device in `.kestrova/changes`, holding a
// `ChangeEvent` per change of an annotation, a review status, QC tags or a display name. Each
// device appends only to its own files, rotates its active log at 8 MiB and keeps its newest
// files; readers take the newest events across every device's files from their ends.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/domain/timestamp_json.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/platform/time.hpp"
#include "kestrova/project_store/error.hpp"

namespace kestrova::project_store::events {

inline constexpr std::string_view kLogTarget = "kestrova_project_store::events";
inline constexpr std::string_view kChangesFolder = "changes";
inline constexpr std::string_view kLogPrefix = "events";
inline constexpr std::string_view kLogExtension = ".jsonl";

// An active log of this size or more is moved to a segment name before the next append.
inline constexpr std::uint64_t kRotationThresholdBytes = 8388608;
inline constexpr std::uint32_t kMaxSegmentNumber = 4294967294u;
// Reading takes files from their ends in chunks of this size.
inline constexpr std::size_t kReadChunkBytes = 65536;
// A longer line is skipped unread, so a file without line feeds is never held whole.
inline constexpr std::size_t kMaxLineBytes = 8388608;
// A device's own appends keep each of its files below the rotation threshold and one append; a
// file larger than this was not written that way, and readers that take files whole pass over it
// with kOutsizedLogWarning.
inline constexpr std::uint64_t kLargestLogFileBytes = kRotationThresholdBytes + kMaxLineBytes;
// The approval backfill looks at no more than this many status events.
inline constexpr std::size_t kBackfillScanLimit = 50000;

inline constexpr std::string_view kUnreadableEntryWarning = "skipping unreadable change-log entry";
inline constexpr std::string_view kRotateFailedWarning = "could not rotate the change log; it will keep growing";
inline constexpr std::string_view kPruneFailedWarning = "could not prune old change-log segment";
inline constexpr std::string_view kOutsizedLogWarning = "skipping a change-log file larger than any device writes";
inline constexpr std::string_view kOutsizedLogRewrittenWarning =
    "rewriting this device's change-log file larger than any device writes in pieces";
inline constexpr std::string_view kOutsizedLogNotRemovedWarning =
    "could not remove a change-log file larger than any device writes";
inline constexpr std::string_view kBackfillReadWarning = "could not read the change log to date older approvals";

// The kinds this system writes; any text is read.
namespace kinds {
inline constexpr std::string_view kAnnotationCreated = "annotation.created";
inline constexpr std::string_view kAnnotationUpdated = "annotation.updated";
inline constexpr std::string_view kAnnotationDeleted = "annotation.deleted";
inline constexpr std::string_view kAnnotationMaskPainted = "annotation.mask_painted";
inline constexpr std::string_view kAnnotationMaskMoved = "annotation.mask_moved";
inline constexpr std::string_view kWorkflowStatusUpdated = "image.workflow_status_updated";
inline constexpr std::string_view kQcTagsUpdated = "image.qc_tags_updated";
inline constexpr std::string_view kIdentityUpdated = "user.identity_updated";
}  // namespace kinds

struct ChangeEvent {
  domain::EventId event_id;
  platform::time::Timestamp timestamp{};
  domain::UserId user_id;
  domain::DeviceId device_id;
  std::optional<std::string> actor_display_name;
  domain::ImageId image_id;
  std::optional<domain::AnnotationId> annotation_id;
  std::string kind;
  std::optional<platform::json::Value> before;
  std::optional<platform::json::Value> after;
  std::uint64_t base_revision = 0;
  std::uint64_t result_revision = 0;
  std::optional<std::string> system_info;

  // A new event: a fresh id, the current time and this program's system description.
  static ChangeEvent make(domain::UserId user_id, domain::DeviceId device_id,
                          std::optional<std::string> actor_display_name, domain::ImageId image_id,
                          std::optional<domain::AnnotationId> annotation_id, std::string_view kind,
                          std::optional<platform::json::Value> before, std::optional<platform::json::Value> after,
                          std::uint64_t base_revision, std::uint64_t result_revision);

  friend bool operator==(const ChangeEvent&, const ChangeEvent&) = default;
};

// "linux (x86_64)" on the supported platform.
std::string_view system_info();

// One compact JSON line without its line feed; objects inside `before` and `after` have their
// keys in ascending byte order.
std::string event_line(const ChangeEvent& event);

// The event of one line, or none (with the warning "skipping unreadable change-log entry"
// naming `path`) when the line is not one this system can read.
std::optional<ChangeEvent> parse_event_line(std::string_view line, const std::filesystem::path& path);

// ---- device log files ------------------------------------------------------------------------

// `<root>/.kestrova/changes/events-{deviceId}.jsonl`.
std::filesystem::path device_events_path(const std::filesystem::path& root, const domain::DeviceId& device);

// Appends the event to its device's active log, rotating a full log first and keeping the
// device's `keep` newest files afterwards (0 keeps all).
std::expected<void, ProjectStoreError> append_change_event_with_retention(const std::filesystem::path& root,
                                                                          const ChangeEvent& event,
                                                                          std::uint32_t keep);

// Moves an active log of 8 MiB or more to the first free "{stem}-{n}.jsonl". Failures are logged.
void rotate_if_needed(const std::filesystem::path& active_log);
// The same, answering the segment the log was moved to (none when it was not full), or why a
// full log could not be moved (EEXIST when every segment number is taken).
std::expected<std::optional<std::filesystem::path>, atomic::AtomicWriteError> rotate_full_log(
    const std::filesystem::path& active_log);

// Deletes the device's oldest files (its active log and segments, by modification time)
// beyond `keep`; 0 keeps all. Failures are logged.
void prune_device_segments(const std::filesystem::path& active_log, std::uint32_t keep);

// Every change-log file of every device, newest first. Never fails.
std::vector<std::filesystem::path> segment_paths(const std::filesystem::path& root);

// ---- reading ---------------------------------------------------------------------------------

using EventPredicate = std::function<bool(const ChangeEvent&)>;

// At most `limit` of the newest events that satisfy `keep`, across all files, oldest first
// (by timestamp, then event id).
std::expected<std::vector<ChangeEvent>, ProjectStoreError> read_recent_matching(const std::filesystem::path& root,
                                                                                std::size_t limit,
                                                                                const EventPredicate& keep);
std::expected<std::vector<ChangeEvent>, ProjectStoreError> read_recent_change_events(
    const std::filesystem::path& root, std::size_t limit);
std::expected<std::vector<ChangeEvent>, ProjectStoreError> read_recent_change_events_for_image(
    const std::filesystem::path& root, const domain::ImageId& image, std::size_t limit);

// Gives approved images without an approval time the time of their newest approval event.
// Never fails: a log that cannot be read leaves the records as they are, with a warning.
void backfill_approval_times(const std::filesystem::path& root, std::span<domain::ImageRecord> images);

// Copies this device's events from `source_root` into the device's log under `destination_root`,
// skipping events already there, each line byte for byte, and rotating the log between lines at
// the threshold as appends do. Files are read a chunk at a time. A file of this device's on the
// share larger than kLargestLogFileBytes, which no reader takes, has its events written again in
// pieces (kOutsizedLogRewrittenWarning) and is then removed. Returns how many were appended.
std::expected<std::size_t, ProjectStoreError> replicate_device_events(const std::filesystem::path& source_root,
                                                                      const std::filesystem::path& destination_root,
                                                                      const domain::DeviceId& device);

}  // namespace kestrova::project_store::events

namespace kestrova::platform::json {

template <>
struct Record<project_store::events::ChangeEvent> {
  using T = project_store::events::ChangeEvent;
  static constexpr std::string_view name = "ChangeEvent";
  static constexpr auto fields =
      std::tuple{field("eventId", &T::event_id),
                 field("timestamp", &T::timestamp),
                 field("userId", &T::user_id),
                 field("deviceId", &T::device_id),
                 optional_field("actorDisplayName", &T::actor_display_name, Absent::omit),
                 field("imageId", &T::image_id),
                 optional_field("annotationId", &T::annotation_id, Absent::omit),
                 field("kind", &T::kind),
                 optional_field("before", &T::before, Absent::omit),
                 optional_field("after", &T::after, Absent::omit),
                 field("baseRevision", &T::base_revision),
                 field("resultRevision", &T::result_revision),
                 optional_field("systemInfo", &T::system_info, Absent::omit)};
};

}  // namespace kestrova::platform::json
