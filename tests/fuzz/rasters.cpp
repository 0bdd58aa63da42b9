// TIFF and DICOM files: inspection, then decoding when the file describes a small raster (a big
// one would only measure the allocator). The first byte's low bit picks the file name, which
// decides the reader, as it does for an imported file.
#include <cstddef>
#include <cstdint>

#include "kestrova/image_engine/scientific/dicom_decode.hpp"
#include "kestrova/image_engine/scientific/inspection.hpp"
#include "kestrova/image_engine/scientific/raster_cache.hpp"
#include "support/scratch.hpp"

namespace sci = kestrova::image_engine::scientific;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool dicom = (data[0] & 1) != 0;
  const auto& root = kestrova::fuzz::fresh_folder();
  const auto path = root / (dicom ? "image.dcm" : "image.tif");
  kestrova::fuzz::write_file(path, kestrova::fuzz::as_text(data + 1, size - 1));

  auto metadata = sci::inspect_raster(path);
  if (!metadata) return 0;
  if (metadata->width == 0 || metadata->height == 0) kestrova::fuzz::fail("raster of no pixels described");
  const std::uint64_t samples = std::uint64_t{metadata->width} * metadata->height * metadata->channels.size();
  if (samples > (std::uint64_t{1} << 22)) return 0;
  auto raster = dicom ? sci::decode_dicom(path) : sci::decode_tiff(path);
  if (!raster) return 0;
  const auto& decoded = (*raster)->metadata;
  if ((*raster)->samples.size() != std::uint64_t{decoded.width} * decoded.height * decoded.channels.size())
    kestrova::fuzz::fail("decoded sample count differs from the raster's own size");
  return 0;
}
