#pragma once
// Internal: the geometry checks, the quality size samples and the suspicion pairs all need every
// annotation's shape, image by image in list order. A run computes each shape and its area once,
// in the geometry pass, and hands them to the other two. The groups that look at one annotation
// or one image at a time are fed by the same walk.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kestrova/platform/large_array.hpp"
#include "kestrova/validator/geom_util.hpp"
#include "kestrova/validator/lib.hpp"
#include "../cancel_poll.hpp"
#include "../per_class.hpp"
#include "../repeated_ids.hpp"
#include "../summarise.hpp"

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

// A finding of the group, kept small until the cap is known.
struct Hit;

// check_one, giving also the annotation's shape as geom_util::shape_of would, built once from
// the rings the checks cleaned. Its findings go to `out`, or wait in `hits` when that is set.
Shaped check_one_shaped(const domain::ImageRecord& image, const domain::AnnotationId& annotation_id,
                        const domain::annotation::Annotation& annotation, const Thresholds& thresholds,
                        std::vector<Finding>* out, std::vector<Hit>* hits);

// The geometry group over a run's annotations, in list order. Out of bounds and slivers are
// common in real data (labels rounded past the edge), so only the findings the per-rule cap can
// list are built.
class Pass {
 public:
  explicit Pass(const Thresholds& thresholds);
  ~Pass();
  Shaped add(const domain::ImageRecord& image, const domain::annotation::Annotation& annotation);
  // The group's findings; for each rule with hits counted but not built, an entry in `unbuilt`.
  std::vector<Finding> finish(std::uint64_t cap, std::vector<Unbuilt>& unbuilt) &&;

 private:
  const Thresholds& thresholds_;
  std::vector<Hit> hits_;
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
  void reserve(std::size_t annotations, std::size_t images) {
    samples_.reserve(annotations);
    runs_.reserve(images);
  }
  void add(const domain::ImageRecord& image, const AnnotationList& list, Shapes shapes);
  // Builds only the first `cap` outliers in listing order, in the order they were found.
  Outliers outliers(const Thresholds& thresholds, std::uint64_t cap);

 private:
  // The shares of one class in the order found, in blocks that never move (no copy as they
  // grow) and are written as they are filled.
  class Shares {
   public:
    void push(double share);
    std::size_t size() const { return size_; }
    double operator[](std::size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
    void copy_to(std::vector<double>& out) const;

   private:
    static constexpr std::size_t kBlock = 8192;
    std::vector<std::unique_ptr<double[]>> blocks_;
    std::size_t size_ = 0;
  };
  // 8 bytes a sample, in the order found: its image and annotation are found through its
  // image's run, its share among its class's. A list of 2^32 annotations would need hundreds
  // of gigabytes, so its index fits.
  struct Sample {
    domain::ClassId class_id;
    std::uint32_t index;  // in its image's list
  };
  struct ImageRun {
    std::size_t first;  // the image's first sample
    const domain::ImageRecord* image;
    const AnnotationList* list;
  };
  // Reserved at their full size and filled at once: huge pages where the system grants them.
  std::vector<Sample, platform::large_array::Allocator<Sample>> samples_;
  std::vector<ImageRun, platform::large_array::Allocator<ImageRun>> runs_;
  PerClass<Shares> shares_;
};

// Annotations of one class per split, in DatasetSplit order.
}  // namespace quality

namespace suspicion {

class Pairs {
 public:
  // `poll`, when given, is stepped once per pair of boxes the sweep looks at.
  explicit Pairs(const Thresholds& thresholds, CancelPoll* poll = nullptr);
  // Stops where the poll says so, with what was found until then.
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
  CancelPoll* poll_;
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

// Annotations of one class per split, in DatasetSplit order.
using SplitCounts = std::array<std::uint64_t, 4>;

inline std::size_t split_index(domain::DatasetSplit split) { return static_cast<std::size_t>(split); }

// Annotations per class and split over the lists of a run's images, image by image.
struct ClassCounts {
  PerClass<SplitCounts> per_class;
  std::uint64_t total = 0;

  void add(const domain::ImageRecord& image, const AnnotationList& list) {
    const std::size_t split = split_index(image.split);
    for (const auto& annotation : list) ++per_class[annotation.class_id][split];
    total += list.size();
  }
  SplitCounts per_split(domain::ClassId id) const { return per_class.get(id); }
  std::uint64_t of(domain::ClassId id) const {
    std::uint64_t n = 0;
    for (const std::uint64_t c : per_class.get(id)) n += c;
    return n;
  }
};

// The lists a walk found through the images, for the integrity group.
struct WalkedLists {
  explicit WalkedLists(std::size_t annotation_count) : repeated(annotation_count) {}
  // True when they are every list of `annotations`, each once.
  bool every_list_once(const AnnotationsByImage& annotations) const;

  std::vector<const AnnotationList*> lists;  // in walk order
  bool names_match = true;  // every annotation of them names the image it is filed under
  MaybeRepeated repeated;   // over their annotations
};

// What the groups that look at one image or one annotation at a time take from the run's one
// walk over the images, in list order, instead of a walk each.
class Walk {
 public:
  Walk(const ValidationInput& input, std::size_t annotation_count);
  // `list` is the image's annotations, null when it has none.
  void add(const domain::ImageRecord& image, const AnnotationList* list);

  WalkedLists walked;
  std::vector<Finding> unknown_classes;  // the class references of the walked lists
  std::vector<Finding> masks;            // the segmentation group
  std::vector<Finding> poses;            // the pose group but for the missing schema
  std::uint64_t poses_without_schema = 0;
  std::vector<Finding> empty_images;
  ClassCounts counts;

 private:
  const ValidationInput& input_;
  PerClass<unsigned char> defined_;
};

namespace integrity {
// check(input) from what the walk found (`every_list_once` as it tells): the same findings,
// with only conflicts to look for when the lists are in order.
std::vector<Finding> check_walked(const ValidationInput& input, const WalkedLists& walked, bool every_list_once);
}  // namespace integrity

namespace schema {
PerClass<unsigned char> defined_classes(std::span<const domain::project::ClassDef> classes);
void check_class_reference(const domain::annotation::Annotation& annotation, const PerClass<unsigned char>& defined,
                           std::vector<Finding>& out);
}  // namespace schema

namespace segmentation {
void check_mask(const ValidationInput& input, const domain::ImageRecord& image,
                const domain::annotation::Annotation& annotation, const domain::geometry::Mask& mask,
                std::vector<Finding>& out);
}  // namespace segmentation

namespace pose {
void check_keypoints(const ValidationInput& input, const domain::ImageRecord& image,
                     const domain::annotation::Annotation& annotation, const domain::geometry::Keypoints& keypoints,
                     std::vector<Finding>& out);
// The one finding for keypoint annotations in a project without a schema.
void no_schema(std::uint64_t without_schema, std::vector<Finding>& out);
}  // namespace pose

namespace quality {
std::optional<Finding> empty_image(const domain::ImageRecord& image, const AnnotationList* list);
// The whole group from the walk's empty images and counts and the size outliers.
std::vector<Finding> check_walked(const ValidationInput& input, std::vector<Finding> empty_images,
                                  const ClassCounts& counts, std::vector<Finding> outliers);
}  // namespace quality

namespace split {
std::vector<Finding> check_counted(const ValidationInput& input, const ClassCounts& counts);
}  // namespace split

}  // namespace kestrova::validator::rules
