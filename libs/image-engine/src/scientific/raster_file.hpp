#pragma once
// Opening a raster file without blocking on a FIFO or a device, and a libtiff handle over it
// whose errors are kept per handle (imports inspect on several threads at once).

#include <tiffio.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "kestrova/platform/fd_io.hpp"

namespace kestrova::image_engine::scientific::detail {

inline constexpr std::uint64_t kDecodedImageLimit = 536870912;  // 512 MiB, in the file's sample type
inline constexpr std::uint64_t kEntryLimit = 8388608;           // 8 MiB for one directory entry
inline constexpr std::uint64_t kIntermediateLimit = 134217728;  // 128 MiB for one compressed buffer
inline constexpr const char* kLimitsExceeded = "decoder limits exceeded";
inline constexpr const char* kNotRegularFile = "not a regular file";

// A read-only descriptor of a regular file (the caller owns it), or the reason: the system's
// error text, or kNotRegularFile. O_NONBLOCK keeps a FIFO from stalling the open.
std::expected<int, std::string> open_regular_file(const std::filesystem::path& path);

struct TiffErrors {
  std::string first;
  bool limit_hit = false;
  // The first error's text, kLimitsExceeded for an allocation over the open options' cap, or
  // `fallback` when libtiff said nothing.
  std::string reason(const char* fallback) const;
};

struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};

class TiffHandle {
 public:
  TIFF* get() const { return tif_.get(); }
  const TiffErrors& errors() const { return *errors_; }
  std::string reason(const char* fallback) const { return errors_->reason(fallback); }

 private:
  friend std::expected<TiffHandle, std::string> open_tiff(const std::filesystem::path& path);
  std::unique_ptr<TiffErrors> errors_;  // stable address for the handlers
  std::unique_ptr<TIFF, TiffCloser> tif_;
};

// Header and first directory read, with the intermediate cap set; without memory mapping so the
// file's pages do not count against the process.
std::expected<TiffHandle, std::string> open_tiff(const std::filesystem::path& path);

}  // namespace kestrova::image_engine::scientific::detail
