// The header size probe of JPEG and PNG files: the same bytes under both names.
#include <cstddef>
#include <cstdint>

#include "kestrova/image_engine/dimensions.hpp"
#include "support/scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& root = kestrova::fuzz::fresh_folder();
  for (const char* name : {"image.jpg", "image.png"}) {
    kestrova::fuzz::write_file(root / name, kestrova::fuzz::as_text(data, size));
    (void)kestrova::image_engine::read_image_dimensions(root / name);
  }
  return 0;
}
