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
// after download and is never installed. A digest that proves wrong can only do the same.
inline constexpr std::string_view kUnconfirmed = "0000000000000000000000000000000000000000000000000000000000000000";

// Each address names one fixed revision of its hub repository, so that its digest stays valid.
#define KESTROVA_HUB(repo, revision) "https://huggingface.co/" repo "/resolve/" revision "/"
#define KESTROVA_SAM21_SMALL \
  KESTROVA_HUB("onnx-community/sam2.1-hiera-small-ONNX", "a7df49d8de14b9d2e4504d1687b0d568f905fd8d") "onnx/"
#define KESTROVA_SAM21_BASE_PLUS \
  KESTROVA_HUB("onnx-community/sam2.1-hiera-base-plus-ONNX", "bab18593f44e652f04cf18b60b3690f60e8996b0") "onnx/"
#define KESTROVA_EFFICIENTSAM KESTROVA_HUB("yunyangx/EfficientSAM", "1cf49585c39567bfc49e991ab8eb31f491ad4877")
#define KESTROVA_SAM3 \
  KESTROVA_HUB("onnx-community/sam3-tracker-ONNX", "429305c8a5b3de597243d919a07e4e6bdcd00ef7") "onnx/"

inline constexpr CatalogueRow kCatalogue[] = {
    {"sam2.1-hiera-small",
     {KESTROVA_SAM21_SMALL "vision_encoder_uint8.onnx", "vision_encoder_uint8.onnx",
      kUnconfirmed, 577473}},
    {"sam2.1-hiera-small",
     {KESTROVA_SAM21_SMALL "vision_encoder_uint8.onnx_data", "vision_encoder_uint8.onnx_data",
      "154519f6f0f118f1e48dba7afaecb9bac5917969b7d5daa01c5195342a4f95e4", 59730848}},
    {"sam2.1-hiera-small",
     {KESTROVA_SAM21_SMALL "prompt_encoder_mask_decoder_uint8.onnx", "prompt_encoder_mask_decoder_uint8.onnx",
      kUnconfirmed, 290021}},
    {"sam2.1-hiera-small",
     {KESTROVA_SAM21_SMALL "prompt_encoder_mask_decoder_uint8.onnx_data", "prompt_encoder_mask_decoder_uint8.onnx_data",
      kUnconfirmed, 8662016}},
    {"sam2.1-hiera-base-plus",
     {KESTROVA_SAM21_BASE_PLUS "vision_encoder_uint8.onnx", "vision_encoder_uint8.onnx",
      kUnconfirmed, 860093}},
    {"sam2.1-hiera-base-plus",
     {KESTROVA_SAM21_BASE_PLUS "vision_encoder_uint8.onnx_data", "vision_encoder_uint8.onnx_data",
      "ecef22cbdb519a7e153b7e4ddec37e64404229d38f5190bf76db20775c003a79", 98862416}},
    {"sam2.1-hiera-base-plus",
     {KESTROVA_SAM21_BASE_PLUS "prompt_encoder_mask_decoder_uint8.onnx", "prompt_encoder_mask_decoder_uint8.onnx",
      kUnconfirmed, 290014}},
    {"sam2.1-hiera-base-plus",
     {KESTROVA_SAM21_BASE_PLUS "prompt_encoder_mask_decoder_uint8.onnx_data",
      "prompt_encoder_mask_decoder_uint8.onnx_data",
      kUnconfirmed, 8662016}},
    {"efficientsam-s",
     {KESTROVA_EFFICIENTSAM "efficientsam_s_encoder.onnx", "efficientsam_s_encoder.onnx",
      "3eea4544db4647570ca5bea8ab6bbe057f2fc767ad089c14b8f67f482a2493ed", 89558337}},
    {"efficientsam-s",
     {KESTROVA_EFFICIENTSAM "efficientsam_s_decoder.onnx", "efficientsam_s_decoder.onnx",
      "d40a537f617c8ced3b2034b6971bc16cc291c49d3d80f740a394cdb78f0e1d06", 16565728}},
    {"sam3-tracker-uint8",
     {KESTROVA_SAM3 "vision_encoder_uint8.onnx", "vision_encoder_uint8.onnx",
      kUnconfirmed, 1557950}},
    {"sam3-tracker-uint8",
     {KESTROVA_SAM3 "vision_encoder_uint8.onnx_data", "vision_encoder_uint8.onnx_data",
      kUnconfirmed, 527113216}},
    {"sam3-tracker-uint8",
     {KESTROVA_SAM3 "prompt_encoder_mask_decoder_uint8.onnx", "prompt_encoder_mask_decoder_uint8.onnx",
      kUnconfirmed, 290018}},
    {"sam3-tracker-uint8",
     {KESTROVA_SAM3 "prompt_encoder_mask_decoder_uint8.onnx_data", "prompt_encoder_mask_decoder_uint8.onnx_data",
      kUnconfirmed, 9776128}},
    {"sam3-tracker-fp16",
     {KESTROVA_SAM3 "vision_encoder_fp16.onnx", "vision_encoder_fp16.onnx",
      "f8c52be6de99124bb17f25792054406abc482ce3502166f948d5c5849cd14d02", 1263005}},
    {"sam3-tracker-fp16",
     {KESTROVA_SAM3 "vision_encoder_fp16.onnx_data", "vision_encoder_fp16.onnx_data",
      "4b021a4d3068c9e9153f2f2fcc9e6d280156228671c00ab6c2ddfa737da7f151", 934729728}},
    {"sam3-tracker-fp16",
     {KESTROVA_SAM3 "prompt_encoder_mask_decoder_fp16.onnx", "prompt_encoder_mask_decoder_fp16.onnx",
      "43241335a89e96cf3e933d31f0af41f2171e4f0ccba62a7d870fa9a5d7c77cc9", 229804}},
    {"sam3-tracker-fp16",
     {KESTROVA_SAM3 "prompt_encoder_mask_decoder_fp16.onnx_data", "prompt_encoder_mask_decoder_fp16.onnx_data",
      "3c89f8f56c140806d65c37ec7b25ac70407d52cbfe6d8d0accbc5fff7ead562d", 11011072}},
};

#undef KESTROVA_HUB
#undef KESTROVA_SAM21_SMALL
#undef KESTROVA_SAM21_BASE_PLUS
#undef KESTROVA_EFFICIENTSAM
#undef KESTROVA_SAM3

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
