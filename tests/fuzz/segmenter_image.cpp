// Decoding for the segmentation encoder: the same bytes under a JPEG and a PNG name. A decoded
// image is RGB and came from at most 512 MiB of samples in the file's own layout.
#include <cstddef>
#include <cstdint>

#include "commands/segmenter/decode.hpp"
#include "support/scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& root = kestrova::fuzz::fresh_folder();
  for (const char* name : {"image.jpg", "image.png"}) {
    kestrova::fuzz::write_file(root / name, kestrova::fuzz::as_text(data, size));
    auto image = kestrova::desktop::commands::segmenter::decode_for_segmenter(root / name);
    if (!image) continue;
    const std::uint64_t pixels = std::uint64_t{image->width} * image->height;
    if (image->pixels.size() != pixels * 3) kestrova::fuzz::fail("a decoded image is not RGB");
    if (pixels > 536870912ULL) kestrova::fuzz::fail("a decoded image passed the size cap");
  }
  return 0;
}
