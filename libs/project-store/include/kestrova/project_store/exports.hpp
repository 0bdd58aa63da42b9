#pragma once
// The export history `.kestrova/exports.json`: one record per successful export, newest first.
// This module only reads and writes the file; its callers add, remove and count records.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/pose_export.hpp"
#include "kestrova/domain/timestamp_json.hpp"
#include "kestrova/platform/json_record.hpp"
#include "kestrova/platform/time.hpp"
#include "kestrova/project_store/error.hpp"

namespace kestrova::project_store::exports {

inline constexpr std::string_view kFileName = "exports.json";
// The file is refused above this size before it is read: its hundred entries take a few hundred
// KiB at most, and a share's file can be of any size.
inline constexpr std::size_t kMaxFileBytes = std::size_t{16} << 20;
inline constexpr std::string_view kLogTarget = "kestrova_project_store::exports";
inline constexpr std::string_view kParseWarning = "exports.json could not be parsed; ignoring it";
inline constexpr std::string_view kNewerVersionWarning = "exports.json was written by a newer Kestrova; ignoring it";
inline constexpr std::uint32_t kSchemaVersion = 1;
// The export job keeps at most this many records.
inline constexpr std::size_t kMaxEntries = 100;

struct ExportClassCount {
  domain::ClassId class_id = 0;
  std::string name;
  std::uint64_t annotation_count = 0;
  friend bool operator==(const ExportClassCount&, const ExportClassCount&) = default;
};

struct ExportSplitSummary {
  std::uint32_t train = 0;
  std::uint32_t validation = 0;
  std::uint32_t test = 0;
  std::uint64_t seed = 0;
  bool group_by_source_folder = false;
  bool duplicate_safe = false;
  std::optional<std::string> group_pattern;
  std::uint64_t train_count = 0;
  std::uint64_t validation_count = 0;
  std::uint64_t test_count = 0;
  friend bool operator==(const ExportSplitSummary&, const ExportSplitSummary&) = default;
};

// The minimum object-box size of pose export, in pixels.
using domain::pose_export::PoseBoxSettings;

struct ExportRecord {
  std::string id;  // a ULID text without prefix
  std::string config_fingerprint;
  std::string name;
  std::string destination;
  platform::time::Timestamp exported_at{};
  std::optional<domain::UserId> exported_by;
  std::optional<std::string> exported_by_name;
  std::string app_version;
  std::string format;
  std::uint64_t workspace_revision = 0;
  std::uint64_t source_image_count = 0;
  std::uint64_t image_count = 0;
  std::uint64_t annotation_count = 0;
  std::vector<ExportClassCount> counts_by_class;
  std::optional<std::uint64_t> seed;
  std::optional<ExportSplitSummary> split_plan;
  std::optional<PoseBoxSettings> pose_box;
  std::string label_content_sha256;
  friend bool operator==(const ExportRecord&, const ExportRecord&) = default;
};

struct ExportHistory {
  std::uint32_t schema_version = kSchemaVersion;
  std::uint64_t revision = 0;
  std::vector<ExportRecord> entries;

  // The value of a project without a usable file: version 1, revision 0, no entries.
  static ExportHistory empty() { return ExportHistory{}; }
  friend bool operator==(const ExportHistory&, const ExportHistory&) = default;
};

// `<root>/.kestrova/exports.json`.
std::filesystem::path export_history_path(const std::filesystem::path& root);

// The history. A missing file, an unparsable one and one of a newer version read as the empty
// value (the last two with a warning); a file that exists but cannot be read is an error, so
// that no caller writes an empty history over records it could not see.
std::expected<ExportHistory, ProjectStoreError> read_export_history(const std::filesystem::path& root);

// Replaces the whole file with the history as it is, durably.
std::expected<void, ProjectStoreError> write(const std::filesystem::path& root, const ExportHistory& history);

}  // namespace kestrova::project_store::exports

namespace kestrova::platform::json {

template <>
struct Record<project_store::exports::ExportClassCount> {
  using T = project_store::exports::ExportClassCount;
  static constexpr std::string_view name = "ExportClassCount";
  static constexpr bool accept_array = true;
  static constexpr auto fields = std::tuple{field("classId", &T::class_id), field("name", &T::name),
                                            field("annotationCount", &T::annotation_count)};
};

template <>
struct Record<project_store::exports::ExportSplitSummary> {
  using T = project_store::exports::ExportSplitSummary;
  static constexpr std::string_view name = "ExportSplitSummary";
  static constexpr bool accept_array = true;
  static constexpr auto fields =
      std::tuple{field("train", &T::train),
                 field("validation", &T::validation),
                 field("test", &T::test),
                 field("seed", &T::seed),
                 field("groupBySourceFolder", &T::group_by_source_folder).with_default(),
                 field("duplicateSafe", &T::duplicate_safe).with_default(),
                 optional_field("groupPattern", &T::group_pattern, Absent::omit),
                 field("trainCount", &T::train_count),
                 field("validationCount", &T::validation_count),
                 field("testCount", &T::test_count)};
};

template <>
struct Record<project_store::exports::ExportRecord> {
  using T = project_store::exports::ExportRecord;
  static constexpr std::string_view name = "ExportRecord";
  static constexpr bool accept_array = true;
  static constexpr auto fields =
      std::tuple{field("id", &T::id),
                 field("configFingerprint", &T::config_fingerprint),
                 field("name", &T::name),
                 field("destination", &T::destination),
                 field("exportedAt", &T::exported_at),
                 optional_field("exportedBy", &T::exported_by, Absent::omit),
                 optional_field("exportedByName", &T::exported_by_name, Absent::omit),
                 field("appVersion", &T::app_version),
                 field("format", &T::format),
                 field("workspaceRevision", &T::workspace_revision),
                 field("sourceImageCount", &T::source_image_count),
                 field("imageCount", &T::image_count),
                 field("annotationCount", &T::annotation_count),
                 field("countsByClass", &T::counts_by_class).with_default(),
                 optional_field("seed", &T::seed, Absent::omit),
                 optional_field("splitPlan", &T::split_plan, Absent::omit),
                 optional_field("poseBox", &T::pose_box, Absent::omit),
                 field("labelContentSha256", &T::label_content_sha256)};
};

template <>
struct Record<project_store::exports::ExportHistory> {
  using T = project_store::exports::ExportHistory;
  static constexpr std::string_view name = "ExportHistory";
  static constexpr bool accept_array = true;
  static constexpr auto fields = std::tuple{field("schemaVersion", &T::schema_version),
                                            field("revision", &T::revision), field("entries", &T::entries)};
};

}  // namespace kestrova::platform::json
