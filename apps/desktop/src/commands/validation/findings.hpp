#pragma once
// The findings of the last completed scan as stored in "reports/findings.json", and the images
// they name per rule. The reader never fails: a missing or unusable file is no findings.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/domain/ids.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/platform/time.hpp"
#include "kestrova/validator/finding.hpp"

namespace kestrova::desktop::commands::validation {

// The validator's own records; their JSON form is declared beside them.
using validator::Finding;
using validator::RegenerateBoxFromPolygon;
using validator::SafeFix;
using validator::Severity;

struct StoredFindings {
  std::vector<Finding> findings;
  platform::time::Timestamp ran_at;
};

inline constexpr std::string_view kLogTarget = "desktop::commands::validation";
inline constexpr std::string_view kUnreadableWarning = "stored validation findings are unreadable; ignoring them";

// root/.kestrova/reports/findings.json; touches nothing on disk.
std::filesystem::path findings_path(const std::filesystem::path& root);

// Read afresh on every call.
std::optional<StoredFindings> read_stored_findings(const std::filesystem::path& root);

using SharedImageIds = std::shared_ptr<const std::vector<domain::ImageId>>;

// The images that stored findings of `rule` name ("*": any rule), each once, in stored order.
// Indexes one findings file at a time in a process-wide cache, rebuilt when the file's path or
// modification time changes.
SharedImageIds images_with_finding(const std::filesystem::path& root, std::string_view rule);

}  // namespace kestrova::desktop::commands::validation
