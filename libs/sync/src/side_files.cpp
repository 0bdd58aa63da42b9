#include "kestrova/sync/side_files.hpp"

#include "kestrova/platform/log.hpp"
#include "kestrova/project_store/atomic.hpp"
#include "kestrova/project_store/events.hpp"
#include "kestrova/project_store/exports.hpp"
#include "kestrova/project_store/identity.hpp"
#include "kestrova/project_store/review_sets.hpp"
#include "kestrova/sync/progress.hpp"

namespace kestrova::sync {
namespace fs = std::filesystem;
namespace log = platform::log;
namespace review_sets = project_store::review_sets;
namespace exports = project_store::exports;

namespace {

void warn(std::string_view message, std::string error) { log::warn(kLogTarget, message, {{"error", std::move(error)}}); }

}  // namespace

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
  if (target->revision >= source->revision) return false;
  if (auto valid = review_sets::validate(source->sets); !valid) {
    warn(kReviewSetsCarryWarning, valid.error().to_string());
    return false;
  }
  if (auto written = project_store::atomic::write_atomic_json(review_sets::review_sets_path(target_root), *source);
      !written) {
    warn(kReviewSetsCarryWarning, written.error().to_string());
    return false;
  }
  return true;
}

void replicate_export_history(const fs::path& source_root, const fs::path& target_root) {
  auto source = exports::read_export_history(source_root);
  if (!source) return warn(kExportHistoryCarryWarning, source.error().to_string());
  auto target = exports::read_export_history(target_root);
  if (!target) return warn(kExportHistoryCarryWarning, target.error().to_string());
  if (target->revision >= source->revision) return;
  if (auto written = exports::write(target_root, *source); !written)
    warn(kExportHistoryCarryWarning, written.error().to_string());
}

std::expected<std::size_t, project_store::ProjectStoreError> replicate_audit(const fs::path& app_data_dir,
                                                                             const fs::path& source_root,
                                                                             const fs::path& target_root) {
  auto identity = project_store::identity::ensure_user_identity(app_data_dir);
  if (!identity) return std::unexpected(std::move(identity.error()));
  return project_store::events::replicate_device_events(source_root, target_root, identity->device_id);
}

}  // namespace kestrova::sync
