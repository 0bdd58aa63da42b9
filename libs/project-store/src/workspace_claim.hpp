#pragma once
// Internal: the claims that keep two writers from replacing the manifest from the same base.
//
// Reading the manifest just before renaming over it leaves a gap another device's rename can
// fall into, and locks do not hold on every share. So each generation gets at most one
// successor: a writer first creates, exclusively, a claim file named after the generation it is
// based on, and replaces the manifest only when that create succeeded and the manifest still
// names its base. A claim left by a writer that stopped before its rename is passed over: at
// once when the claim proves that its writer is gone (a process of this machine, in this PID
// namespace, that the kernel says no longer runs), else once the claim is older than
// kStaleClaimAge by the share's own clock (kEmptyClaimAge for one still empty). The next writer
// takes the slot after the last one taken, while a writer at work in any slot holds it back,
// and a writer checks that no later slot was taken just before it renames. Slots are not bounded, so claims
// left behind never lock a share.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/project_store/error.hpp"

namespace kestrova::project_store::workspace::claim {

inline constexpr std::string_view kClaimsFolderName = "claims";
// A rename follows its claim within a few file calls; a claim this old was left by a writer that stopped.
inline constexpr std::chrono::seconds kStaleClaimAge{120};
// How far ahead of the share's clock a claim may be dated and still be fresh: the share's writes
// stamp both, so more than this is a planted or mis-stamped claim, never a writer at work.
inline constexpr std::chrono::seconds kFutureClaimMargin{10};
// A claim is written right after its exclusive create (on a share without hard links the two
// are separate steps): one still empty this long after was left by a writer that stopped between.
inline constexpr std::chrono::seconds kEmptyClaimAge{10};

struct SuccessorClaim {
  std::filesystem::path path;       // the slot this writer created
  std::filesystem::path next_slot;  // taken only by a writer that found this one stale
};

// The claim on `based_on` (none: the first generation) for `successor`, or none when a live
// writer holds it. `share_now` is a file this writer has written in the same folder tree: its
// modification time is the share's "now" where no file can be written beside the claims.
std::expected<std::optional<SuccessorClaim>, ProjectStoreError> claim_successor(
    const std::filesystem::path& workspace_dir, const std::optional<std::string>& based_on,
    std::string_view successor, const std::filesystem::path& share_now);

// False when a later writer took the next slot, taking this claim for one left behind.
bool still_held(const SuccessorClaim& claim);

// Gives up a claim whose write did not replace the manifest.
void release(const SuccessorClaim& claim);

// Removes every claim but those on `current`: no writer can build on another generation, as it
// reads the manifest again after its claim.
void prune_claims(const std::filesystem::path& workspace_dir, const std::string& current);

// Who a claim names as its writer: the machine's boot, the PID namespace (the inode of
// /proc/self/ns/pid), and the process id and start time in it. Empty texts when unknown.
struct WriterIdentity {
  std::string boot;
  std::string pid_namespace;
  std::string pid;
  std::string start;
  friend bool operator==(const WriterIdentity&, const WriterIdentity&) = default;
};

// This process as its claims name it, and as it judges others' claims.
WriterIdentity own_identity();

namespace testing {
// Until reset (none), the claims made on the calling thread name `identity` as their writer, and
// that thread judges other claims as that writer would: a copy of the application in another
// PID namespace, say.
void use_identity_on_this_thread(std::optional<WriterIdentity> identity);
// Until reset (none), the calling thread reads other processes' entries from `proc` in place of
// /proc: one whose entries cannot be read, say.
void use_proc_on_this_thread(std::optional<std::filesystem::path> proc);
}  // namespace testing

}  // namespace kestrova::project_store::workspace::claim
