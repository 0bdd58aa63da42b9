#pragma once
// The findings of the last completed scan as stored in "reports/findings.json", and the images
// they name per rule. The reader never fails: a missing or unusable file is no findings.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrova/domain/ids.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/platform/time.hpp"

namespace kestrova::desktop::commands::validation {

enum class Severity : std::uint8_t { Info, Warning, Error };

struct RegenerateBoxFromPolygon {
  domain::AnnotationId annotation_id;
};
using SafeFix = std::variant<RegenerateBoxFromPolygon>;

struct Finding {
  std::string rule_id;
  Severity severity = Severity::Info;
  std::optional<domain::ImageId> image_id;
  std::optional<domain::AnnotationId> annotation_id;
  std::vector<domain::AnnotationId> related_annotation_ids;
  std::string message;
  std::string recommendation;
  platform::json::Value evidence;
  std::optional<SafeFix> safe_fix;
};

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

namespace kestrova::platform::json {

template <>
struct Enum<desktop::commands::validation::Severity> {
  using S = desktop::commands::validation::Severity;
  static constexpr EnumText<S> values[] = {{S::Info, "info"}, {S::Warning, "warning"}, {S::Error, "error"}};
};

template <>
struct Record<desktop::commands::validation::RegenerateBoxFromPolygon> {
  using C = desktop::commands::validation::RegenerateBoxFromPolygon;
  static constexpr std::string_view name = "RegenerateBoxFromPolygon";
  static constexpr bool accept_array = false;
  static constexpr auto fields = std::tuple{field("annotationId", &C::annotation_id)};
};

template <>
struct Tagged<desktop::commands::validation::SafeFix> {
  static constexpr std::string_view name = "SafeFix";
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view tags[] = {"regenerateBoxFromPolygon"};
};

template <>
struct Record<desktop::commands::validation::Finding> {
  using C = desktop::commands::validation::Finding;
  static constexpr std::string_view name = "Finding";
  static constexpr bool accept_array = false;
  static constexpr auto fields =
      std::tuple{field("ruleId", &C::rule_id),
                 field("severity", &C::severity),
                 optional_field("imageId", &C::image_id, Absent::omit),
                 optional_field("annotationId", &C::annotation_id, Absent::omit),
                 field("relatedAnnotationIds", &C::related_annotation_ids).with_default(),
                 field("message", &C::message),
                 field("recommendation", &C::recommendation),
                 field("evidence", &C::evidence).with_default(),
                 optional_field("safeFix", &C::safe_fix, Absent::omit)};
};

}  // namespace kestrova::platform::json
