/*
 * Works out bounds and shapes of annotations for use by the rules, and reports empty images,
 * unused or rare classes, annotations far from their class's usual size, and images that are too
 * small or too stretched. SizeSamples::add stores each shape's share of its image, and outliers,
 * called after the last add, compares the shares with their class's median, reading them back in
 * the order they were stored. check gathers its inputs itself and ends in check_walked, which a
 * caller that already has the empty images, counts and outliers can use directly.
 */
#include "kestrova/validator/rules/quality.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "kestrova/validator/geom_util.hpp"
#include "../per_class.hpp"
#include "shape_pass.hpp"
#include "text.hpp"

namespace kestrova::validator::rules {

namespace {

// Geometry::bounding_box of points that are all finite and none zero, where std::fmin and
// std::fmax can only pick the smaller or the larger value (equal ones are the same number), so
// plain comparisons find it without a library call per coordinate. Nothing where that does not
// hold, for bounding_box to decide.
template <class Visit>
std::optional<geom_util::Bounds> plain_bounds(Visit&& for_each_point) {
  // Starting from reversed infinities lets the first finite point replace all four edges.
  constexpr double inf = std::numeric_limits<double>::infinity();
  geom_util::Bounds b{inf, inf, -inf, -inf};
  bool plain = true;
  bool any = false;
  for_each_point([&](const domain::geometry::Point& p) {
    any = true;
    // Once false, this stays false for the rest of the walk. Zero is excluded because 0.0 and -0.0
    // compare equal, so a plain comparison would keep whichever came first.
    plain = plain && std::isfinite(p.x) && std::isfinite(p.y) && p.x != 0 && p.y != 0;
    b.min_x = p.x < b.min_x ? p.x : b.min_x;
    b.min_y = p.y < b.min_y ? p.y : b.min_y;
    b.max_x = p.x > b.max_x ? p.x : b.max_x;
    b.max_y = p.y > b.max_y ? p.y : b.max_y;
  });
  // Without the test for any, a geometry with no points would return the infinities it started
  // from.
  if (!plain || !any) return std::nullopt;
  return b;
}

}  // namespace

// Gives the axis-aligned bounds, or nothing when there are none or an edge is not finite, so
// callers can do arithmetic on the result freely. Polygons and rotated boxes try the quick path
// first; other types, and points the quick path refuses, go through bounding_box.
std::optional<geom_util::Bounds> finite_bounds(const domain::Geometry& geometry) {
  if (const auto* polygon = geometry.get_if<domain::geometry::Polygon>()) {
    auto plain = plain_bounds([&](auto&& visit) {
      for (const auto& ring : polygon->rings)
        for (const auto& point : ring) visit(point);
    });
    if (plain) return plain;
  } else if (const auto* obb = geometry.get_if<domain::geometry::OrientedBox>()) {
    const auto corners = domain::geometry::oriented_box_corners(*obb);
    auto plain = plain_bounds([&](auto&& visit) {
      for (const auto& point : corners) visit(point);
    });
    if (plain) return plain;
  }
  const auto box = geometry.bounding_box();
  if (!box) return std::nullopt;
  // Puts the edges in order should they come back reversed: a min_x of 10 with a max_x of 4
  // becomes 4 and 10.
  const geom_util::Bounds b{std::min(box->min_x, box->max_x), std::min(box->min_y, box->max_y),
                            std::max(box->min_x, box->max_x), std::max(box->min_y, box->max_y)};
  if (!std::isfinite(b.min_x) || !std::isfinite(b.min_y) || !std::isfinite(b.max_x) || !std::isfinite(b.max_y))
    return std::nullopt;
  return b;
}

// Pushes an entry for every annotation, with or without a shape, so entry i belongs to list[i].
// SizeSamples::add indexes both by the same number and would mix up annotations if one were
// skipped.
ListShapes shapes_of(const AnnotationList& list) {
  ListShapes out;
  for (const auto& annotation : list) {
    auto shape = geom_util::shape_of(annotation.geometry);
    const auto bounds = shape ? finite_bounds(annotation.geometry) : std::nullopt;
    out.push({std::move(shape), bounds});
  }
  return out;
}

}  // namespace kestrova::validator::rules

namespace kestrova::validator::rules::quality {
namespace {

using platform::json::Value;

// Returns null when the image has no entry in the map. Otherwise the pointer borrows from the
// input.
const AnnotationList* list_of(const ValidationInput& input, const domain::ImageId& id) {
  const auto it = input.annotations->find(id);
  return it == input.annotations->end() ? nullptr : &it->second;
}

Value class_evidence(const domain::project::ClassDef& c) {
  Value evidence = Value::object();
  evidence["classId"] = c.id;
  evidence["className"] = c.name;
  return evidence;
}

// The middle values as a sort in IEEE total order would place them.
double median_of(std::vector<double>& shares) {
  // shares must not be empty, or middle would be the end and could not be read. The search also
  // leaves the caller's vector reordered.
  const std::size_t n = shares.size();
  const auto middle = shares.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(shares.begin(), middle, shares.end(), geom_util::total_less);
  if (n % 2 == 1) return *middle;
  // For an even count, nth_element has left nothing before middle that is greater than it, so the
  // lower middle value is the largest of that part. For 4, 1, 3, 2 the two are 2 and 3, giving
  // 2.5.
  const double below = *std::max_element(shares.begin(), middle, geom_util::total_less);
  return (below + *middle) / 2;
}

}  // namespace

// Stores values in blocks of kBlock, so growing never copies earlier values. A new block starts
// whenever the count is a multiple of kBlock, including 0. Its memory is uninitialised, and only
// the first size_ values may be read.
void SizeSamples::Shares::push(double share) {
  if (size_ % kBlock == 0) blocks_.push_back(std::make_unique_for_overwrite<double[]>(kBlock));
  blocks_.back()[size_ % kBlock] = share;
  ++size_;
}

// Overwrites out with the values in the order they were pushed. The last block may be partly
// filled, so the copy length is cut to what is left: if kBlock were 4, ten values would be copied
// as 4, 4 and 2.
void SizeSamples::Shares::copy_to(std::vector<double>& out) const {
  out.resize(size_);
  for (std::size_t i = 0; i < size_; i += kBlock)
    std::copy_n(blocks_[i / kBlock].get(), std::min(kBlock, size_ - i), out.data() + i);
}

// Records one image's annotations. shapes must run parallel to list, and since the image and the
// list are kept by pointer, both must stay in place until outliers has run.
void SizeSamples::add(const domain::ImageRecord& image, const AnnotationList& list, Shapes shapes) {
  const double image_area = static_cast<double>(image.width) * static_cast<double>(image.height);
  // Without an image area there is no share to compute, so the image adds no samples.
  if (!(image_area > 0)) return;
  const std::size_t first = samples_.size();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!shapes.shapes[i]) continue;
    // A sample and its share are always pushed together, so a class's shares lie in the same order
    // as its samples. outliers depends on this to match them up again without storing a link.
    samples_.push_back({list[i].class_id, static_cast<std::uint32_t>(i)});
    shares_[list[i].class_id].push(shapes.areas[i] / image_area);
  }
  // A run marks where an image's samples begin. Images that added none get no run, so runs are
  // never empty and one ends where the next begins.
  if (samples_.size() > first) runs_.push_back({first, &image, &list});
}

// Finds the shares that differ from their class's median by more than the configured factor in
// either direction, and builds findings for the first cap of them in listing order. The others are
// only counted.
Outliers SizeSamples::outliers(const Thresholds& thresholds, std::uint64_t cap) {
  // 0 where a class has no median: such classes have no outliers.
  PerClass<double> medians;
  std::vector<double> scratch;  // the shares of one class, reordered by the median's search
  shares_.for_each([&](domain::ClassId class_id, Shares& shares) {
    // The test for zero matters when the configured minimum is 0, because median_of cannot take an
    // empty vector.
    if (shares.size() == 0 || shares.size() < thresholds.size_outlier_min_samples) return;
    shares.copy_to(scratch);
    medians[class_id] = median_of(scratch);
  });
  scratch = {};
  const double factor = thresholds.size_outlier_factor;
  // Holds indices into samples_ and runs_, from which image, annotation and class are looked up
  // when needed, plus the share, which could not be found again directly from the sample.
  struct Hit {
    std::size_t sample;
    std::size_t run;
    double share;
  };
  auto median_of_hit = [&](const Hit& hit) { return medians.get(samples_[hit.sample].class_id); };
  auto ratio_of = [&](const Hit& hit) { return hit.share / median_of_hit(hit); };
  auto image_of = [&](const Hit& hit) -> const domain::ImageId& { return runs_[hit.run].image->id; };
  auto annotation_of = [&](const Hit& hit) -> const domain::AnnotationId& {
    return (*runs_[hit.run].list)[samples_[hit.sample].index].id;
  };
  auto message_of = [](double ratio) {
    return "annotation is " + text::fixed(ratio, 1) + "x its class's typical size \u2014 worth a second look";
  };
  // The listing order: image, annotation, message; ties keep the order found.
  auto listed_before = [&](const Hit& a, const Hit& b) {
    if (image_of(a) != image_of(b)) return image_of(a) < image_of(b);
    if (annotation_of(a) != annotation_of(b)) return annotation_of(a) < annotation_of(b);
    const double ratio_a = ratio_of(a), ratio_b = ratio_of(b);
    // Messages are built just when the ratios differ, which spares formatting equal ones.
    // Different ratios can still round to the same text, and then the order found decides.
    if (ratio_a != ratio_b)
      if (const int c = message_of(ratio_a).compare(message_of(ratio_b)); c != 0) return c < 0;
    return a.sample < b.sample;
  };
  // The first `cap` in listing order, kept in a heap whose top is the last of them: hits come
  // mostly in listing order, so each later one is turned away after one comparison.
  std::vector<Hit> kept;
  std::uint64_t found = 0;
  PerClass<std::size_t> next_share;  // each class's shares come in the order found
  for (std::size_t r = 0; r < runs_.size(); ++r) {
    const std::size_t end = r + 1 < runs_.size() ? runs_[r + 1].first : samples_.size();
    for (std::size_t i = runs_[r].first; i < end; ++i) {
      const Sample& s = samples_[i];
      // The position must advance for every sample, including those skipped below, or later
      // samples would read the wrong share. With classes A, B, A, the third sample reads A's
      // second share.
      const double share = shares_[s.class_id][next_share[s.class_id]++];
      const double median = medians.get(s.class_id);
      // Covers both a class with too few samples and a median that really is zero, neither of
      // which can be divided by.
      if (!(median > 0)) continue;
      const double ratio = share / median;
      // With a factor of 10 and a median of 0.02, a share of 0.25 (ratio 12.5) and one of 0.001
      // (ratio 0.05) are outliers, while 0.1 (ratio 5) is not.
      if (!(ratio < 1 / factor || ratio > factor)) continue;
      ++found;
      const Hit hit{i, r, share};
      // The heap grows until it holds cap hits. With a cap of 0 it stays empty, and the test in
      // the other branch keeps front() from being called on it.
      if (kept.size() < cap) {
        kept.push_back(hit);
        std::push_heap(kept.begin(), kept.end(), listed_before);
      } else if (!kept.empty() && listed_before(hit, kept.front())) {
        // pop_heap moves the hit that comes last in listing order to the back, where the new one
        // overwrites it before the heap is restored.
        std::pop_heap(kept.begin(), kept.end(), listed_before);
        kept.back() = hit;
        std::push_heap(kept.begin(), kept.end(), listed_before);
      }
    }
  }
  Outliers out;
  // With 12 outliers found and a cap of 5, this is 7.
  out.unbuilt = found - kept.size();
  // The heap order means nothing to a reader, so the survivors go back to the order found.
  std::sort(kept.begin(), kept.end(), [](const Hit& a, const Hit& b) { return a.sample < b.sample; });
  out.findings.reserve(kept.size());
  for (const Hit& hit : kept) {
    const double median = median_of_hit(hit);
    const double ratio = ratio_of(hit);
    Value evidence = Value::object();
    evidence["areaShare"] = text::number(hit.share);
    evidence["classMedianAreaShare"] = text::number(median);
    evidence["ratio"] = text::number(ratio);
    out.findings.push_back(Finding::of(kSizeOutlier, message_of(ratio))
                               .on_image(image_of(hit))
                               .on_annotation(annotation_of(hit))
                               .advice("Verify this annotation's size is correct.")
                               .with_evidence(std::move(evidence)));
  }
  return out;
}

// Passes the largest possible cap, so nothing is left unbuilt and that count can be ignored.
std::vector<Finding> size_outliers(const ValidationInput& input) {
  SizeSamples samples;
  for (const auto& image : input.images)
    if (const auto* list = list_of(input, image.id)) samples.add(image, *list, shapes_of(*list));
  return samples.outliers(input.thresholds, std::numeric_limits<std::uint64_t>::max()).findings;
}

// A missing list and an empty one mean the same here. Approved and skipped images are exempt,
// since having no annotations there is taken as a decision.
std::optional<Finding> empty_image(const domain::ImageRecord& image, const AnnotationList* list) {
  if (image.workflow_status == domain::WorkflowStatus::Approved || image.workflow_status == domain::WorkflowStatus::Skipped)
    return std::nullopt;
  if (list && !list->empty()) return std::nullopt;
  return Finding::of("quality.empty_image", "image has no annotations")
      .on_image(image.id)
      .advice("Annotate this image, or approve it if it's intentionally empty.");
}

std::vector<Finding> check(const ValidationInput& input) {
  std::vector<Finding> empty_images;
  ClassCounts counts;
  for (const auto& image : input.images) {
    const auto* list = list_of(input, image.id);
    if (auto finding = empty_image(image, list)) empty_images.push_back(std::move(*finding));
    if (list) counts.add(image, *list);
  }
  return check_walked(input, std::move(empty_images), counts, size_outliers(input));
}

// Puts the findings together in a fixed order: empty images, unused classes, imbalance, size
// outliers, then image dimensions. counts must cover the same images as input, or classes would
// wrongly appear unused or rare.
std::vector<Finding> check_walked(const ValidationInput& input, std::vector<Finding> empty_images,
                                  const ClassCounts& counts, std::vector<Finding> outliers) {
  std::vector<Finding> out = std::move(empty_images);
  auto count_of = [&](domain::ClassId id) { return counts.of(id); };

  for (const auto& c : input.classes)
    if (count_of(c.id) == 0)
      out.push_back(Finding::of("quality.class_unused", "class \"" + c.name + "\" has no annotations")
                        .advice("Label some examples, or remove the class so exports do not carry an empty one.")
                        .with_evidence(class_evidence(c)));

  std::uint64_t largest = 0;
  // The maximum is taken over the project's own classes, so annotations with an undefined class id
  // do not raise it. If it stays 0, the test below skips the imbalance check and its division.
  for (const auto& c : input.classes) largest = std::max(largest, count_of(c.id));
  if (largest > 0) {
    for (const auto& c : input.classes) {
      const std::uint64_t count = count_of(c.id);
      // A class without annotations was already reported as unused.
      if (count == 0) continue;
      // With 3 annotations against 100 for the largest class the share is 0.03, which is reported
      // under a limit of 0.05. A share equal to the limit passes.
      if (!(static_cast<double>(count) / static_cast<double>(largest) < input.thresholds.imbalance_share)) continue;
      Value evidence = class_evidence(c);
      evidence["count"] = count;
      evidence["maxCount"] = largest;
      out.push_back(Finding::of("quality.class_imbalance", "class \"" + c.name + "\" has only " +
                                                               std::to_string(count) + " annotations, versus " +
                                                               std::to_string(largest) + " for the most common class")
                        .advice("Collect more examples of this class, or accept the imbalance.")
                        .with_evidence(std::move(evidence)));
    }
  }

  std::move(outliers.begin(), outliers.end(), std::back_inserter(out));

  for (const auto& image : input.images) {
    const std::uint32_t short_side = std::min(image.width, image.height);
    const std::uint32_t long_side = std::max(image.width, image.height);
    const bool low = short_side < input.thresholds.min_image_side_px;
    // The check on short_side prevents a division by zero, which low does not rule out when the
    // configured minimum is 0. A 2000 x 100 image has a ratio of 20, whichever way it is turned.
    if (!low && !(short_side > 0 && static_cast<double>(long_side) / static_cast<double>(short_side) >
                                         input.thresholds.max_image_aspect))
      continue;
    Value evidence = Value::object();
    evidence["width"] = image.width;
    evidence["height"] = image.height;
    const std::string size = std::to_string(image.width) + "x" + std::to_string(image.height);
    // Low resolution takes precedence, so an image that is both small and stretched gets one
    // finding, not two.
    if (low) {
      out.push_back(Finding::of("quality.low_resolution", "image is only " + size + " pixels")
                        .on_image(image.id)
                        .advice("Images this small rarely carry enough detail to label or train on.")
                        .with_evidence(std::move(evidence)));
    } else {
      out.push_back(
          Finding::of("quality.extreme_image_aspect", "image is " + size + ", far longer than it is wide")
              .on_image(image.id)
              .advice("Check this is a real image and not a strip or a damaged export; training resizes it badly.")
              .with_evidence(std::move(evidence)));
    }
  }
  return out;
}

}  // namespace kestrova::validator::rules::quality
