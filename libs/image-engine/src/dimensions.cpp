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
#include <vector>

#include "kestrova/image_engine/files.hpp"
#include "kestrova/image_engine/scientific/inspection.hpp"
#include "kestrova/platform/fd_io.hpp"

namespace kestrova::image_engine {
namespace {

// Enough for the markers before the frame header of nearly every JPEG; a header that lies
// further in is read again from the whole file.
constexpr std::size_t kJpegHeaderProbe = 64 * 1024;
// libjpeg's own sentence, for a stream that ends without a frame and raised nothing.
constexpr const char* kJpegNoImage = "JPEG datastream contains no image";

// A handle is not reused after a failure: TurboJPEG 2 leaves it unfit for the next header.
std::expected<ImageDimensions, CodecError> jpeg_header(const std::vector<unsigned char>& data) {
  tjhandle handle = tjInitDecompress();
  if (handle == nullptr) return std::unexpected(CodecError{tjGetErrorStr2(nullptr)});
  struct Destroyer {
    tjhandle h;
    ~Destroyer() { tjDestroy(h); }
  } destroyer{handle};
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  const int rc = tjDecompressHeader3(handle, data.data(), data.size(), &width, &height, &subsampling, &colorspace);
  if (rc == 0 && width > 0 && height > 0)
    return ImageDimensions{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  // Data that ends before the frame header is reported as success with nothing filled in;
  // the warning it raised on the way is the reason.
  std::string reason = tjGetErrorStr2(handle);
  if (reason.empty() || reason == "No error") reason = kJpegNoImage;
  return std::unexpected(CodecError{std::move(reason)});
}

std::expected<ImageDimensions, CodecError> jpeg_dimensions(const std::filesystem::path& path) {
  const platform::fd_io::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(CodecError::from_os_error(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(CodecError::from_os_error(errno));
  const auto file_size = static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 0);

  std::vector<unsigned char> buffer;
  std::size_t want = std::min(kJpegHeaderProbe, file_size);
  while (true) {
    // Read up to `want` bytes (the file may have changed size since fstat).
    if (buffer.size() < want) {
      const std::size_t have = buffer.size();
      buffer.resize(want);
      const auto got = platform::fd_io::read_full(fd.get(), std::as_writable_bytes(std::span(buffer).subspan(have)));
      if (!got) return std::unexpected(CodecError::from_os_error(got.error()));
      buffer.resize(have + *got);
    }
    auto header = jpeg_header(buffer);
    if (header || buffer.size() < want || want >= file_size) return header;
    want = file_size;
  }
}

// Everything that lives across libpng's longjmp is plain data.
struct PngHeader {
  png_uint_32 width;
  png_uint_32 height;
  char message[256];
};

void png_error_to_header(png_structp png, png_const_charp text) {
  auto* header = static_cast<PngHeader*>(png_get_error_ptr(png));
  std::snprintf(header->message, sizeof header->message, "%s", text != nullptr ? text : "");
  png_longjmp(png, 1);
}

void png_ignore_warning(png_structp, png_const_charp) {}

bool read_png_header(std::FILE* file, PngHeader* header) {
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
  PngHeader header{};
  const bool ok = read_png_header(file, &header);
  std::fclose(file);
  if (!ok) return std::unexpected(CodecError{header.message});
  return ImageDimensions{header.width, header.height};
}

std::string ascii_lower_extension(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return extension;
}

}  // namespace

std::expected<ImageDimensions, ImageEngineError> read_image_dimensions(const std::filesystem::path& path) {
  if (!is_supported_image_extension(path)) return std::unexpected(ImageEngineError(UnsupportedExtension{display_path(path)}));
  if (scientific::is_scientific_image_extension(path)) {
    auto metadata = scientific::inspect_raster(path);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    return ImageDimensions{metadata->width, metadata->height};
  }
  const std::string extension = ascii_lower_extension(path);
  auto measured = extension == "png" ? png_dimensions(path) : jpeg_dimensions(path);
  if (!measured)
    return std::unexpected(ImageEngineError(DimensionsUnreadable{display_path(path), std::move(measured.error())}));
  return *measured;
}

}  // namespace kestrova::image_engine
