/*
 * Gives a sync's failures their codes and texts and builds the error value from the two. Code
 * elsewhere branches on the codes, as is_transient_failure does when it decides on another
 * attempt, so changing one can change behaviour as well as wording. Texts containing {} are
 * patterns to be formatted beforehand, because the helpers pass a message on exactly as they get
 * it.
 */
#pragma once
// The codes and messages a sync fails with.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "kestrova/domain/error.hpp"

namespace kestrova::sync {

// The shared folder.
inline constexpr std::string_view kUnreachableCode = "sync.unreachable";
// One of the two codes is_transient_failure accepts, beside kUnreachableCode: a failure carrying
// it makes with_operation_retry run the whole attempt again while attempts remain and nothing was
// written.
inline constexpr std::string_view kRemoteReadFailedCode = "sync.remote_read_failed";
inline constexpr std::string_view kRemoteWriteFailedCode = "sync.remote_write_failed";
// Not a transient code, so the retry hands it back at once instead of asking an empty mount point
// again.
inline constexpr std::string_view kRemoteMissingCode = "sync.remote_missing";
inline constexpr std::string_view kRemoteMissingMessage =
    "the shared folder no longer holds this project, so the local copy may be the only one left. Reconnect or "
    "restore the shared folder first.";
inline constexpr std::string_view kRemoteMismatchCode = "sync.remote_mismatch";
inline constexpr std::string_view kRemoteMismatchMessage =
    "the shared folder now holds a different project, so the local copy was kept";

// The local copy and its records.
inline constexpr std::string_view kNoMirrorCode = "sync.no_mirror";
inline constexpr std::string_view kNoMirrorMessage = "this machine has no record of a local copy for this project";
inline constexpr std::string_view kLocalReadFailedCode = "sync.local_read_failed";
inline constexpr std::string_view kLocalWriteFailedCode = "sync.local_write_failed";
// adopt_merge_locally returns this before it writes a generation, so the copy's corpus is still
// the old one.
inline constexpr std::string_view kConflictWriteFailedCode = "sync.conflict_write_failed";
inline constexpr std::string_view kBaselineWriteFailedCode = "sync.baseline_write_failed";
inline constexpr std::string_view kMirrorWriteFailedCode = "sync.mirror_write_failed";

// A send and a refresh.
inline constexpr std::string_view kPushUnreachableMessage =
    "could not reach the shared folder; your work is safe in the local copy and can be sent when the connection is "
    "back";
inline constexpr std::string_view kPushOutcomeUnknownMessage =
    "the shared folder stopped answering while this send was being published, so whether it went through is known "
    "only after the next refresh; your work is safe in the local copy";
inline constexpr std::string_view kRefreshUnreachableMessage =
    "could not reach the shared folder; the local copy is unchanged";
inline constexpr std::string_view kMaskCopyFailedCode = "sync.mask_copy_failed";
inline constexpr std::string_view kMaskCopyFailedMessage =
    "some masks could not be sent, so nothing was published; try again";
inline constexpr std::string_view kLostRaceMessage = "another device sent changes at the same time; send again";

// A download.
inline constexpr std::string_view kMirrorConflictCode = "sync.mirror_conflict";
inline constexpr std::string_view kRecordWriteFailedMessage = "could not write the local copy's record {}: {}";
inline constexpr std::string_view kPlanFailedCode = "sync.plan_failed";
inline constexpr std::string_view kCopyFailedCode = "sync.copy_failed";
inline constexpr std::string_view kCopyUnreadableCode = "sync.copy_unreadable";
inline constexpr std::string_view kCopyUnreadableMessage =
    "the local copy could not be opened after downloading ({}). Nothing was lost; try making the copy again.";
inline constexpr std::string_view kNoImageList = "the copy has no image list";
// The copy's count goes first and the shared folder's second: 118 and 120 read "the copy holds 118
// images but the shared folder lists 120".
inline constexpr std::string_view kImageCountDiffers = "the copy holds {} images but the shared folder lists {}";

inline domain::ErrorEnvelope sync_error(std::string_view code, std::string message) {
  return domain::ErrorEnvelope::make(std::string(code), std::move(message));
}

// Already wrapped as unexpected, so one return statement fits a function returning std::expected
// of whatever value type with this error.
inline std::unexpected<domain::ErrorEnvelope> sync_failure(std::string_view code, std::string message) {
  return std::unexpected(sync_error(code, std::move(message)));
}

}  // namespace kestrova::sync
