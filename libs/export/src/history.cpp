/*
 * Keeps the list of past exports of a dataset: builds a record from a finished manifest and puts
 * it at the front of the stored history. Changes go through change_history, which reads, lets a
 * callback edit and writes back under one process-wide lock. A history that cannot be read or
 * understood is reported as unusable and left untouched on disk, so a failed read never leads to
 * older entries being replaced.
 */
#include "kestrova/export/history.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "kestrova/export/destination.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/platform/os_error.hpp"
#include "kestrova/platform/ulid.hpp"

namespace kestrova::export_ {
namespace {

namespace fs = std::filesystem;
namespace exports = project_store::exports;

std::mutex& history_lock() {
  // Allocated once and never freed, so the mutex still exists if an export thread ends while
  // static objects are being destroyed.
  static auto* const lock = new std::mutex();
  return *lock;
}

// The store reads an unparsable file and one of a newer version as the empty history. Such a
// file is not ours to write over: the reason, or none when the empty answer is the file's own.
std::optional<std::string> unusable_reason(const fs::path& root) {
  const fs::path path = exports::export_history_path(root);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file is the normal state before the first export and gives no reason; another open
  // failure means there may be entries that cannot be seen.
  if (fd < 0) return errno == ENOENT ? std::nullopt : std::optional<std::string>(platform::os_error_text(errno));
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto parsed = platform::json::from_text<ExportHistory>(text);
  if (!parsed) return std::string(exports::kParseWarning);
  if (parsed->schema_version > exports::kSchemaVersion) return std::string(exports::kNewerVersionWarning);
  return std::nullopt;
}

}  // namespace

// Stays at the maximum instead of wrapping to 0, so a revision never goes backwards.
std::uint64_t next_revision(std::uint64_t revision) { return revision == UINT64_MAX ? revision : revision + 1; }

// The lock is held from the read until after the write, so two exports in this process cannot each
// start from the same list and lose one entry. The callback runs under it and must not call
// change_history again, as the mutex is not recursive.
HistoryOutcome change_history(const fs::path& dataset_root, const HistoryChange& change) {
  std::lock_guard lock(history_lock());
  HistoryOutcome out;
  auto read = exports::read_export_history(dataset_root);
  if (!read) {
    out.history = ExportHistory::empty();
    out.usable = false;
    out.read_problem = read.error().to_string();
    return out;
  }
  // Only an empty answer is ambiguous, so the file is opened a second time in that case alone.
  if (*read == ExportHistory::empty())
    if (auto reason = unusable_reason(dataset_root)) {
      out.history = ExportHistory::empty();
      out.usable = false;
      out.read_problem = std::move(reason);
      return out;
    }
  // This copy is what the caller sees when the callback declines by returning none or when the
  // write fails; the edited history replaces it only after a successful write.
  out.history = *read;
  std::optional<ExportHistory> changed = change(std::move(*read));
  if (!changed) return out;
  if (auto written = exports::write(dataset_root, *changed); !written) {
    out.write_error = std::move(written.error());
    return out;
  }
  out.history = std::move(*changed);
  return out;
}

ExportRecord history_record(const ExportManifest& manifest, const fs::path& output,
                            const project_store::identity::UserIdentity& identity) {
  ExportRecord r;
  r.id = platform::Ulid::generate().to_string();
  r.config_fingerprint = manifest.config_fingerprint;
  r.name = file_stem_text(output);
  // An output without a usable stem, such as "..", is listed under its configuration fingerprint
  // so that the entry still has a name.
  if (r.name.empty()) r.name = manifest.config_fingerprint;
  r.destination = path_text(output);
  r.exported_at = manifest.exported_at;
  r.exported_by = identity.user_id;
  r.exported_by_name = identity.display_name;
  r.app_version = manifest.app_version;
  r.format = manifest.format;
  r.workspace_revision = manifest.workspace_revision;
  r.source_image_count = manifest.source_image_count;
  r.image_count = manifest.image_count;
  r.annotation_count = manifest.annotation_count;
  r.counts_by_class = manifest.counts_by_class;
  if (manifest.split_plan) {
    const auto& q = manifest.split_plan->request;
    r.seed = q.seed;
    // The values are matched by position, so their order must follow the fields of
    // ExportSplitSummary: the requested shares come first and the resulting image counts last.
    r.split_plan = exports::ExportSplitSummary{
        q.train, q.validation, q.test, q.seed, q.group_by_source_folder, q.duplicate_safe, q.group_pattern,
        manifest.split_plan->counts.train, manifest.split_plan->counts.validation, manifest.split_plan->counts.test};
  }
  r.pose_box = manifest.pose_box;
  r.label_content_sha256 = manifest.label_content_sha256;
  return r;
}

// Returns none on success and otherwise the text of the read or write problem. The record is moved
// into the callback, which works because change_history calls it at most once.
std::optional<std::string> append_export_record(const fs::path& dataset_root, ExportRecord record) {
  HistoryOutcome outcome = change_history(dataset_root, [&](ExportHistory history) -> std::optional<ExportHistory> {
    // Newest first: with the list already at kMaxEntries the insert makes one too many, and the
    // resize drops the oldest from the end.
    history.entries.insert(history.entries.begin(), std::move(record));
    if (history.entries.size() > exports::kMaxEntries) history.entries.resize(exports::kMaxEntries);
    history.schema_version = exports::kSchemaVersion;
    history.revision = next_revision(history.revision);
    return history;
  });
  if (!outcome.usable) return outcome.read_problem;
  if (outcome.write_error) return outcome.write_error->to_string();
  return std::nullopt;
}

}  // namespace kestrova::export_
