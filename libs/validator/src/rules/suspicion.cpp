/*
 * Looks within each image for pairs of annotations whose shapes overlap so far that one may be a
 * duplicate or carry the wrong class. add() takes one image at a time: bounding boxes narrow the
 * pairs, then the ratio of areas, and the overlap itself is computed only for those left. Findings
 * and per-rule counts build up in the object across images, so finish() comes last and adds one
 * summary per rule for what the cap held back.
 */
#include "kestrova/validator/rules/suspicion.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "kestrova/validator/geom_util.hpp"
#include "shape_pass.hpp"
#include "text.hpp"

namespace kestrova::validator::rules::suspicion {
namespace {

using platform::json::Value;

using Candidate = Pairs::Candidate;

// Annotations without a shape or bounds are left out, so a candidate's index is not its index in
// the list. Candidates point into `list` and `shapes` and are usable only while both live.
void candidates_of(const AnnotationList& list, Shapes shapes, std::vector<Candidate>& out) {
  out.clear();
  for (std::size_t i = 0; i < list.size(); ++i)
    if (shapes.shapes[i] && shapes.bounds[i])
      out.push_back({{&*shapes.shapes[i], shapes.areas[i], {}}, false, &list[i], *shapes.bounds[i]});
}

Finding summary(std::string_view rule, std::uint64_t n) {
  Value evidence = Value::object();
  evidence["suppressed"] = n;
  return Finding::of(rule, std::to_string(n) + " more findings of this kind are not listed")
      .advice("Fix the cause behind the listed ones and scan again.")
      .with_evidence(std::move(evidence));
}

}  // namespace

// The cap leaves one place for the summary: a limit of 50 lists 49 pairs and then the summary.
// Limits of 0 and 1 still list one pair. The prefilter takes the lower threshold because it runs
// before the classes are compared.
Pairs::Pairs(const Thresholds& thresholds, CancelPoll* poll)
    : thresholds_(thresholds),
      poll_(poll),
      prefilter_(std::min(thresholds.duplicate_iou, thresholds.overlap_iou)),
      cap_(std::max<std::uint64_t>(thresholds.max_findings_per_rule > 0 ? thresholds.max_findings_per_rule - 1 : 0, 1)) {}

void Pairs::add(const domain::ImageRecord& image, const AnnotationList& list, Shapes shapes) {
  std::vector<Candidate>& candidates = candidates_;
  candidates_of(list, shapes, candidates);
  if (candidates.size() < 2) return;
  std::vector<geom_util::Bounds>& bounds = bounds_;
  bounds.clear();
  for (const auto& c : candidates) bounds.push_back(c.bounds);
  geom_util::overlapping_box_pairs(bounds, order_, [&](std::size_t i, std::size_t j) {
    // The annotation earlier in the list carries the finding and the later one is named in it,
    // whichever way round the pair arrives.
    Candidate& a = candidates[std::min(i, j)];
    Candidate& b = candidates[std::max(i, j)];
    const double larger = std::max(a.measured.area, b.measured.area);
    // IoU cannot exceed the smaller area over the larger: areas 30 and 100 give at most 0.3, so a
    // prefilter of 0.5 drops the pair without intersecting it.
    if (!(larger > 0) || std::min(a.measured.area, b.measured.area) / larger < prefilter_) return;
    for (Candidate* c : {&a, &b})
      if (!std::exchange(c->measured_bounds, true)) c->measured.bounds = geom_util::shape_bounds(*c->measured.shape);
    const bool same_class = a.annotation->class_id == b.annotation->class_id;
    const double threshold = same_class ? thresholds_.duplicate_iou : thresholds_.overlap_iou;
    const double value = geom_util::iou(a.measured, b.measured, scratch_, threshold);
    if (!(value >= threshold)) return;
    RuleState& state = same_class ? duplicate_ : overlap_;
    // Past the cap a pair is only counted, which spares building its texts and evidence.
    if (state.listed >= cap_) {
      ++state.suppressed;
      return;
    }
    ++state.listed;
    Value evidence = Value::object();
    evidence["iou"] = text::number(value);
    evidence["otherAnnotationId"] = b.annotation->id.to_string();
    const std::string shown = text::fixed(value, 2);
    Finding f = same_class ? Finding::of(state.rule, "overlaps another same-class annotation at IoU " + shown +
                                                         " \u2014 likely a duplicate")
                                 .advice("Delete one of the duplicate annotations.")
                           : Finding::of(state.rule, "overlaps a different-class annotation at IoU " + shown)
                                 .advice("Verify both annotations' classes are correct.");
    f.related_annotation_ids.push_back(b.annotation->id);
    out_.push_back(std::move(f).on_image(image.id).on_annotation(a.annotation->id).with_evidence(std::move(evidence)));
  }, [this] { return poll_ != nullptr && poll_->step(); });
}

std::vector<Finding> Pairs::finish() && {
  if (duplicate_.suppressed > 0) out_.push_back(summary(duplicate_.rule, duplicate_.suppressed));
  if (overlap_.suppressed > 0) out_.push_back(summary(overlap_.rule, overlap_.suppressed));
  return std::move(out_);
}

std::vector<Finding> check(const ValidationInput& input) {
  Pairs pairs(input.thresholds);
  const AnnotationsByImage& annotations = *input.annotations;
  for (const auto& image : input.images) {
    const auto it = annotations.find(image.id);
    if (it != annotations.end()) pairs.add(image, it->second, shapes_of(it->second));
  }
  return std::move(pairs).finish();
}

}  // namespace kestrova::validator::rules::suspicion
