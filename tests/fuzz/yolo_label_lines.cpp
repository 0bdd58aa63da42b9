// YOLO label files in every dialect. The first byte picks the dialect (and the keypoint count of
// a pose file); the rest is the file's text, read line by line as an import does.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kestrova/formats/yolo/detection.hpp"
#include "kestrova/formats/yolo/line_rules.hpp"
#include "kestrova/formats/yolo/obb.hpp"
#include "kestrova/formats/yolo/pose.hpp"
#include "kestrova/formats/yolo/segmentation.hpp"
#include "support/scratch.hpp"

namespace yolo = kestrova::formats::yolo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const auto text = kestrova::fuzz::as_text(data + 1, size - 1);
  static const yolo::line_rules::ClassSet classes{0, 1, 2, 4294967295U};
  const std::uint32_t keypoints = 1 + (selector >> 2) % 17;

  yolo::line_rules::for_each_label_line(text, [&](std::uint64_t, std::string_view line) {
    switch (selector & 3) {
      case 0: {
        auto parsed = yolo::detection::parse_detection_line(line, classes);
        if (parsed && !classes.contains(parsed->class_id)) kestrova::fuzz::fail("undefined class accepted", line);
        break;
      }
      case 1: {
        auto parsed = yolo::segmentation::parse_segmentation_line(line, classes);
        if (parsed && parsed->points.size() < 3) kestrova::fuzz::fail("polygon of fewer than 3 points", line);
        break;
      }
      case 2:
        (void)yolo::obb::parse_obb_line(line, classes);
        break;
      default: {
        auto parsed = yolo::pose::parse_pose_line(line, classes, keypoints, 640.0, 480.0);
        if (parsed && parsed->keypoints.size() != keypoints) kestrova::fuzz::fail("keypoint count differs", line);
        break;
      }
    }
    (void)yolo::line_rules::quote_field(line);
  });
  return 0;
}
