#include "kestrova/validator/rules/suspicion.hpp"

#include <algorithm>
#include <cmath>

#include "kestrova/validator/geom_util.hpp"
#include "text.hpp"

namespace kestrova::validator::rules::suspicion {
namespace {

using platform::json::Value;

struct Candidate {
  geom_util::Shape shape;
  const domain::annotation::Annotation* annotation;
  geom_util::Bounds bounds;
  double area;
};

struct RuleState {
  std::string_view rule;
  std::uint64_t listed = 0;
  std::uint64_t suppressed = 0;
};

std::vector<Candidate> candidates_of(const std::vector<domain::annotation::Annotation>& list) {
  std::vector<Candidate> out;
  for (const auto& annotation : list) {
    auto shape = geom_util::shape_of(annotation.geometry);
    if (!shape) continue;
    const auto box = annotation.geometry.bounding_box();
    if (!box) continue;
    const geom_util::Bounds b{std::min(box->min_x, box->max_x), std::min(box->min_y, box->max_y),
                              std::max(box->min_x, box->max_x), std::max(box->min_y, box->max_y)};
    if (!std::isfinite(b.min_x) || !std::isfinite(b.min_y) || !std::isfinite(b.max_x) || !std::isfinite(b.max_y))
      continue;
    const double area = geom_util::shape_area(*shape);
    out.push_back({std::move(*shape), &annotation, b, area});
  }
  return out;
}

Finding summary(std::string_view rule, std::uint64_t n) {
  Value evidence = Value::object();
  evidence["suppressed"] = n;
  return Finding::of(rule, std::to_string(n) + " more findings of this kind are not listed")
      .advice("Fix the cause behind the listed ones and scan again.")
      .with_evidence(std::move(evidence));
}

}  // namespace

std::vector<Finding> check(const ValidationInput& input) {
  std::vector<Finding> out;
  if (input.images.empty()) return out;
  const Thresholds& t = input.thresholds;
  const double prefilter = std::min(t.duplicate_iou, t.overlap_iou);
  const std::uint64_t cap = std::max<std::uint64_t>(t.max_findings_per_rule > 0 ? t.max_findings_per_rule - 1 : 0, 1);
  RuleState duplicate{"suspicion.duplicate_annotation"};
  RuleState overlap{"suspicion.extreme_overlap"};
  const AnnotationsByImage& annotations = *input.annotations;
  std::vector<geom_util::Bounds> bounds;
  for (const auto& image : input.images) {
    const auto it = annotations.find(image.id);
    if (it == annotations.end()) continue;
    const std::vector<Candidate> candidates = candidates_of(it->second);
    if (candidates.size() < 2) continue;
    bounds.clear();
    for (const auto& c : candidates) bounds.push_back(c.bounds);
    geom_util::overlapping_box_pairs(bounds, [&](std::size_t i, std::size_t j) {
      const Candidate& a = candidates[std::min(i, j)];
      const Candidate& b = candidates[std::max(i, j)];
      const double larger = std::max(a.area, b.area);
      if (!(larger > 0) || std::min(a.area, b.area) / larger < prefilter) return;
      const double value = geom_util::iou(a.shape, b.shape);
      const bool same_class = a.annotation->class_id == b.annotation->class_id;
      if (!(value >= (same_class ? t.duplicate_iou : t.overlap_iou))) return;
      RuleState& state = same_class ? duplicate : overlap;
      if (state.listed >= cap) {
        ++state.suppressed;
        return;
      }
      ++state.listed;
      Value evidence = Value::object();
      evidence["iou"] = text::number(value);
      evidence["otherAnnotationId"] = b.annotation->id.to_string();
      const std::string shown = text::fixed(value, 2);
      Finding f = same_class
                      ? Finding::of(state.rule, "overlaps another same-class annotation at IoU " + shown +
                                                    " \u2014 likely a duplicate")
                            .advice("Delete one of the duplicate annotations.")
                      : Finding::of(state.rule, "overlaps a different-class annotation at IoU " + shown)
                            .advice("Verify both annotations' classes are correct.");
      f.related_annotation_ids.push_back(b.annotation->id);
      out.push_back(std::move(f).on_image(image.id).on_annotation(a.annotation->id).with_evidence(std::move(evidence)));
    });
  }
  if (duplicate.suppressed > 0) out.push_back(summary(duplicate.rule, duplicate.suppressed));
  if (overlap.suppressed > 0) out.push_back(summary(overlap.rule, overlap.suppressed));
  return out;
}

}  // namespace kestrova::validator::rules::suspicion
