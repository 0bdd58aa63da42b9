/*
 * Carries review sets, export history and change logs from one project root to another. Review
 * sets and export history are replaced whole when the source has the higher revision, and their
 * failures are logged rather than returned. Change logs are split by device: replicate_audit
 * handles this device's own events, while bring_in_other_audits copies the logs of the others, and
 * both return their errors to the caller.
 */
#include "kestrova/sync/side_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/project_store/atomic.hpp"
#include "kestrova/project_store/events.hpp"
#include "kestrova/project_store/exports.hpp"
#include "kestrova/project_store/identity.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/review_sets.hpp"
#include "kestrova/sync/progress.hpp"
#include "kestrova/sync/share_files.hpp"

namespace kestrova::sync {
namespace fs = std::filesystem;
namespace log = platform::log;
namespace review_sets = project_store::review_sets;
namespace exports = project_store::exports;

namespace {

void warn(std::string_view message, std::string error) { log::warn(kLogTarget, message, {{"error", std::move(error)}}); }

constexpr std::string_view kLogShortened = "the file got shorter while it was read";
constexpr std::uint64_t kCopyChunkBytes = std::uint64_t{1} << 20;

fs::path changes_folder(const fs::path& root) {
  return root / project_store::project::kProjectFolderName / project_store::events::kChangesFolder;
}

// "events.jsonl", or "events-" and more, ending in ".jsonl": the names change logs are kept under.
bool is_log_name(std::string_view name) {
  namespace events = project_store::events;
  if (!name.starts_with(events::kLogPrefix) || !name.ends_with(events::kLogExtension)) return false;
  const std::string_view middle =
      name.substr(events::kLogPrefix.size(), name.size() - events::kLogPrefix.size() - events::kLogExtension.size());
  // "events-a.jsonl" leaves "-a" and passes; "events-.jsonl" leaves a lone "-" and "eventsx.jsonl"
  // leaves "x", so both are refused.
  return middle.empty() || (middle.size() > 1 && middle.front() == '-');
}

}  // namespace

// Returns true just when the target was written; a target that is already new enough and a failure
// both give false.
bool replicate_review_sets(const fs::path& source_root, const fs::path& target_root) {
  // A file that exists but cannot be read is never taken for revision 0.
  auto source = review_sets::read_review_sets(source_root);
  if (!source) {
    warn(kReviewSetsCarryWarning, source.error().to_string());
    return false;
  }
  auto target = review_sets::read_review_sets(target_root);
  if (!target) {
    warn(kReviewSetsCarryWarning, target.error().to_string());
    return false;
  }
  // With the source at 5, a target at 5 or 6 stays as it is and one at 4 is replaced.
  if (target->revision >= source->revision) return false;
  // Checked before the write, so sets that fail validation don't spread to the target.
  if (auto valid = review_sets::validate(source->sets); !valid) {
    warn(kReviewSetsCarryWarning, valid.error().to_string());
    return false;
  }
  if (auto written = review_sets::write_file(target_root, *source); !written) {
    warn(kReviewSetsCarryWarning, written.error().to_string());
    return false;
  }
  return true;
}

// Follows the same revision rule as replicate_review_sets, but without validation and without
// telling the caller whether anything was written.
void replicate_export_history(const fs::path& source_root, const fs::path& target_root) {
  auto source = exports::read_export_history(source_root);
  if (!source) return warn(kExportHistoryCarryWarning, source.error().to_string());
  auto target = exports::read_export_history(target_root);
  if (!target) return warn(kExportHistoryCarryWarning, target.error().to_string());
  if (target->revision >= source->revision) return;
  if (auto written = exports::write(target_root, *source); !written)
    warn(kExportHistoryCarryWarning, written.error().to_string());
}

std::expected<std::size_t, project_store::ProjectStoreError> bring_in_other_audits(const fs::path& app_data_dir,
                                                                                   const fs::path& source_root,
                                                                                   const fs::path& target_root) {
  using project_store::ProjectStoreError;
  auto identity = project_store::identity::ensure_user_identity(app_data_dir);
  if (!identity) return std::unexpected(std::move(identity.error()));
  // Used as a name prefix below, so this device's logs are skipped even when their names go on
  // after the device id.
  const std::string own = fmt::format("{}-{}", project_store::events::kLogPrefix, identity->device_id.to_string());
  const fs::path from = changes_folder(source_root);
  const fs::path to = changes_folder(target_root);
  auto listed = list_folder(from);
  if (!listed) return std::unexpected(ProjectStoreError::Read{from, std::move(listed.error())});
  std::size_t copied = 0;
  // A missing changes folder is treated as an empty list and gives 0.
  for (const FolderEntry& entry : listed->value_or(std::vector<FolderEntry>{})) {
    if (entry.kind != EntryKind::File || !is_log_name(entry.name) || entry.name.starts_with(own)) continue;
    const fs::path source = from / entry.name;
    const fs::path target = to / entry.name;
    auto file = open_regular_file(source);
    if (!file) continue;  // gone, or swapped for something else, since the listing
    // A regular file of the same size counts as already copied, without comparing bytes; this
    // rests on logs growing by appends.
    if (auto here = examine(target); here && *here && S_ISREG((*here)->st_mode) && (*here)->st_size == file->meta.st_size)
      continue;
    const auto size = static_cast<std::uint64_t>(file->meta.st_size);
    // Only a device's own appends write these files, and they rotate them: one this large was
    // planted, and is neither read nor copied.
    if (size > project_store::events::kLargestLogFileBytes) {
      log::warn(kLogTarget, project_store::events::kOutsizedLogWarning,
                {{"path", project_store::error::display_path(source)}, {"size", size}});
      continue;
    }
    // Made just when a log is about to be copied, so a run with nothing to bring in creates no
    // folder.
    if (auto made = project_store::atomic::create_dir_all(to); !made)
      return std::unexpected(ProjectStoreError::CreateDir{to, std::move(made.error())});
    // Keeps the reader's error apart, so a failure in next is reported as a Read of the source,
    // not as the writer's error.
    std::optional<project_store::IoError> read_failed;
    std::string chunk;
    std::uint64_t done = 0;
    const auto next = [&]() -> std::expected<std::string_view, project_store::IoError> {
      // An empty view ends the stream. A log of 2.5 MiB comes in pieces of 1 MiB, 1 MiB and 0.5
      // MiB; bytes appended after the open lie beyond size and aren't copied.
      if (done == size) return std::string_view();
      chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size - done, kCopyChunkBytes)));
      const auto got = platform::fd_io::pread_full(file->fd.get(), done, std::as_writable_bytes(std::span(chunk)));
      if (!got || *got < chunk.size()) {
        read_failed = got ? project_store::IoError::custom(std::string(kLogShortened))
                          : project_store::IoError::from_errno(got.error());
        return std::unexpected(*read_failed);
      }
      done += *got;
      // The view points into chunk, so its bytes hold just until the next call refills it.
      return std::string_view(chunk);
    };
    auto written = project_store::atomic::write_replacing_from(target, next, project_store::atomic::Durability::durable);
    // Tested before written, so the cause is named rather than its effect. Either error ends the
    // run; logs copied earlier stay in place.
    if (read_failed) return std::unexpected(ProjectStoreError::Read{source, std::move(*read_failed)});
    if (!written) return std::unexpected(ProjectStoreError(std::move(written.error())));
    ++copied;
  }
  return copied;
}

// Passes on just this device's id; the logs of other devices are the business of
// bring_in_other_audits.
std::expected<std::size_t, project_store::ProjectStoreError> replicate_audit(const fs::path& app_data_dir,
                                                                             const fs::path& source_root,
                                                                             const fs::path& target_root) {
  auto identity = project_store::identity::ensure_user_identity(app_data_dir);
  if (!identity) return std::unexpected(std::move(identity.error()));
  return project_store::events::replicate_device_events(source_root, target_root, identity->device_id);
}

}  // namespace kestrova::sync
