#include "kestrova/image_engine/dimensions.hpp"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "kestrova/image_engine/files.hpp"
#include "kestrova/image_engine/scientific/inspection.hpp"
#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::image_engine {
namespace {

// Enough for the markers before the frame header of nearly every JPEG; a header that lies
// further in is read again from the whole file.
constexpr std::size_t kJpegHeaderProbe = 64 * 1024;
// libjpeg's own sentence, for a stream that ends without a frame and raised nothing.
constexpr const char* kJpegNoImage = "JPEG datastream contains no image";

// What one thread keeps between headers: the read buffer and a decoder handle. A handle is
// not reused after a failure: TurboJPEG 2 leaves it unfit for the next header.
struct JpegScratch {
  std::unique_ptr<unsigned char[]> buffer{new unsigned char[kJpegHeaderProbe]};
  tjhandle handle = nullptr;
  JpegScratch() = default;
  JpegScratch(const JpegScratch&) = delete;
  JpegScratch& operator=(const JpegScratch&) = delete;
  ~JpegScratch() {
    if (handle != nullptr) tjDestroy(handle);
  }
};

JpegScratch& jpeg_scratch() {
  thread_local JpegScratch scratch;
  return scratch;
}

std::expected<ImageDimensions, CodecError> jpeg_header(std::span<const unsigned char> data) {
  JpegScratch& scratch = jpeg_scratch();
  if (scratch.handle == nullptr) scratch.handle = tjInitDecompress();
  if (scratch.handle == nullptr) return std::unexpected(CodecError{tjGetErrorStr2(nullptr)});
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  const int rc = tjDecompressHeader3(scratch.handle, data.data(), static_cast<unsigned long>(data.size()), &width,
                                     &height, &subsampling, &colorspace);
  if (rc == 0 && width > 0 && height > 0)
    return ImageDimensions{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  // Data that ends before the frame header is reported as success with nothing filled in;
  // the warning it raised on the way is the reason.
  std::string reason = tjGetErrorStr2(scratch.handle);
  if (reason.empty() || reason == "No error") reason = kJpegNoImage;
  tjDestroy(scratch.handle);
  scratch.handle = nullptr;
  return std::unexpected(CodecError{std::move(reason)});
}

std::expected<ImageDimensions, CodecError> jpeg_dimensions(const std::filesystem::path& path) {
  const platform::fd_io::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(CodecError::from_os_error(errno));
  // The first 64 KiB, or the whole file when it is shorter. What one read gives nearly always
  // holds the frame header; the rest is read only when it does not.
  unsigned char* const probe = jpeg_scratch().buffer.get();
  ssize_t first = 0;
  do {
    first = ::read(fd.get(), probe, kJpegHeaderProbe);
  } while (first < 0 && errno == EINTR);
  if (first < 0) return std::unexpected(CodecError::from_os_error(errno));
  std::size_t got = static_cast<std::size_t>(first);
  if (got > 0 && got < kJpegHeaderProbe) {
    if (auto early = jpeg_header(std::span<const unsigned char>(probe, got))) return early;
    const auto more =
        platform::fd_io::read_full(fd.get(), std::as_writable_bytes(std::span(probe + got, kJpegHeaderProbe - got)));
    if (!more) return std::unexpected(CodecError::from_os_error(more.error()));
    got += *more;
  }
  auto header = jpeg_header(std::span<const unsigned char>(probe, got));
  if (header || got < kJpegHeaderProbe) return header;

  // A frame header further in: read the whole file (the file may have changed size since).
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(CodecError::from_os_error(errno));
  const auto file_size = static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 0);
  if (file_size <= kJpegHeaderProbe) return header;
  std::vector<unsigned char> whole(probe, probe + kJpegHeaderProbe);
  whole.resize(file_size);
  const auto rest =
      platform::fd_io::read_full(fd.get(), std::as_writable_bytes(std::span(whole).subspan(kJpegHeaderProbe)));
  if (!rest) return std::unexpected(CodecError::from_os_error(rest.error()));
  whole.resize(kJpegHeaderProbe + *rest);
  return jpeg_header(whole);
}

// Everything that lives across libpng's longjmp is plain data.
struct PngSizeReader {
  png_uint_32 width;
  png_uint_32 height;
  char message[256];
};

void png_error_to_header(png_structp png, png_const_charp text) {
  auto* header = static_cast<PngSizeReader*>(png_get_error_ptr(png));
  std::snprintf(header->message, sizeof header->message, "%s", text != nullptr ? text : "");
  png_longjmp(png, 1);
}

void png_ignore_warning(png_structp, png_const_charp) {}

bool read_png_header(std::FILE* file, PngSizeReader* header) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, header, png_error_to_header, png_ignore_warning);
  if (png == nullptr) {
    std::snprintf(header->message, sizeof header->message, "%s", "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(header->message, sizeof header->message, "%s", "out of memory");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, file);
  png_read_info(png, info);
  header->width = png_get_image_width(png, info);
  header->height = png_get_image_height(png, info);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

std::expected<ImageDimensions, CodecError> png_dimensions(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return std::unexpected(CodecError::from_os_error(errno));
  PngSizeReader header{};
  const bool ok = read_png_header(file, &header);
  std::fclose(file);
  if (!ok) return std::unexpected(CodecError{header.message});
  return ImageDimensions{header.width, header.height};
}

// The extension, as `path::extension` finds it, is "png" in any case; read in place, as an
// import asks for every image.
bool has_png_extension(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.back() == '/') return false;
  const std::size_t slash = text.rfind('/');
  const std::string_view name = std::string_view(text).substr(slash == std::string::npos ? 0 : slash + 1);
  if (name == "." || name == "..") return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return platform::utf8::equals_ignoring_ascii_case(name.substr(dot + 1), "png");
}

}  // namespace

std::expected<ImageDimensions, ImageEngineError> read_image_dimensions(const std::filesystem::path& path) {
  if (!is_supported_image_extension(path)) return std::unexpected(ImageEngineError(UnsupportedExtension{display_path(path)}));
  if (scientific::is_scientific_image_extension(path)) {
    auto metadata = scientific::inspect_raster(path);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    return ImageDimensions{metadata->width, metadata->height};
  }
  auto measured = has_png_extension(path) ? png_dimensions(path) : jpeg_dimensions(path);
  if (!measured)
    return std::unexpected(ImageEngineError(DimensionsUnreadable{display_path(path), std::move(measured.error())}));
  return *measured;
}

}  // namespace kestrova::image_engine
