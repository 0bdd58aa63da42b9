#pragma once
// Internal: the geometry checks, the quality size samples and the suspicion pairs all need every
// annotation's shape, image by image in list order. A run computes each shape and its area once,
// in the geometry pass, and hands them to the other two.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kestrova/validator/geom_util.hpp"
#include "kestrova/validator/lib.hpp"

namespace kestrova::validator::rules {

using AnnotationList = std::vector<domain::annotation::Annotation>;

// The geometry's bounding box with its corners in order, when all four are finite.
std::optional<geom_util::Bounds> finite_bounds(const domain::Geometry& geometry);

struct Shaped {
  std::optional<geom_util::Shape> shape;  // as geom_util::shape_of gives it
  std::optional<geom_util::Bounds> bounds;  // finite_bounds, wherever there is a shape
};

// The shape of each annotation of a list (none for what has no area), its area and bounds, in
// list order.
struct ListShapes {
  std::vector<std::optional<geom_util::Shape>> shapes;
  std::vector<double> areas;  // 0 where there is no shape
  std::vector<std::optional<geom_util::Bounds>> bounds;

  void clear() {
    shapes.clear();
    areas.clear();
    bounds.clear();
  }
  void push(Shaped shaped) {
    areas.push_back(shaped.shape ? geom_util::shape_area(*shaped.shape) : 0.0);
    shapes.push_back(std::move(shaped.shape));
    bounds.push_back(shaped.bounds);
  }
};
using Shapes = const ListShapes&;

// geom_util::shape_of and finite_bounds of each annotation of `list`.
ListShapes shapes_of(const AnnotationList& list);

namespace geometry {

inline constexpr std::string_view kOutOfBounds = "geometry.out_of_bounds";

// An annotation reaching past its image: all a finding of it needs, kept until the cap is known.
struct OutOfBounds {
  const domain::ImageRecord* image;
  const domain::AnnotationId* annotation_id;
  double min_x, min_y, max_x, max_y;
  double overshoot;
};

// check_one, giving also the annotation's shape as geom_util::shape_of would, built once from
// the rings the checks cleaned. Out-of-bounds hits go to `deferred` when it is set.
Shaped check_one_shaped(const domain::ImageRecord& image,
                                                 const domain::AnnotationId& annotation_id,
                                                 const domain::annotation::Annotation& annotation,
                                                 const Thresholds& thresholds, std::vector<Finding>& out,
                                                 std::vector<OutOfBounds>* deferred);

// The geometry group over a run's annotations, in list order. Out of bounds is common in real
// data (labels rounded past the edge), so only the hits the per-rule cap can list are built.
class Pass {
 public:
  explicit Pass(const Thresholds& thresholds);
  Shaped add(const domain::ImageRecord& image, const domain::annotation::Annotation& annotation);
  // The group's findings; `unbuilt` out-of-bounds hits were counted but not built.
  std::vector<Finding> finish(std::uint64_t cap, std::uint64_t& unbuilt) &&;

 private:
  const Thresholds& thresholds_;
  std::vector<Finding> out_;
  std::vector<OutOfBounds> out_of_bounds_;
};

}  // namespace geometry

inline constexpr std::string_view kSizeOutlier = "quality.size_outlier";

namespace quality {

struct Outliers {
  std::vector<Finding> findings;
  std::uint64_t unbuilt = 0;  // found but not built: the cap could not list them
};

class SizeSamples {
 public:
  void reserve(std::size_t annotations) { samples_.reserve(annotations); }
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

  struct Candidate {
    geom_util::Measured measured;  // the shape, its area, and its bounds once `measured_bounds`
    bool measured_bounds;
    const domain::annotation::Annotation* annotation;
    geom_util::Bounds bounds;  // of the geometry, for the sweep
  };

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
  std::vector<Candidate> candidates_;  // scratch, reused image after image
  std::vector<geom_util::Bounds> bounds_;
  std::vector<std::size_t> order_;
  geom_util::IouScratch scratch_;
};

}  // namespace suspicion

}  // namespace kestrova::validator::rules
