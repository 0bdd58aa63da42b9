/*
 * Holds plain values with memberwise equality, followed by the descriptions that tie their members
 * to JSON keys. Reading a configuration goes from the ExportConfig record to the tagged
 * destination, whose "kind" picks the folder or the zip record. Folder names and part sizes are
 * taken as sent; resolve_destination judges them later.
 */
#pragma once
// The export configuration the dialog sends: format, destination, filter, split request and
// the minimum pose box; with their strict JSON readers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kestrova/domain/pose_export.hpp"
#include "kestrova/export/selection/selection.hpp"
#include "kestrova/platform/json_record.hpp"

namespace kestrova::export_ {

using domain::pose_export::PoseBoxSettings;
using export_selection::ExportFilter;
using export_selection::SplitPlanRequest;

struct FolderDestination {
  std::string parent_dir;
  std::string folder_name;
  friend bool operator==(const FolderDestination&, const FolderDestination&) = default;
};

struct ZipDestination {
  std::string archive_path;
  // 0 also means a single archive. Other values below kMinPartSizeBytes are refused when the
  // destination is resolved, so 1048575 can be read here and still fail there.
  std::optional<std::uint64_t> max_part_size_bytes;  // none: a single archive
  friend bool operator==(const ZipDestination&, const ZipDestination&) = default;
};

using ExportDestination = std::variant<FolderDestination, ZipDestination>;

struct ExportConfig {
  std::string format;  // as sent; an unknown id fails the job, not the reading
  ExportDestination destination;
  ExportFilter filter;  // absent: every status, no tag excluded
  std::optional<SplitPlanRequest> split_plan;
  std::optional<PoseBoxSettings> pose_box;
  friend bool operator==(const ExportConfig&, const ExportConfig&) = default;
};

}  // namespace kestrova::export_

namespace kestrova::platform::json {

template <>
struct Record<export_::FolderDestination> {
  using T = export_::FolderDestination;
  static constexpr std::string_view name = "Folder";
  // Turns off the form in which values come by position, so the keys are needed.
  static constexpr bool accept_array = false;
  static constexpr auto fields = std::tuple{field("parentDir", &T::parent_dir), field("folderName", &T::folder_name)};
};

template <>
struct Record<export_::ZipDestination> {
  using T = export_::ZipDestination;
  static constexpr std::string_view name = "Zip";
  static constexpr bool accept_array = false;
  static constexpr auto fields = std::tuple{field("archivePath", &T::archive_path),
                                            optional_field("maxPartSizeBytes", &T::max_part_size_bytes, Absent::null)};
};

template <>
struct Tagged<export_::ExportDestination> {
  static constexpr std::string_view name = "ExportDestination";
  static constexpr std::string_view tag = "kind";
  // Nothing else here ties a tag to its type, so the order must follow the variant: "folder" at 0
  // for FolderDestination, "zip" at 1 for ZipDestination.
  static constexpr std::string_view tags[] = {"folder", "zip"};
};

template <>
struct Record<export_::ExportConfig> {
  using T = export_::ExportConfig;
  static constexpr std::string_view name = "ExportConfig";
  static constexpr bool accept_array = false;
  // The format and the destination have no default and must be sent. The quoted keys are the
  // contract with the sender: a member can be renamed freely, a key cannot.
  static constexpr auto fields = std::tuple{field("format", &T::format), field("destination", &T::destination),
                                            field("filter", &T::filter).with_default(),
                                            optional_field("splitPlan", &T::split_plan, Absent::null),
                                            optional_field("poseBox", &T::pose_box, Absent::null)};
};

}  // namespace kestrova::platform::json
