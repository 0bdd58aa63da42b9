#pragma once
// The audit of changes: every accepted change to an annotation or to an image's review state
// becomes one line of this device's change log. Callers have let go of every lock; nothing is
// reported back: a failed append is one warning and the change stands.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/editing/undo_entry.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/identity.hpp"

namespace kestrova::editing::audit {

inline constexpr std::string_view kTarget = "desktop::audit";  // kept: log filters name it
inline constexpr std::string_view kRecordFailed = "failed to append audit event";
inline constexpr std::string_view kBatchFailed = "failed to append audit events";
inline constexpr std::string_view kImageChangeFailed = "failed to append image audit event";

// The annotation's whole JSON object with its keys sorted at every level; null when it cannot
// be converted. Mask pixels never appear, only the mask reference.
platform::json::Value to_json(const domain::Annotation& annotation);

// One annotation event for a history step; `undoing` records the step run backwards.
void record(const std::filesystem::path& root, const project_store::identity::UserIdentity& identity,
            const std::filesystem::path& app_data_dir, const editing::UndoEntry& step, bool undoing);

// One change of an image's review state.
struct ImageReviewChange {
  domain::ImageId image_id;
  std::string kind;
  platform::json::Value before;
  platform::json::Value after;
  std::uint64_t base_revision = 0;
  std::uint64_t result_revision = 0;
};

void record_image_change(const std::filesystem::path& root, const std::filesystem::path& app_data_dir,
                         const project_store::identity::UserIdentity& identity, std::string_view kind,
                         const domain::ImageId& image_id, platform::json::Value before, platform::json::Value after,
                         std::uint64_t base_revision, std::uint64_t result_revision);

// All the changes as consecutive lines of one write; an empty batch touches no file.
void record_image_changes(const std::filesystem::path& root, const std::filesystem::path& app_data_dir,
                          const project_store::identity::UserIdentity& identity,
                          std::vector<ImageReviewChange> changes);

}  // namespace kestrova::editing::audit
