/*
 * Stores a scan's findings as JSON under the project root, reads them back, and answers which
 * images have a finding of a given rule. That last lookup goes through a single process-wide slot,
 * rebuilt from the file when the path or modification time differs from what the slot holds.
 * Reading and writing failures do not reach the caller as errors: a failed read looks like no
 * stored findings, and a failed write is only logged.
 */
#include "kestrova/validator/scan/findings.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/lock.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/platform/share_watch.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/atomic.hpp"

namespace kestrova::validator::scan {
namespace {

using ModTime = std::optional<std::filesystem::file_time_type>;

ModTime modification_time(const std::filesystem::path& path) {
  std::error_code ec;
  auto time = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return time;
}

struct FindingImages {
  std::filesystem::path path;
  ModTime modified;
  std::map<std::string, SharedImageIds, std::less<>> by_rule;
};

platform::lock::PoisonMutex<std::optional<FindingImages>>& cache() {
  static platform::lock::PoisonMutex<std::optional<FindingImages>> slot;
  return slot;
}

// An image with several findings of one rule is listed once, at its first appearance. The key "*"
// gathers the images of all rules: findings (r1, A), (r2, A), (r2, B) give r1: A, r2: A, B and *:
// A, B.
FindingImages build(const std::filesystem::path& root, std::filesystem::path path, ModTime modified) {
  std::map<std::string, std::vector<domain::ImageId>, std::less<>> lists;
  std::map<std::string, std::unordered_set<domain::ImageId>, std::less<>> seen;
  auto add = [&](const std::string& rule, const domain::ImageId& id) {
    if (seen[rule].insert(id).second) lists[rule].push_back(id);
  };
  if (auto stored = read_stored_findings(root)) {
    for (const Finding& finding : stored->findings) {
      if (!finding.image_id) continue;
      add(finding.rule_id, *finding.image_id);
      add("*", *finding.image_id);
    }
  }
  FindingImages built{std::move(path), modified, {}};
  for (auto& [rule, ids] : lists)
    built.by_rule.emplace(rule, std::make_shared<const std::vector<domain::ImageId>>(std::move(ids)));
  return built;
}

}  // namespace

std::filesystem::path findings_path(const std::filesystem::path& root) {
  return root / ".kestrova" / "reports" / "findings.json";
}

std::expected<std::vector<Finding>, platform::json::Error> parse_stored_findings(std::string_view text) {
  return platform::json::from_text<std::vector<Finding>>(text);
}

std::optional<StoredFindings> read_stored_findings(const std::filesystem::path& root) {
  // Every call is a watched one, so a reader on a share that stops answering can give up on it.
  platform::fd_io::UniqueFd fd(platform::fd_io::open_retrying(findings_path(root).c_str(), O_RDONLY | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  {
    const platform::share_watch::Call call;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  }
  std::string text;
  for (;;) {
    // Grows the text by one block per read and trims it to what arrived. A short block marks the
    // end, so a file of exactly two blocks takes a third read that returns nothing.
    const std::size_t at = text.size();
    text.resize(at + platform::share_watch::kMaxCallBytes);
    auto got = platform::fd_io::read_full(fd.get(), std::as_writable_bytes(std::span(text).subspan(at)));
    if (!got) return std::nullopt;
    text.resize(at + *got);
    if (*got < platform::share_watch::kMaxCallBytes) break;
  }
  if (!platform::utf8::is_valid(text)) return std::nullopt;
  auto findings = parse_stored_findings(text);
  if (!findings) {
    platform::log::warn(kLogTarget, kUnreadableWarning, {{"error", findings.error().text()}});
    return std::nullopt;
  }
  // The file's modification time stands in for the time of the run, taken from the same descriptor
  // as the text.
  const platform::time::Timestamp ran_at{std::chrono::seconds(st.st_mtim.tv_sec) +
                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
  return StoredFindings{std::move(*findings), ran_at};
}

std::string findings_file_text(const std::vector<Finding>& findings) { return platform::json::to_pretty(findings); }

platform::json::Value findings_to_json(const std::vector<Finding>& findings) {
  return platform::json::to_value(findings);
}

void persist_findings(const std::filesystem::path& root, const std::vector<Finding>& findings) {
  auto written = project_store::atomic::write_replacing(findings_path(root), findings_file_text(findings),
                                                        project_store::atomic::Durability::durable);
  if (!written) platform::log::warn(kLogTarget, kPersistFailedWarning, {{"error", written.error().to_string()}});
}

SharedImageIds images_with_finding(const std::filesystem::path& root, std::string_view rule) {
  auto path = findings_path(root);
  // Read before the contents: if the file is replaced in between, the slot keeps the older time
  // and the next call rebuilds. A missing file has no time, and that compares equal too, so its
  // empty result is also cached.
  const ModTime modified = modification_time(path);
  // Held through the rebuild, so callers arriving together wait for one build instead of each
  // parsing the file. The returned list is shared and stays valid after the slot is replaced.
  auto slot = cache().lock_recover();
  if (!*slot || (*slot)->path != path || (*slot)->modified != modified) *slot = build(root, std::move(path), modified);
  const auto found = (*slot)->by_rule.find(rule);
  if (found == (*slot)->by_rule.end()) return std::make_shared<const std::vector<domain::ImageId>>();
  return found->second;
}

}  // namespace kestrova::validator::scan
