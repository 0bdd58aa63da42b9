/*
 * Confirms that the project on the share is the expected one, with separate error codes for a
 * failed read, a project that isn't there and one with another id.
 */
#include "kestrova/sync/remote_checks.hpp"

#include "kestrova/project_store/project.hpp"

namespace kestrova::sync {

std::expected<void, domain::ErrorEnvelope> same_project_on_share(const std::filesystem::path& remote_root,
                                                               const domain::ProjectId& project) {
  auto file = project_store::project::open_project(remote_root);
  if (!file) return std::unexpected(sync_error(kRemoteReadFailedCode, file.error().to_string()));
  // Must come before the id check, which dereferences the inner optional.
  if (!*file) return std::unexpected(sync_error(kRemoteMissingCode, std::string(kRemoteMissingMessage)));
  if ((*file)->project_id != project)
    return std::unexpected(sync_error(kRemoteMismatchCode, std::string(kRemoteMismatchMessage)));
  return {};
}

}  // namespace kestrova::sync
