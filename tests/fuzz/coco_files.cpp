// COCO annotation files, detection and polygon, through the parsers and the whole import (the
// images folder is empty, so every image goes the unreadable-file road after its path checks).
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "kestrova/formats/coco/detection.hpp"
#include "kestrova/formats/coco/polygon.hpp"
#include "support/scratch.hpp"

namespace coco = kestrova::formats::coco;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = kestrova::fuzz::as_text(data, size);
  (void)coco::detection::parse_coco_detection_file(text);
  (void)coco::polygon::parse_coco_polygon_file(text);

  const auto& root = kestrova::fuzz::fresh_folder();
  const std::filesystem::path annotations = root / "annotations" / "instances.json";
  kestrova::fuzz::write_file(annotations, text);
  std::filesystem::create_directories(root / "images");
  static const auto user = kestrova::domain::UserId::generate();
  const auto controls = kestrova::platform::work::Controls{};
  const std::filesystem::path files[] = {annotations};
  (void)coco::detection::import_coco_detection_multi_controlled(root, root / "images", files, controls, user);
  (void)coco::polygon::import_coco_polygon_multi_controlled(root, root / "images", files, controls, user);
  return 0;
}
