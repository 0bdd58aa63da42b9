// Device log files: names, append with rotation and retention, and the listing readers use.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "kestrova/platform/log.hpp"
#include "kestrova/platform/share_watch.hpp"
#include "kestrova/project_store/atomic.hpp"
#include "kestrova/project_store/events.hpp"

namespace kestrova::project_store::events {

namespace fs = std::filesystem;
namespace log = platform::log;

namespace {

// The writer's path and the readers' listing both start from this folder, so they must keep using
// the same one.
constexpr std::string_view kProjectFolder = ".kestrova";

struct Dated {
  fs::path path;
  fs::file_time_type modified;
};

// Regular files of `folder` (links neither followed nor kept) with the log extension that
// `wanted` accepts by stem, newest first; equal times keep the listing order.
template <class Wanted>
std::vector<Dated> list_logs(const fs::path& folder, Wanted&& wanted) {
  using ShareCall = platform::share_watch::Call;  // the folder may be on a share
  std::vector<Dated> found;
  std::error_code ec;
  std::optional<fs::directory_iterator> listing;
  {
    // A ShareCall lives just around file system work, here and in the loop, and ends before the
    // next one begins.
    const ShareCall call;
    listing.emplace(folder, ec);
  }
  // A folder that is missing or cannot be opened counts as having no logs.
  if (ec) return found;
  for (fs::directory_iterator& it = *listing; it != fs::directory_iterator();) {
    {
      std::error_code entry_ec;
      const fs::path& p = it->path();
      const ShareCall call;
      const auto status = it->symlink_status(entry_ec);
      if (!entry_ec && status.type() == fs::file_type::regular && p.extension() == kLogExtension &&
          wanted(p.stem().native())) {
        std::error_code time_ec;
        auto modified = fs::last_write_time(p, time_ec);
        // A file whose time cannot be read is dated 1970, so it sorts behind recent logs and is
        // among the first to be pruned.
        if (time_ec) modified = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
        found.push_back({p, modified});
      }
    }
    const ShareCall call;
    // The error-code form replaces the throwing ++. If it fails, the files found so far are still
    // returned.
    if (it.increment(ec); ec) break;
  }
  std::stable_sort(found.begin(), found.end(), [](const Dated& a, const Dated& b) { return a.modified > b.modified; });
  return found;
}

// lstat makes a dangling link count as a taken name.
bool exists_unfollowed(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

fs::path device_events_path(const fs::path& root, const domain::DeviceId& device) {
  return root / kProjectFolder / kChangesFolder / fmt::format("{}-{}{}", kLogPrefix, device.to_string(), kLogExtension);
}

// Gives nothing when the log is missing or below the threshold, the segment's path when it was
// moved, and an error otherwise. A size equal to the threshold rotates.
std::expected<std::optional<fs::path>, atomic::AtomicWriteError> rotate_full_log(const fs::path& active_log) {
  struct stat st {};
  if (::stat(active_log.c_str(), &st) != 0) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) < kRotationThresholdBytes) return std::nullopt;
  const std::string stem = active_log.stem().native();
  const fs::path folder = active_log.parent_path();
  // Takes the lowest free number, so a number says nothing about age: with 1 pruned and 2 and 3
  // present, the next segment is 1. Listings therefore sort by time.
  for (std::uint64_t n = 1; n <= kMaxSegmentNumber; ++n) {
    const fs::path segment = folder / fmt::format("{}-{}{}", stem, n, kLogExtension);
    if (exists_unfollowed(segment)) continue;
    if (auto moved = atomic::rename_in_folder(active_log, segment); !moved)
      return std::unexpected(atomic::AtomicWriteError::Rename{active_log, segment, std::move(moved.error())});
    return segment;
  }
  // Every number is taken. EEXIST tells rotate_if_needed about this case.
  return std::unexpected(atomic::AtomicWriteError::Rename{active_log, folder, IoError::from_errno(EEXIST)});
}

void rotate_if_needed(const fs::path& active_log) {
  // A failed rotation does not stop the append. EEXIST is not even logged, as it would repeat on
  // each later append.
  if (auto rotated = rotate_full_log(active_log); !rotated && rotated.error().source().code() != EEXIST)
    log::warn(kLogTarget, kRotateFailedWarning, {{"error", rotated.error().source().text()}});
}

void prune_device_segments(const fs::path& active_log, std::uint32_t keep) {
  // Zero turns pruning off; it does not mean keep none.
  if (keep == 0) return;
  const std::string stem = active_log.stem().native();
  // The dash stops the prefix from matching a longer stem that merely begins with the same text.
  const std::string segment_prefix = stem + "-";
  const auto files = list_logs(active_log.parent_path(), [&](const std::string& s) {
    return s == stem || s.starts_with(segment_prefix);
  });
  // The active log counts towards `keep`: with keep 3, an active log and four segments, the two
  // oldest files go. A failed removal is logged and the rest are still tried.
  for (std::size_t i = keep; i < files.size(); ++i) {
    if (auto removed = atomic::remove_file(files[i].path); !removed)
      log::warn(kLogTarget, kPruneFailedWarning,
                {{"error", removed.error().text()}, {"path", error::display_path(files[i].path)}});
  }
}

// Covers the logs of all devices, active ones and segments alike, newest first.
std::vector<fs::path> segment_paths(const fs::path& root) {
  const auto files =
      list_logs(root / kProjectFolder / kChangesFolder, [](const std::string& s) { return s.starts_with(kLogPrefix); });
  std::vector<fs::path> out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

// Rotation comes before the append, so the new line is not added to a log that was just moved
// away. Pruning comes after it, when the active log has normally the newest time and so stays
// within `keep`. Only a failed append is returned; rotation and pruning failures do not reach the
// caller.
std::expected<void, ProjectStoreError> append_change_event_with_retention(const fs::path& root,
                                                                          const ChangeEvent& event,
                                                                          std::uint32_t keep) {
  const std::string line = event_line(event);
  const fs::path path = device_events_path(root, event.device_id);
  rotate_if_needed(path);
  if (auto r = atomic::append_jsonl_line(path, line); !r) return std::unexpected(ProjectStoreError(std::move(r.error())));
  prune_device_segments(path, keep);
  return {};
}

}  // namespace kestrova::project_store::events
