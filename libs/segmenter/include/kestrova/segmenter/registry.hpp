#pragma once
// The fixed catalogue of promptable segmentation models. Entries are static for the life of
// the process; callers hold plain references to them.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kestrova::segmenter::registry {

enum class ModelFamily : std::uint8_t { Sam2 = 0, EfficientSam = 1, Sam3 = 2 };
enum class ModelLicense : std::uint8_t { Mit = 0, SamLicense = 1 };

struct ModelFile {
  std::string_view url;     // pinned to one revision, so the digest stays valid
  std::string_view name;    // the file name inside the model folder
  std::string_view sha256;  // 64 lower-case hexadecimal characters
  std::uint64_t size = 0;
};

struct ModelSpec {
  std::string_view id;
  std::string_view display_name;
  std::span<const ModelFile> files;  // download, installation and check order
  std::string_view encoder_file;
  std::string_view decoder_file;
  std::string_view notes;
  ModelFamily family = ModelFamily::Sam2;
  ModelLicense license = ModelLicense::Mit;
  bool can_use_accelerator = false;

  std::uint64_t total_bytes() const;
};

// Every model, in catalogue order.
std::span<const ModelSpec> models();

// Exact, byte-for-byte match of the whole id.
const ModelSpec* find(std::string_view id);

// Whether the published digest of every file is known: a file without one can never pass its
// check, so such a model can be neither downloaded nor installed.
bool checksums_known(const ModelSpec& model);

}  // namespace kestrova::segmenter::registry
