/*
 * Checks keypoint annotations for a count that differs from the schema, for having no labeled
 * point, and for labeled points that are not finite, lie outside the image or nearly coincide.
 * check walks the images in input order and hands each keypoint annotation to check_keypoints,
 * which splits the labeled points into finite and invalid ones and measures only the finite ones.
 * A missing schema does not stop these checks: check counts the affected annotations and no_schema
 * turns the count into one finding.
 */
#include "kestrova/validator/rules/pose.hpp"

#include <algorithm>
#include <cmath>

#include "shape_pass.hpp"
#include "text.hpp"

namespace kestrova::validator::rules::pose {
namespace {

using domain::geometry::Keypoint;
using domain::geometry::KeypointVisibility;
using platform::json::Value;

// Limits the pairs written into the evidence, not the count: with 7 stacked pairs, 5 are listed
// and the total says 7.
constexpr std::size_t kListedPairs = 5;

// Keeps a point's position in the annotation's full list, because filtering shifts positions and
// the findings must name the original one. The pointer borrows from the annotation's keypoints.
struct Labeled {
  std::uint64_t index;
  const Keypoint* point;
};

}  // namespace

void check_keypoints(const ValidationInput& input, const domain::ImageRecord& image,
                     const domain::annotation::Annotation& annotation, const domain::geometry::Keypoints& keypoints,
                     std::vector<Finding>& out) {
  auto add = [&](Finding&& f) { out.push_back(std::move(f).on_image(image.id).on_annotation(annotation.id)); };
  const auto& points = keypoints.points;
  // A wrong count does not end the function, since the points that are there can still be checked.
  // Without a schema there is no count to compare with.
  if (input.pose_schema && points.size() != input.pose_schema->keypoint_count) {
    const std::uint64_t actual = points.size();
    const std::uint64_t expected = input.pose_schema->keypoint_count;
    Value evidence = Value::object();
    evidence["actual"] = actual;
    evidence["expected"] = expected;
    add(Finding::of("pose.wrong_keypoint_count", "has " + std::to_string(actual) +
                                                     " keypoints, project schema expects " + std::to_string(expected))
            .advice("Re-create this annotation with the current keypoint schema.")
            .with_evidence(std::move(evidence)));
  }

  std::vector<Labeled> finite;
  std::vector<std::uint64_t> invalid;
  bool any_labeled = false;
  for (std::size_t i = 0; i < points.size(); ++i) {
    // Points marked not labeled drop out before their coordinates are read, so a NaN there is not
    // reported.
    if (points[i].visibility == KeypointVisibility::NotLabeled) continue;
    any_labeled = true;
    if (std::isfinite(points[i].x) && std::isfinite(points[i].y))
      finite.push_back({i, &points[i]});
    else
      invalid.push_back(i);
  }
  // Also taken when the list is empty, since the loop then never sets the flag. The later checks
  // would have nothing to work on.
  if (!any_labeled) {
    add(Finding::of("pose.no_labeled_keypoints", "every keypoint is marked not labeled")
            .advice("Place at least one keypoint, or delete this annotation."));
    return;
  }
  if (!invalid.empty()) {
    Value evidence = Value::object();
    evidence["indices"] = invalid;
    add(Finding::of("pose.invalid_coordinates", "keypoint(s) " + text::joined(invalid, "[", "]") +
                                                    " have no valid position")
            .advice("Place these keypoints again, or mark them not labeled.")
            .with_evidence(std::move(evidence)));
  }

  const double w = image.width, h = image.height;
  for (const Labeled& k : finite) {
    const double x = k.point->x, y = k.point->y;
    // The largest distance past a side, negative for a point inside. On a 100 x 100 image, a point
    // at 103, 20 gives 3, and one at 50, 50 gives -50. A point at exactly the tolerance passes the
    // test below.
    const double overshoot = std::max({x - w, y - h, -x, -y});
    if (!(overshoot > input.thresholds.bounds_tolerance_px)) continue;
    Value evidence = Value::object();
    evidence["index"] = k.index;
    evidence["overshootPx"] = text::number(overshoot);
    evidence["x"] = x;
    evidence["y"] = y;
    add(Finding::of("pose.keypoint_out_of_bounds", "keypoint " + std::to_string(k.index) +
                                                       " is outside the image bounds")
            .advice("Move the keypoint back onto the image, or hide it.")
            .with_evidence(std::move(evidence)));
  }

  // Hidden points are left out of the distance check, so two of them on one spot are not reported.
  std::vector<Labeled> visible;
  for (const Labeled& k : finite)
    if (k.point->visibility == KeypointVisibility::Visible) visible.push_back(k);
  std::uint64_t total = 0;
  Value pairs = Value::array();
  // Starting j after i takes each pair once and never pairs a point with itself. Three points on
  // one spot count as 3 pairs, and 17 visible points cost 136 distances.
  for (std::size_t i = 0; i < visible.size(); ++i)
    for (std::size_t j = i + 1; j < visible.size(); ++j) {
      const double d = std::hypot(visible[i].point->x - visible[j].point->x, visible[i].point->y - visible[j].point->y);
      if (!(d < input.thresholds.stacked_keypoint_px)) continue;
      if (total < kListedPairs) pairs.push_back(Value::array({visible[i].index, visible[j].index}));
      ++total;
    }
  if (total > 0) {
    Value evidence = Value::object();
    evidence["pairs"] = std::move(pairs);
    evidence["total"] = total;
    add(Finding::of("pose.stacked_keypoints",
                    std::to_string(total) + " pair(s) of visible keypoints sit on the same spot")
            .advice("Move the duplicated keypoints to their own positions.")
            .with_evidence(std::move(evidence)));
  }
}

// Makes a single finding for the whole project, tied to no image, instead of repeating it on each
// annotation.
void no_schema(std::uint64_t without_schema, std::vector<Finding>& out) {
  if (without_schema == 0) return;
  Value evidence = Value::object();
  evidence["annotations"] = without_schema;
  out.push_back(Finding::of("pose.no_schema", std::to_string(without_schema) +
                                                  " keypoint annotation(s), but the project has no keypoint schema")
                    .advice("Define the keypoint schema in the project before editing or exporting poses.")
                    .with_evidence(std::move(evidence)));
}

std::vector<Finding> check(const ValidationInput& input) {
  std::vector<Finding> out;
  std::uint64_t without_schema = 0;
  const AnnotationsByImage& annotations = *input.annotations;
  for (const auto& image : input.images) {
    const auto it = annotations.find(image.id);
    if (it == annotations.end()) continue;
    for (const auto& annotation : it->second) {
      const auto* keypoints = annotation.geometry.get_if<domain::geometry::Keypoints>();
      if (!keypoints) continue;
      // Counts annotations, not images. check_keypoints still runs and simply skips its count
      // check.
      if (!input.pose_schema) ++without_schema;
      check_keypoints(input, image, annotation, *keypoints, out);
    }
  }
  no_schema(without_schema, out);
  return out;
}

}  // namespace kestrova::validator::rules::pose
