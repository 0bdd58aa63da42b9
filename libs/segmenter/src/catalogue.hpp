#pragma once
// Where each model file comes from and what it must be: the one table of addresses, digests and
// sizes. The files of one model stand together, in download order.

#include <span>
#include <string_view>

#include "kestrova/segmenter/registry.hpp"

namespace kestrova::segmenter::registry::detail {

struct CatalogueRow {
  std::string_view model_id;
  ModelFile file;
};

// Digests not yet taken from the published files are all zeros: such a file fails its check
// after download and is never installed.
inline constexpr std::string_view kUnconfirmed = "0000000000000000000000000000000000000000000000000000000000000000";

#define KESTROVA_HUB(repo, path) "https://huggingface.co/" repo "/resolve/main/" path

inline constexpr CatalogueRow kCatalogue[] = {
    {"sam2.1-hiera-small",
     {KESTROVA_HUB("onnx-community/sam2.1-hiera-small-ONNX", "onnx/vision_encoder_uint8.onnx"),
      "vision_encoder_uint8.onnx", kUnconfirmed, 577473}},
    {"sam2.1-hiera-small",
     {KESTROVA_HUB("onnx-community/sam2.1-hiera-small-ONNX", "onnx/vision_encoder_uint8.onnx_data"),
      "vision_encoder_uint8.onnx_data", kUnconfirmed, 59730848}},
    {"sam2.1-hiera-small",
     {KESTROVA_HUB("onnx-community/sam2.1-hiera-small-ONNX", "onnx/prompt_encoder_mask_decoder_uint8.onnx"),
      "prompt_encoder_mask_decoder_uint8.onnx", kUnconfirmed, 290021}},
    {"sam2.1-hiera-small",
     {KESTROVA_HUB("onnx-community/sam2.1-hiera-small-ONNX", "onnx/prompt_encoder_mask_decoder_uint8.onnx_data"),
      "prompt_encoder_mask_decoder_uint8.onnx_data", kUnconfirmed, 8662016}},
    {"sam2.1-hiera-base-plus",
     {KESTROVA_HUB("onnx-community/sam2.1-hiera-base-plus-ONNX", "onnx/vision_encoder_uint8.onnx"),
      "vision_encoder_uint8.onnx", kUnconfirmed, 860093}},
    {"sam2.1-hiera-base-plus",
     {KESTROVA_HUB("onnx-community/sam2.1-hiera-base-plus-ONNX", "onnx/vision_encoder_uint8.onnx_data"),
      "vision_encoder_uint8.onnx_data", kUnconfirmed, 98862416}},
    {"sam2.1-hiera-base-plus",
     {KESTROVA_HUB("onnx-community/sam2.1-hiera-base-plus-ONNX", "onnx/prompt_encoder_mask_decoder_uint8.onnx"),
      "prompt_encoder_mask_decoder_uint8.onnx", kUnconfirmed, 290014}},
    {"sam2.1-hiera-base-plus",
     {KESTROVA_HUB("onnx-community/sam2.1-hiera-base-plus-ONNX", "onnx/prompt_encoder_mask_decoder_uint8.onnx_data"),
      "prompt_encoder_mask_decoder_uint8.onnx_data", kUnconfirmed, 8662016}},
    {"efficientsam-s",
     {KESTROVA_HUB("onnx-community/efficientsam-s-ONNX", "onnx/efficientsam_s_encoder.onnx"),
      "efficientsam_s_encoder.onnx", kUnconfirmed, 89558337}},
    {"efficientsam-s",
     {KESTROVA_HUB("onnx-community/efficientsam-s-ONNX", "onnx/efficientsam_s_decoder.onnx"),
      "efficientsam_s_decoder.onnx", kUnconfirmed, 16565728}},
    {"sam3-tracker-uint8",
     {KESTROVA_HUB("onnx-community/sam3-tracker-ONNX", "onnx/vision_encoder_uint8.onnx"), "vision_encoder_uint8.onnx",
      kUnconfirmed, 1557950}},
    {"sam3-tracker-uint8",
     {KESTROVA_HUB("onnx-community/sam3-tracker-ONNX", "onnx/vision_encoder_uint8.onnx_data"),
      "vision_encoder_uint8.onnx_data", kUnconfirmed, 527113216}},
    {"sam3-tracker-uint8",
     {KESTROVA_HUB("onnx-community/sam3-tracker-ONNX", "onnx/prompt_encoder_mask_decoder_uint8.onnx"),
      "prompt_encoder_mask_decoder_uint8.onnx", kUnconfirmed, 290018}},
    {"sam3-tracker-uint8",
     {KESTROVA_HUB("onnx-community/sam3-tracker-ONNX", "onnx/prompt_encoder_mask_decoder_uint8.onnx_data"),
      "prompt_encoder_mask_decoder_uint8.onnx_data", kUnconfirmed, 9776128}},
    {"sam3-tracker-fp16",
     {KESTROVA_HUB("onnx-community/sam3-tracker-ONNX", "onnx/vision_encoder_fp16.onnx"), "vision_encoder_fp16.onnx",
      kUnconfirmed, 1263005}},
    {"sam3-tracker-fp16",
     {KESTROVA_HUB("onnx-community/sam3-tracker-ONNX", "onnx/vision_encoder_fp16.onnx_data"),
      "vision_encoder_fp16.onnx_data", kUnconfirmed, 934729728}},
    {"sam3-tracker-fp16",
     {KESTROVA_HUB("onnx-community/sam3-tracker-ONNX", "onnx/prompt_encoder_mask_decoder_fp16.onnx"),
      "prompt_encoder_mask_decoder_fp16.onnx", kUnconfirmed, 229804}},
    {"sam3-tracker-fp16",
     {KESTROVA_HUB("onnx-community/sam3-tracker-ONNX", "onnx/prompt_encoder_mask_decoder_fp16.onnx_data"),
      "prompt_encoder_mask_decoder_fp16.onnx_data", kUnconfirmed, 11011072}},
};

#undef KESTROVA_HUB

// The files of one model: a view of their rows' `file` members is not possible without
// copying, so the rows are kept in a parallel array of files built at compile time.
template <std::size_t N>
struct FileTable {
  ModelFile files[N];
};

inline constexpr auto kFiles = [] {
  FileTable<std::size(kCatalogue)> t{};
  for (std::size_t i = 0; i < std::size(kCatalogue); ++i) t.files[i] = kCatalogue[i].file;
  return t;
}();

consteval std::span<const ModelFile> files_of(std::string_view model_id) {
  std::size_t first = std::size(kCatalogue), count = 0;
  for (std::size_t i = 0; i < std::size(kCatalogue); ++i) {
    if (kCatalogue[i].model_id != model_id) continue;
    if (count == 0) first = i;
    ++count;
  }
  return std::span<const ModelFile>(kFiles.files + first, count);
}

}  // namespace kestrova::segmenter::registry::detail
