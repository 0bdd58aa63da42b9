#include "kestrova/project_store/conflict_records.hpp"

#include <unistd.h>

#include <cerrno>

#include "kestrova/platform/log.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/conflicts.hpp"
#include "kestrova/project_store/error.hpp"

namespace kestrova::project_store::conflicts {

void remove_conflict(const std::filesystem::path& app_data_dir, const domain::ProjectId& project,
                     const domain::ImageId& image) {
  const std::filesystem::path path = conflicts_dir(app_data_dir, project) / (image.to_string() + ".json");
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  platform::log::warn(kLogTarget, kRemoveFailedWarning,
                      {{"error", IoError::last().text()}, {"path", platform::utf8::lossy(path.native())}});
}

}  // namespace kestrova::project_store::conflicts
