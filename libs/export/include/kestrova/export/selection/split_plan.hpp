#pragma once
// Split planning: a reproducible train/validation/test assignment of the selected images from
// whole-percent targets and a seed, keeping related images (same content, same source folder,
// same file-name key) together.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/error.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/export/selection/selection.hpp"

namespace re2 {
class RE2;
}

namespace kestrova::export_selection {

using domain::DatasetSplit;
using domain::ImageId;
using domain::error::ErrorEnvelope;

inline constexpr std::string_view kInvalidRatioCode = "export.invalid_split_ratio";
inline constexpr std::string_view kInvalidRatioMessage = "train + validation + test must sum to 100, got {}";
inline constexpr std::string_view kOverflowingTotal = "an overflowing total";
inline constexpr std::string_view kInvalidPatternCode = "export.invalid_group_pattern";
inline constexpr std::string_view kInvalidPatternMessage =
    "filename grouping pattern is not a valid regular expression: {}";
inline constexpr std::string_view kEmptySelectionCode = "export.empty_selection";
inline constexpr std::string_view kNoImagesToSplit = "no images to split";
inline constexpr std::string_view kInfeasibleCode = "export.infeasible_split_plan";
inline constexpr std::string_view kInfeasibleMessage =
    "{} would be empty. The requested non-zero splits cannot all be populated without breaking {}; disable "
    "grouping or change the split targets.";

// Annotations by image as the planner reads them (only the class of each).
using AnnotationLookup = std::function<std::span<const domain::Annotation>(const ImageId&)>;
// The content hash on record for an image; none without one.
using HashLookup = std::function<const std::string*(const ImageId&)>;

struct SplitCounts {
  std::uint64_t train = 0;
  std::uint64_t validation = 0;
  std::uint64_t test = 0;
  friend bool operator==(const SplitCounts&, const SplitCounts&) = default;
};

struct SplitPlan {
  std::vector<std::string> warnings;
  std::unordered_map<ImageId, DatasetSplit> assignment;
  SplitCounts counts;
};

struct Group {
  std::string order_key_text;
  ImageId order_key_id;
  std::vector<ImageId> members;  // input order
};

// Checks the ratio and the pattern; the pattern is compiled and dropped.
std::expected<void, ErrorEnvelope> validate(const SplitPlanRequest& request);
// The compiled pattern; none when it is blank.
std::expected<std::shared_ptr<const re2::RE2>, ErrorEnvelope> group_regex(const SplitPlanRequest& request);

// The quota of each split for `total` images: floor shares, leftovers by largest remainder.
SplitCounts target_counts(std::uint64_t total, const SplitPlanRequest& request);

// "duplicate image", "sequence folder", "filename pattern", for the options that are on.
std::vector<std::string_view> grouping_kinds(const SplitPlanRequest& request);

// The grouping key that a pattern takes out of a file stem; none when it gives none.
std::optional<std::string> pattern_key(const re2::RE2& pattern, std::string_view relative_path);

std::vector<Group> build_groups(std::span<const ImageRecord* const> images, const HashLookup& hashes,
                                const SplitPlanRequest& request, const re2::RE2* pattern);

// Follows parent links to the root, pointing every index on the way at it.
std::size_t find(std::vector<std::size_t>& parent, std::size_t index);

// The class with the most annotations over the members (the larger id between equals).
std::optional<domain::ClassId> dominant_class(std::span<const ImageId> members, const AnnotationLookup& annotations);

std::expected<SplitPlan, ErrorEnvelope> plan_splits(std::span<const ImageRecord* const> images,
                                                    const AnnotationLookup& annotations, const HashLookup& hashes,
                                                    const SplitPlanRequest& request);

}  // namespace kestrova::export_selection

namespace kestrova::platform::json {

template <>
struct Record<export_selection::SplitCounts> {
  using T = export_selection::SplitCounts;
  static constexpr std::string_view name = "SplitCounts";
  static constexpr auto fields =
      std::tuple{field("train", &T::train), field("validation", &T::validation), field("test", &T::test)};
};

}  // namespace kestrova::platform::json
