#pragma once
// What the caller hands to every exporter: a cancellation test and a progress
// callback, both called on the exporter's thread.

#include <cstdint>
#include <filesystem>
#include <functional>

namespace kestrova::formats {

struct ExportCtx {
  // True once the export is to stop.
  std::function<bool()> is_cancelled;
  // Images finished so far, images to export in total.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  // The dataset's folder: no source image is read through a link out of it. Empty: the source
  // images folder itself.
  std::filesystem::path dataset_root;

  // The two calls, safe when the caller left a callable empty.
  bool cancelled() const { return is_cancelled && is_cancelled(); }
  void report(std::uint64_t done, std::uint64_t total) const {
    if (progress) progress(done, total);
  }
};

}  // namespace kestrova::formats
