#pragma once
// The findings of the last completed scan as stored in "reports/findings.json", and the images
// they name per rule. The reader never fails: a missing or unusable file is no findings.

#include <expected>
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

namespace kestrova::validator::scan {

struct StoredFindings {
  std::vector<Finding> findings;
  platform::time::Timestamp ran_at;
};

inline constexpr std::string_view kLogTarget = "desktop::commands::validation";
inline constexpr std::string_view kUnreadableWarning = "stored validation findings are unreadable; ignoring them";
inline constexpr std::string_view kPersistFailedWarning =
    "failed to persist validation findings; results still returned to the caller";

// root/.kestrova/reports/findings.json; touches nothing on disk.
std::filesystem::path findings_path(const std::filesystem::path& root);

// The strict parse of the file's text: a bare array of findings, white space around it.
std::expected<std::vector<Finding>, platform::json::Error> parse_stored_findings(std::string_view text);

// Read afresh on every call.
std::optional<StoredFindings> read_stored_findings(const std::filesystem::path& root);

// The file's text: a pretty-printed bare array ("[]" for none), no line feed at the end.
std::string findings_file_text(const std::vector<Finding>& findings);
// The findings in their JSON form, as the scan's completed event carries them.
platform::json::Value findings_to_json(const std::vector<Finding>& findings);
// Replaces the file durably; a failure is only logged, and the previous file stays whole.
void persist_findings(const std::filesystem::path& root, const std::vector<Finding>& findings);

using SharedImageIds = std::shared_ptr<const std::vector<domain::ImageId>>;

// The images that stored findings of `rule` name ("*": any rule), each once, in stored order.
// Indexes one findings file at a time in a process-wide cache, rebuilt when the file's path or
// modification time changes.
SharedImageIds images_with_finding(const std::filesystem::path& root, std::string_view rule);

}  // namespace kestrova::validator::scan
