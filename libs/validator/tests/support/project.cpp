/*
 * Builds small projects in memory for the validator's tests. Tests append images, annotations and
 * classes, or set the other members directly; input() then gathers them for a rule check, while
 * run() sends them through the whole validator and keeps its findings. The free functions cut
 * those findings down to one rule, to rule ids or to messages, keeping their order so that tests
 * can compare whole lists.
 */
#include "support/project.hpp"

namespace kestrova::validator::testing {

namespace {
// Images and annotations draw from this one sequence, so an id depends on everything created
// earlier in the process, other tests included. Compare ids with those returned, not with fixed
// values.
std::uint64_t counter = 0;
}

ImageId next_image_id() { return ImageId(platform::Ulid(1, ++counter)); }
AnnotationId next_annotation_id() { return AnnotationId(platform::Ulid(2, ++counter)); }

Geometry box(double x, double y, double w, double h) { return domain::geometry::Box{x, y, w, h}; }
Geometry obb(double cx, double cy, double w, double h, double angle) {
  return domain::geometry::OrientedBox{cx, cy, w, h, angle};
}
Geometry polygon(std::vector<std::vector<Point>> rings) { return domain::geometry::Polygon{std::move(rings)}; }

ImageId Project::image(std::string path, std::uint32_t width, std::uint32_t height, domain::DatasetSplit split) {
  domain::ImageRecord r;
  r.id = next_image_id();
  // The count is read before the push, so the first unnamed image is img0.png and the next
  // img1.png.
  r.relative_path = path.empty() ? "img" + std::to_string(images.size()) + ".png" : std::move(path);
  r.width = width;
  r.height = height;
  r.split = split;
  images.push_back(std::move(r));
  return images.back().id;
}

// The reference points into images, so a later image() call may invalidate it.
domain::ImageRecord& Project::record(const ImageId& id) {
  for (auto& r : images)
    if (r.id == id) return r;
  return images.front();
}

AnnotationId Project::annotate(const ImageId& filed_under, Geometry geometry, domain::ClassId class_id,
                               std::optional<ImageId> names) {
  domain::annotation::Annotation a;
  a.id = next_annotation_id();
  // With `names` given, the annotation names one image while lying in another's list, which makes
  // a mismatched project possible.
  a.image_id = names.value_or(filed_under);
  a.class_id = class_id;
  a.geometry = std::move(geometry);
  annotations[filed_under].push_back(a);
  return a.id;
}

void Project::add_class(domain::ClassId id, std::string name) { classes.push_back({id, std::move(name), "#FFFFFF"}); }

// The pose schema goes in as a pointer into this project, so the project must outlive the input.
ValidationInput Project::input() const {
  return ValidationInput{.images = images,
                         .annotations = annotations,
                         .classes = classes,
                         .empty_masks = empty_masks,
                         .missing_images = missing_images,
                         .content_hashes = content_hashes,
                         .host_facts = host_facts,
                         .thresholds = thresholds,
                         .pose_schema = pose_schema ? &*pose_schema : nullptr};
}

std::vector<Finding> Project::run() const { return run_validation_summarised(input()).findings; }

std::vector<Finding> of_rule(const std::vector<Finding>& findings, std::string_view rule) {
  std::vector<Finding> out;
  for (const auto& f : findings)
    if (f.rule_id == rule) out.push_back(f);
  return out;
}

std::vector<std::string> rules_of(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.rule_id);
  return out;
}

std::vector<std::string> messages_of(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.message);
  return out;
}

}  // namespace kestrova::validator::testing
