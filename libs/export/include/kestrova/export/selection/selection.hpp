#pragma once
// Which images an export takes (the review-status and tag filter), the split request that may
// come with it, and where an image sits inside its split folder.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/domain/image.hpp"
#include "kestrova/platform/json_record.hpp"

namespace kestrova::export_selection {

using domain::ImageRecord;
using domain::WorkflowStatus;

struct ExportFilter {
  // Duplicates and order carry no meaning for the selection.
  std::vector<WorkflowStatus> statuses{WorkflowStatus::Unreviewed, WorkflowStatus::InReview,
                                       WorkflowStatus::Approved,   WorkflowStatus::NeedsChanges,
                                       WorkflowStatus::Skipped,    WorkflowStatus::Conflict};
  // QC tag keys, compared byte for byte.
  std::vector<std::string> exclude_qc_tags;
  friend bool operator==(const ExportFilter&, const ExportFilter&) = default;
};

struct SplitPlanRequest {
  std::uint32_t train = 0;
  std::uint32_t validation = 0;
  std::uint32_t test = 0;
  std::uint64_t seed = 0;
  bool group_by_source_folder = false;
  bool duplicate_safe = false;
  std::optional<std::string> group_pattern;  // kept as sent, blank included
  friend bool operator==(const SplitPlanRequest&, const SplitPlanRequest&) = default;
};

// The records that pass the filter, in input order.
std::vector<const ImageRecord*> select(std::span<const ImageRecord> records, const ExportFilter& filter);

// The path of an image below its split folder: the dataset's own "images" and split folders
// taken off the front ("images/train/a/b.jpg" gives "a/b.jpg").
std::string normalized_source_relative_path(std::string_view relative_path);

// The ordinary name components of a "/"-separated path: empty, "." and ".." dropped.
std::vector<std::string_view> name_components(std::string_view path);

}  // namespace kestrova::export_selection

namespace kestrova::platform::json {

template <>
struct Record<export_selection::ExportFilter> {
  using T = export_selection::ExportFilter;
  static constexpr std::string_view name = "ExportFilter";
  static constexpr bool accept_array = false;
  static constexpr auto fields =
      std::tuple{field("statuses", &T::statuses), field("excludeQcTags", &T::exclude_qc_tags).with_default()};
};

template <>
struct Record<export_selection::SplitPlanRequest> {
  using T = export_selection::SplitPlanRequest;
  static constexpr std::string_view name = "SplitPlanRequest";
  static constexpr bool accept_array = false;
  static constexpr auto fields =
      std::tuple{field("train", &T::train),
                 field("validation", &T::validation),
                 field("test", &T::test),
                 field("seed", &T::seed),
                 field("groupBySourceFolder", &T::group_by_source_folder).with_default(),
                 field("duplicateSafe", &T::duplicate_safe).with_default(),
                 optional_field("groupPattern", &T::group_pattern, Absent::omit)};
};

}  // namespace kestrova::platform::json
