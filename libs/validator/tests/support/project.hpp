#pragma once
// A small project built in memory for the rule tables; ids rise in creation order.

#include <optional>
#include <string>
#include <vector>

#include "kestrova/validator/lib.hpp"

namespace kestrova::validator::testing {

using domain::ImageId;
using domain::AnnotationId;
using domain::Geometry;
using domain::geometry::Point;
using Json = platform::json::Value;

Geometry box(double x, double y, double w, double h);
Geometry obb(double cx, double cy, double w, double h, double angle);
Geometry polygon(std::vector<std::vector<Point>> rings);

struct Project {
  std::vector<domain::ImageRecord> images;
  AnnotationsByImage annotations;
  std::vector<domain::project::ClassDef> classes;
  MaskIdSet empty_masks;
  ImageIdSet missing_images;
  ContentHashes content_hashes;
  HostFacts host_facts;
  Thresholds thresholds = kDefaultThresholds;
  std::optional<domain::project::PoseSchema> pose_schema;

  ImageId image(std::string path = "", std::uint32_t width = 100, std::uint32_t height = 100,
                domain::DatasetSplit split = domain::DatasetSplit::Train);
  domain::ImageRecord& record(const ImageId& id);
  // Filed under `filed_under`, naming it too unless `names` is given.
  AnnotationId annotate(const ImageId& filed_under, Geometry geometry, domain::ClassId class_id = 0,
                        std::optional<ImageId> names = std::nullopt);
  void add_class(domain::ClassId id, std::string name);

  ValidationInput input() const;
  std::vector<Finding> run() const;
  // Findings of one rule group, as the group returns them.
  template <class Check>
  std::vector<Finding> group(Check&& check) const {
    return check(input());
  }
};

ImageId next_image_id();
AnnotationId next_annotation_id();

// The findings of `rule` only.
std::vector<Finding> of_rule(const std::vector<Finding>& findings, std::string_view rule);
// Rule ids in order.
std::vector<std::string> rules_of(const std::vector<Finding>& findings);
std::vector<std::string> messages_of(const std::vector<Finding>& findings);

}  // namespace kestrova::validator::testing
