/*
 * Reports mask annotations whose data could not be read, that have nothing painted, or whose size
 * differs from their image's. The walk goes image by image, looks up the image's annotations and
 * hands those with mask geometry to a per-mask check. That check reads no pixels: it relies on two
 * sets of mask ids that must be filled beforehand.
 */
#include "kestrova/validator/rules/segmentation.hpp"

#include "shape_pass.hpp"

namespace kestrova::validator::rules::segmentation {

using platform::json::Value;

void check_mask(const ValidationInput& input, const domain::ImageRecord& image,
                const domain::annotation::Annotation& annotation, const domain::geometry::Mask& mask,
                std::vector<Finding>& out) {
  const MaskIdSet& unloadable = input.host_facts->unloadable_masks;
  const MaskIdSet& empty = *input.empty_masks;
  const std::string& mask_id = mask.mask_ref.mask_id;
  auto add = [&](Finding&& f) { out.push_back(std::move(f).on_image(image.id).on_annotation(annotation.id)); };
  // Unreadable wins: a mask id in both sets is reported only as unreadable.
  if (unloadable.contains(mask_id)) {
    Value evidence = Value::object();
    evidence["maskId"] = mask_id;
    add(Finding::of("segmentation.mask_unreadable", "mask data could not be read")
            .advice("Restore the mask files from a backup before editing this annotation.")
            .with_evidence(std::move(evidence)));
  } else if (empty.contains(mask_id)) {
    add(Finding::of("segmentation.empty_mask", "mask annotation has no painted pixels")
            .advice("Paint the mask with the brush tool, or delete it."));
  }
  // Compares recorded sizes, so it runs whatever the branches above found, and one mask can get
  // two findings. A 640x470 mask on a 640x480 image is reported, since either side differing is
  // enough.
  if (mask.width != image.width || mask.height != image.height) {
    Value evidence = Value::object();
    evidence["imageHeight"] = image.height;
    evidence["imageWidth"] = image.width;
    evidence["maskHeight"] = mask.height;
    evidence["maskWidth"] = mask.width;
    add(Finding::of("segmentation.mask_image_dimension_mismatch",
                    "mask is " + std::to_string(mask.width) + "x" + std::to_string(mask.height) +
                        " but the image is " + std::to_string(image.width) + "x" + std::to_string(image.height))
            .advice("Re-derive the mask from the image (this should not happen through normal editing).")
            .with_evidence(std::move(evidence)));
  }
}

std::vector<Finding> check(const ValidationInput& input) {
  std::vector<Finding> out;
  const AnnotationsByImage& annotations = *input.annotations;
  for (const auto& image : input.images) {
    const auto it = annotations.find(image.id);
    // An image without an entry has no annotations to check.
    if (it == annotations.end()) continue;
    for (const auto& annotation : it->second)
      if (const auto* mask = annotation.geometry.get_if<domain::geometry::Mask>())
        check_mask(input, image, annotation, *mask, out);
  }
  return out;
}

}  // namespace kestrova::validator::rules::segmentation
