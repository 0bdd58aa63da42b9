/*
 * Measures and removes planned entries, keeping removals inside the plan's roots. delete_plan goes
 * through the entries, claims the slots of their owners and passes the paths to remove_contained,
 * which resolves the parent and looks for a root that holds it. A failed entry is logged and
 * counted, and the work goes on with the next one.
 */
#include "commands/storage/removal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>

#include "commands/sync/mirrors.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/platform/os_error.hpp"
#include "kestrova/project_store/mirror.hpp"

namespace kestrova::desktop::commands::storage {
namespace fs = std::filesystem;

namespace {

// realpath(3), so that every link on the way is resolved; the errno on failure.
std::expected<fs::path, int> resolved(const fs::path& path) {
  // Given a null buffer, realpath allocates the result, which has to be freed here.
  char* out = ::realpath(path.c_str(), nullptr);
  if (out == nullptr) return std::unexpected(errno);
  fs::path result(out);
  std::free(out);
  return result;
}

// Compares whole components, not text: /a/b contains /a/b/c and itself, but not /a/bc. Both paths
// must already be resolved, or a link could hide where they lead.
bool contains(const fs::path& root, const fs::path& inner) {
  auto r = root.begin();
  auto i = inner.begin();
  for (; r != root.end(); ++r, ++i) {
    if (r->empty()) continue;  // a trailing separator
    if (i == inner.end() || *r != *i) return false;
  }
  return true;
}

}  // namespace

std::uint64_t measure_entry(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  if (S_ISDIR(st.st_mode)) return sync::directory_size(path);
  return 0;
}

std::expected<std::uint64_t, std::string> remove_contained(const fs::path& path, const std::vector<fs::path>& roots) {
  // The last component is joined to the resolved parent as it stands, so names that would mean the
  // parent itself or the folder above it are refused.
  const fs::path name = path.filename();
  if (!path.has_parent_path() || name.empty() || name == "." || name == "..")
    return std::unexpected(std::string(kOutsideStorage));
  // Only the parent is resolved; resolving the full path would turn an entry that is a link into
  // its target.
  auto parent = resolved(path.parent_path());
  if (!parent) {
    if (parent.error() == ENOENT) return 0;
    return std::unexpected(platform::os_error_text(parent.error()));
  }
  for (const fs::path& root : roots) {
    if (!usable_root(root)) continue;
    // usable_root also accepts an absent root. Resolving that one fails here, and the next root is
    // tried.
    auto canonical_root = resolved(root);
    if (!canonical_root || !contains(*canonical_root, *parent)) continue;
    const fs::path target = *parent / name;
    struct stat st{};
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno == ENOENT) return 0;
      return std::unexpected(platform::os_error_text(errno));
    }
    // Folders go through descriptors; a link or a file is removed by itself.
    auto removed = project_store::mirror::remove_tree_measured(target);
    if (!removed) return std::unexpected(removed.error().to_string());
    return S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : *removed;
  }
  return std::unexpected(std::string(kOutsideStorage));
}

DeleteOutcome delete_plan(const Plan& plan, state::SlotSet& slots, std::vector<SlotGuard>& claimed) {
  DeleteOutcome out;
  std::map<std::string, bool, std::less<>> busy;  // per copy key, once claimed or refused
  for (const PlanEntry& entry : plan.entries) {
    if (entry.owner) {
      auto known = busy.find(*entry.owner);
      // The outcome of the first claim is remembered for the copy's later entries. Claiming again
      // would find the slot held by this very call and wrongly pass them over.
      if (known == busy.end()) {
        auto guard = SlotGuard::claim(slots, *entry.owner);
        known = busy.emplace(*entry.owner, !guard.has_value()).first;
        if (guard) claimed.push_back(std::move(*guard));
      }
      if (known->second) {
        ++out.passed_over;
        continue;
      }
    }
    auto removed = remove_contained(entry.path, plan.roots);
    if (removed) {
      out.freed_bytes += *removed;
      ++out.removed;
      continue;
    }
    platform::log::warn(kTarget, kEntryFailedWarning, {{"error", removed.error()}});
    ++out.failures;
    // Only the first error is kept, and it is moved out after the log call above has read it.
    if (!out.first_failure) out.first_failure = std::move(removed.error());
  }
  return out;
}

}  // namespace kestrova::desktop::commands::storage
