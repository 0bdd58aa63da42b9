/*
 * Opens raster files as descriptors checked to be regular files and wraps them in libtiff handles
 * that each carry their own error record. open_tiff takes a descriptor from open_regular_file,
 * sets the allocation cap and the handlers, and gives the descriptor up once libtiff has opened
 * it. Errors from later calls on the handle also reach keep_error, and TiffErrors::reason picks
 * the text to report.
 */
#include "scientific/raster_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "kestrova/platform/os_error.hpp"

namespace kestrova::image_engine::scientific::detail {
namespace {

int keep_error(TIFF*, void* user_data, const char*, const char* format, va_list args) {
  auto* errors = static_cast<TiffErrors*>(user_data);
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  const std::string message(text);
  // libtiff's sentence for an allocation refused by TIFFOpenOptionsSetMaxSingleMemAlloc.
  if (message.find("byte limit defined in open options") != std::string::npos) errors->limit_hit = true;
  // The first message stays, though a later one can still set limit_hit.
  if (errors->first.empty()) errors->first = message;
  return 1;  // handled: the process-wide handler stays silent
}

int drop_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct OptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

}  // namespace

std::string TiffErrors::reason(const char* fallback) const {
  // The limit wins over the first message, so callers see the same text whatever libtiff reported
  // earlier.
  if (limit_hit) return kLimitsExceeded;
  return first.empty() ? std::string(fallback) : first;
}

std::expected<int, std::string> open_regular_file(const std::filesystem::path& path) {
  platform::fd_io::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return std::unexpected(platform::os_error_text(errno));
  struct stat info {};
  // Checking the open descriptor rather than the path means the file tested is the file read, even
  // if the path is replaced in between.
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(platform::os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string(kNotRegularFile));
  // Reads of a regular file never block; clear the flag all the same.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd.release();
}

std::expected<TiffHandle, std::string> open_tiff(const std::filesystem::path& path) {
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  platform::fd_io::UniqueFd fd(*opened);
  TiffHandle handle;
  // Allocated before the open because the handler can run during it. The handle's tif_ is declared
  // after errors_, so it is closed first, while the record still exists.
  handle.errors_ = std::make_unique<TiffErrors>();
  std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
  if (!options) return std::unexpected(std::string("out of memory"));
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kIntermediateLimit));
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), keep_error, handle.errors_.get());
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), drop_warning, nullptr);
  TIFF* tif = TIFFFdOpenExt(fd.get(), path.c_str(), "rm", options.get());
  // On failure libtiff has not taken the descriptor, so fd still owns it.
  if (tif == nullptr) return std::unexpected(handle.reason("not a TIFF file"));
  fd.release();  // TIFFClose closes it
  handle.tif_.reset(tif);
  return handle;
}

}  // namespace kestrova::image_engine::scientific::detail
