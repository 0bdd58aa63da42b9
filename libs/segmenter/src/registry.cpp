/*
 * Holds the fixed list of segmentation models, built at compile time, and answers questions about
 * it. models() gives a view of the whole table and find() a pointer into it; both stay valid until
 * the process ends, because the table is static and constant. The size and checksum queries walk
 * the file list that each row gets from files_of.
 */
#include "kestrova/segmenter/registry.hpp"

#include "catalogue.hpp"

namespace kestrova::segmenter::registry {
namespace {

using detail::files_of;

// Each row writes its id twice, as the key that find() compares and as the argument of files_of,
// so the two must change together.
constexpr ModelSpec kModels[] = {
    {"sam2.1-hiera-small", "SAM 2.1 (Small)", files_of("sam2.1-hiera-small"), "vision_encoder_uint8.onnx",
     "prompt_encoder_mask_decoder_uint8.onnx",
     "Meta SAM 2.1 Hiera architecture. Fast (~350ms on CPU) with sharp boundaries and high precision.",
     ModelFamily::Sam2, ModelLicense::Mit, false},
    {"sam2.1-hiera-base-plus", "SAM 2.1 (Base+)", files_of("sam2.1-hiera-base-plus"), "vision_encoder_uint8.onnx",
     "prompt_encoder_mask_decoder_uint8.onnx",
     "Larger Hiera backbone than Small: sharper boundaries for about 1.6\u00d7 the prepare time and 40 MB more. "
     "Same CPU-only quantized build.",
     ModelFamily::Sam2, ModelLicense::Mit, false},
    {"efficientsam-s", "EfficientSAM (Small)", files_of("efficientsam-s"), "efficientsam_s_encoder.onnx",
     "efficientsam_s_decoder.onnx",
     "ByteDance SAMI-distilled ViT-Small (~106 MB). Fast (~200ms on CPU) with strong edge retention.",
     ModelFamily::EfficientSam, ModelLicense::Mit, true},
    {"sam3-tracker-uint8", "SAM 3", files_of("sam3-tracker-uint8"), "vision_encoder_uint8.onnx",
     "prompt_encoder_mask_decoder_uint8.onnx",
     "Best quality, and the fastest on a CPU. Runs on CPU (with ARM NEON on Apple Silicon).", ModelFamily::Sam3,
     ModelLicense::SamLicense, false},
    {"sam3-tracker-fp16", "SAM 3 (GPU)", files_of("sam3-tracker-fp16"), "vision_encoder_fp16.onnx",
     "prompt_encoder_mask_decoder_fp16.onnx",
     "Same quality as SAM 3, for NVIDIA GPUs (CUDA) and DirectML. Slow and power-hungry without one \u2014 about "
     "25x SAM 2.1 Small per image.",
     ModelFamily::Sam3, ModelLicense::SamLicense, true},
};

}  // namespace

std::uint64_t ModelSpec::total_bytes() const {
  std::uint64_t total = 0;
  for (const ModelFile& f : files) total += f.size;
  return total;
}

std::span<const ModelSpec> models() { return kModels; }

// An exact, case-sensitive match in table order. An unknown id gives a null pointer, which callers
// have to test before use.
const ModelSpec* find(std::string_view id) {
  for (const ModelSpec& m : kModels)
    if (m.id == id) return &m;
  return nullptr;
}

// A single file that still carries the unconfirmed marker makes the answer false; a model without
// files would give true.
bool checksums_known(const ModelSpec& model) {
  for (const ModelFile& f : model.files)
    if (f.sha256 == detail::kUnconfirmed) return false;
  return true;
}

}  // namespace kestrova::segmenter::registry
