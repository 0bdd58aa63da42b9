#pragma once
// Internal: the quality size samples and the suspicion pairs both need every annotation's shape,
// image by image in list order. A run computes each shape once and hands it to both.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kestrova/validator/geom_util.hpp"
#include "kestrova/validator/lib.hpp"

namespace kestrova::validator::rules {

using Shapes = std::span<const std::optional<geom_util::Shape>>;
using AnnotationList = std::vector<domain::annotation::Annotation>;

// The shape of each annotation of `list`, in its order.
std::vector<std::optional<geom_util::Shape>> shapes_of(const AnnotationList& list);

inline constexpr std::string_view kSizeOutlier = "quality.size_outlier";

namespace quality {

struct Outliers {
  std::vector<Finding> findings;
  std::uint64_t unbuilt = 0;  // found but not built: the cap could not list them
};

class SizeSamples {
 public:
  void add(const domain::ImageRecord& image, const AnnotationList& list, Shapes shapes);
  // Builds only the first `cap` outliers in listing order, in the order they were found.
  Outliers outliers(const Thresholds& thresholds, std::uint64_t cap);

 private:
  struct Sample {
    const domain::ImageId* image_id;
    const domain::AnnotationId* annotation_id;
    domain::ClassId class_id;
    double share;
  };
  std::vector<Sample> samples_;
};

// The whole group with the size outliers already found.
std::vector<Finding> check_with_outliers(const ValidationInput& input, std::vector<Finding> outliers);

}  // namespace quality

namespace suspicion {

class Pairs {
 public:
  explicit Pairs(const Thresholds& thresholds);
  void add(const domain::ImageRecord& image, const AnnotationList& list, Shapes shapes);
  std::vector<Finding> finish() &&;

 private:
  struct RuleState {
    std::string_view rule;
    std::uint64_t listed = 0;
    std::uint64_t suppressed = 0;
  };
  const Thresholds& thresholds_;
  double prefilter_;
  std::uint64_t cap_;
  RuleState duplicate_{"suspicion.duplicate_annotation"};
  RuleState overlap_{"suspicion.extreme_overlap"};
  std::vector<Finding> out_;
};

}  // namespace suspicion

}  // namespace kestrova::validator::rules
