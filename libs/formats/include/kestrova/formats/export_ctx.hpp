#pragma once
// What the caller hands to every exporter: its controls, whose cancel and progress are both
// called on the exporter's thread, and the dataset's folder.

#include <cstdint>
#include <filesystem>

#include "kestrova/platform/work.hpp"

namespace kestrova::formats {

struct ExportCtx {
  // Progress counts images finished so far and images to export in total.
  platform::work::Controls controls;
  // The dataset's folder: no source image is read through a link out of it. Empty: the source
  // images folder itself.
  std::filesystem::path dataset_root;

  bool cancelled() const { return controls.cancelled(); }
  void report(std::uint64_t done, std::uint64_t total) const { controls.progress({.done = done, .total = total}); }
};

}  // namespace kestrova::formats
