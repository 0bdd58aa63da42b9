// The dataset description file and the class-list files beside it, read from any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kestrova/formats/yolo/data_yaml.hpp"
#include "support/scratch.hpp"

namespace data_yaml = kestrova::formats::yolo::data_yaml;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = kestrova::fuzz::as_text(data, size);
  for (const char* name : {"data.yaml", "classes.txt"}) {
    auto raw = data_yaml::read_raw_text(text, name, name);
    if (raw && raw->names) (void)data_yaml::classes_of(*raw->names);
  }
  (void)data_yaml::infer_classes_from_labels::max_class_id(text);
  return 0;
}
