/*
 * Decides whether a repair would overwrite work, by walking the workspace folder until it meets a
 * file with content. The walk keeps its own stack of folders and stops at the first hit, so only
 * an empty result costs a full scan. A read error ends it with a failure, never with an answer of
 * empty.
 */
#include "commands/project/repair_workspace.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include "kestrova/platform/os_error.hpp"
#include "kestrova/project_store/workspace.hpp"

namespace kestrova::desktop::commands::project {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGenerationsFolder = "generations";
constexpr std::string_view kManifestFile = "manifest.json";

domain::ErrorEnvelope read_failed(const std::error_code& ec) {
  return domain::ErrorEnvelope::make(std::string(kWorkspaceReadFailed), platform::os_error_text(ec.value()));
}

}  // namespace

std::expected<bool, domain::ErrorEnvelope> repair_workspace_is_nonempty(const fs::path& dataset_root) {
  const fs::path workspace = project_store::workspace::workspace_folder(dataset_root);
  std::error_code ec;
  if (!fs::is_directory(workspace, ec)) return false;

  std::vector<fs::path> stack{workspace};
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(read_failed(ec));
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return std::unexpected(read_failed(ec));
      const fs::directory_entry& entry = *it;
      // Does not follow links, so a linked folder is skipped below and cannot lead the walk
      // outside the workspace or into a loop.
      const fs::file_status status = entry.symlink_status(ec);
      if (ec) return std::unexpected(read_failed(ec));
      const fs::path name = entry.path().filename();
      if (fs::is_symlink(status)) continue;
      if (fs::is_directory(status)) {
        if (name != kGenerationsFolder) stack.push_back(entry.path());
        continue;
      }
      if (!fs::is_regular_file(status)) continue;
      // Only the top-level manifest is exempt; a non-empty manifest.json in a subfolder counts as
      // content.
      if (folder == workspace && name == kManifestFile) continue;
      const auto size = entry.file_size(ec);
      if (ec) return std::unexpected(read_failed(ec));
      if (size > 0) return true;
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops and the error
    // is seen here.
    if (ec) return std::unexpected(read_failed(ec));
  }
  return false;
}

}  // namespace kestrova::desktop::commands::project
