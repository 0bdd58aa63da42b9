// The JPEG and PNG decoders that the thumbnails and the segmenter share.

#include "kestrova/image_engine/codecs.hpp"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/huge_pages.hpp"

namespace kestrova::image_engine::codecs {
namespace fs = std::filesystem;
namespace {

using Bytes = std::vector<unsigned char>;

constexpr const char* kNotRegular = "not a regular file";

std::string too_large(std::uint64_t width, std::uint64_t height, std::uint64_t bytes) {
  return fmt::format("image of {} x {} pixels needs {} bytes decoded, more than the limit of {}", width, height, bytes,
                     kMaxDecodedBytes);
}

// Opened without blocking (a FIFO under an image's name must not hang a worker) and checked
// again once open, since the name may have been replaced after the caller looked at it.
// The descriptor is the caller's to close.
std::expected<int, CodecError> open_regular(const fs::path& path, std::uint64_t* size) {
  platform::fd_io::UniqueFd fd(platform::fd_io::open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK));
  if (!fd.valid()) return std::unexpected(CodecError::from_os_error(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(CodecError::from_os_error(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(CodecError{kNotRegular});
  // Reads of a regular file never block; clear the flag anyway so they behave as plain reads.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  *size = static_cast<std::uint64_t>(info.st_size > 0 ? info.st_size : 0);
  // The early returns above close the descriptor through the guard; releasing it here hands that
  // duty to the caller.
  return fd.release();
}

// ---- JPEG ------------------------------------------------------------------------------------

struct TjHandle {
  tjhandle h;
  explicit TjHandle(tjhandle handle) : h(handle) {}
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
  ~TjHandle() {
    if (h != nullptr) tjDestroy(h);
  }
};

// Photoshop and nearly every other writer store CMYK inverted and mark the file with an Adobe
// APP14 segment; libjpeg hands the stored values over as they are.
bool has_adobe_marker(const Bytes& data) {
  // Starts after the two-byte start-of-image marker. Each segment is then 0xFF, a marker byte and
  // a big-endian length, and the loop condition keeps those four bytes inside the data.
  std::size_t at = 2;
  while (at + 4 <= data.size() && data[at] == 0xFF) {
    const unsigned marker = data[at + 1];
    if (marker == 0xDA || marker == 0xD9) break;  // start of scan, end of image
    const std::size_t length = (static_cast<std::size_t>(data[at + 2]) << 8) | data[at + 3];
    // The length counts its own two bytes, so 7 is the least that leaves room for the five
    // letters.
    if (marker == 0xEE && length >= 7 && at + 4 + 5 <= data.size() && std::memcmp(&data[at + 4], "Adobe", 5) == 0)
      return true;
    // The length leaves out the 0xFF and the marker byte, hence the 2: a segment at offset 2 with
    // length 14 is followed by one at 18. Even a length of 0 moves forward, so the walk ends.
    at += 2 + length;
  }
  return false;
}

// Works in place: pixel i is read from i * 4 before anything is written at i * 3, which never lies
// ahead of the read position. Adding 127 before the division rounds to nearest: 200 and 130 give
// 26127 / 255 = 102, where plain truncation of 26000 / 255 would give 101.
void cmyk_to_rgb(std::vector<std::uint8_t>& pixels, bool inverted) {
  const std::size_t count = pixels.size() / 4;
  for (std::size_t i = 0; i < count; ++i) {
    unsigned c = pixels[i * 4], m = pixels[i * 4 + 1], y = pixels[i * 4 + 2], k = pixels[i * 4 + 3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    // Now each value is the share of white left by its ink.
    pixels[i * 3] = static_cast<std::uint8_t>((c * k + 127) / 255);
    pixels[i * 3 + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    pixels[i * 3 + 2] = static_cast<std::uint8_t>((y * k + 127) / 255);
  }
  pixels.resize(count * 3);
}

// The strongest DCT scaling (1/8, 1/4, 1/2) whose decoded sides still cover `cover`.
tjscalingfactor pick_scale(int width, int height, const std::optional<Size>& cover) {
  if (!cover) return {1, 1};
  // Tried from the smallest result up, so the first fit is the cheapest. For 4000 x 3000 and a
  // cover of 600 x 450, 1/8 gives 500 x 375 and is too small, while 1/4 gives 1000 x 750 and is
  // taken.
  for (int denom : {8, 4, 2}) {
    const tjscalingfactor f{1, denom};
    if (static_cast<std::uint32_t>(TJSCALED(width, f)) >= cover->width &&
        static_cast<std::uint32_t>(TJSCALED(height, f)) >= cover->height)
      return f;
  }
  return {1, 1};
}

}  // namespace

// Reads the whole file into memory, then checks the header against the size limit before
// allocating pixels. The result may be smaller than the image, but when options.cover is given it
// is not below the cover unless the image itself is.
std::expected<Pixels, CodecError> decode_jpeg(const fs::path& path, const JpegOptions& options) {
  std::uint64_t size = 0;
  auto opened = open_regular(path, &size);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const platform::fd_io::UniqueFd fd(*opened);
  if (size > std::numeric_limits<unsigned long>::max()) return std::unexpected(CodecError{"file is too large"});
  Bytes data(size);
  auto got = platform::fd_io::read_full(fd.get(), std::as_writable_bytes(std::span(data)));
  if (!got) return std::unexpected(CodecError::from_os_error(got.error()));
  // The file may have become shorter since its size was taken; trimming to the count read keeps
  // the decoder from seeing a tail of zeros.
  data.resize(*got);

  TjHandle handle(tjInitDecompress());
  if (handle.h == nullptr) return std::unexpected(CodecError{tjGetErrorStr2(nullptr)});
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.h, data.data(), data.size(), &width, &height, &subsampling, &colorspace) != 0)
    return std::unexpected(CodecError{tjGetErrorStr2(handle.h)});
  if (width <= 0 || height <= 0) return std::unexpected(CodecError{"JPEG datastream contains no image"});

  const bool grey = colorspace == TJCS_GRAY;
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  // Widened to 64 bits before multiplying, since 50000 x 50000 RGB pixels already need 7.5 billion
  // bytes. The limit applies to the full size even when a smaller scale is picked below, so
  // whether a file is accepted does not depend on the cover.
  const std::uint64_t full = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) *
                             (grey ? 1U : cmyk ? 4U : 3U);
  if (full > kMaxDecodedBytes) return std::unexpected(CodecError{too_large(width, height, full)});

  const std::optional<Size> cover = options.cover ? std::optional<Size>(options.cover(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)))
                    : std::nullopt;
  const tjscalingfactor scale = pick_scale(width, height, cover);
  const int out_width = TJSCALED(width, scale), out_height = TJSCALED(height, scale);
  // libjpeg-turbo does not convert CMYK or YCCK to RGB, so those are decoded to four bytes a pixel
  // and converted afterwards.
  const int format = grey ? TJPF_GRAY : cmyk ? TJPF_CMYK : TJPF_RGB;
  Pixels px;
  px.width = static_cast<std::uint32_t>(out_width);
  px.height = static_cast<std::uint32_t>(out_height);
  // For CMYK this is the final count: the buffer holds four bytes a pixel until cmyk_to_rgb
  // shrinks it.
  px.channels = grey ? 1 : 3;
  const std::size_t bytes = static_cast<std::size_t>(out_width) * out_height * tjPixelSize[format];
  // Must come before the resize, which writes to every byte of the buffer.
  platform::memory::reserve_huge(px.data, bytes);
  px.data.resize(bytes);
  // The pitch of 0 means rows without padding, matching the size computed above. A non-zero return
  // covers warnings as well as errors, so the error code has to tell them apart.
  if (tjDecompress2(handle.h, data.data(), data.size(), px.data.data(), out_width, 0, out_height, format, 0) != 0 &&
      (options.partial_fails || tjGetErrorCode(handle.h) != TJERR_WARNING))
    return std::unexpected(CodecError{tjGetErrorStr2(handle.h)});
  // A warning (a file cut short, say) still leaves every row filled, unless the caller refuses it.
  if (cmyk) cmyk_to_rgb(px.data, has_adobe_marker(data));
  return px;
}

// ---- PNG -------------------------------------------------------------------------------------

namespace {

// Plain data only: it lives across libpng's longjmp.
struct PngErrors {
  char message[256];
};

// libpng requires that its error handler does not return. The text is copied first, cut to 255
// characters if longer, and control then lands in the setjmp of whichever of png_header and
// png_rows is running.
void png_fail(png_structp png, png_const_charp text) {
  auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
  std::snprintf(errors->message, sizeof errors->message, "%s", text != nullptr ? text : "");
  png_longjmp(png, 1);
}

// Warnings are dropped and decoding carries on.
void png_ignore(png_structp, png_const_charp) {}

struct PngHeader {
  png_uint_32 width, height;
  int bit_depth, color_type, interlace;
  std::uint64_t file_row_bytes;  // in the file's own layout
  std::size_t out_row_bytes;     // after the transforms
  int out_channels;
};

// Reads the header and sets up grey-or-RGB, 8-bit, no alpha.
bool png_header(png_structp png, png_infop info, std::FILE* file, PngHeader* h) {
  // A libpng error below returns here a second time. A longjmp skips destructors, so this function
  // and png_rows must hold no local object that needs one, and must not read changed locals after
  // the jump.
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_read_info(png, info);
  h->width = png_get_image_width(png, info);
  h->height = png_get_image_height(png, info);
  h->bit_depth = png_get_bit_depth(png, info);
  h->color_type = png_get_color_type(png, info);
  h->interlace = png_get_interlace_type(png, info);
  // Taken before the transforms change the channel count and depth. A row of 101 palette pixels at
  // 4 bits is 404 bits, rounded up to 51 bytes.
  h->file_row_bytes = (static_cast<std::uint64_t>(h->width) * png_get_channels(png, info) * h->bit_depth + 7) / 8;
  if (h->color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if ((h->color_type & PNG_COLOR_MASK_COLOR) == 0 && h->bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  // Scales instead of dropping the low byte: a sample of 0x00FF becomes 1, not 0.
  if (h->bit_depth == 16) png_set_scale_16(png);
  // Also removes the alpha that expanding a palette with transparency can add, leaving one or
  // three channels.
  png_set_strip_alpha(png);
  png_set_interlace_handling(png);
  // Applies the transforms to the info structure; the channel count and row size read next would
  // otherwise still describe the file's layout.
  png_read_update_info(png, info);
  h->out_channels = png_get_channels(png, info);
  h->out_row_bytes = png_get_rowbytes(png, info);
  return true;
}

// Interlaced images need the whole picture (`rows` holds every row); others one row at a time.
bool png_rows(png_structp png, const PngHeader* h, std::uint8_t* rows, PngRows* sink) {
  if (setjmp(png_jmpbuf(png))) return false;
  // Each interlace pass visits every row and fills in only its own pixels, so the buffer must
  // survive from pass to pass and rows reach the sink only after the last one. Without interlacing
  // a single row buffer is overwritten each time, so a sink has to use or copy the data before it
  // returns.
  if (h->interlace != PNG_INTERLACE_NONE) {
    const int passes = PNG_INTERLACE_ADAM7_PASSES;
    for (int pass = 0; pass < passes; ++pass)
      for (png_uint_32 y = 0; y < h->height; ++y) png_read_row(png, rows + y * h->out_row_bytes, nullptr);
    for (png_uint_32 y = 0; y < h->height; ++y) sink->row(y, rows + y * h->out_row_bytes);
  } else {
    for (png_uint_32 y = 0; y < h->height; ++y) {
      png_read_row(png, rows, nullptr);
      sink->row(y, rows);
    }
  }
  return true;
}

}  // namespace

// Rows go to the sink in ascending order as they are decoded. On a failure partway the sink may
// already have received begin and some rows, so its contents count only when this succeeds.
std::expected<void, CodecError> decode_png(const fs::path& path, PngRows& sink) {
  std::uint64_t size = 0;
  auto opened = open_regular(path, &size);
  if (!opened) return std::unexpected(std::move(opened.error()));
  platform::fd_io::UniqueFd fd(*opened);
  std::FILE* file = ::fdopen(fd.get(), "rb");
  if (file == nullptr) return std::unexpected(CodecError::from_os_error(errno));
  // The stream now owns the descriptor and fclose will close it; keeping it in the guard as well
  // would close it twice.
  fd.release();
  struct FileCloser {
    std::FILE* f;
    ~FileCloser() { std::fclose(f); }
  } closer{file};

  // Declared before the PNG structures, which keep a pointer to it, so it is destroyed after them.
  auto errors = std::make_unique<PngErrors>();
  errors->message[0] = '\0';
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, errors.get(), png_fail, png_ignore);
  if (png == nullptr) return std::unexpected(CodecError{"out of memory"});
  png_infop info = png_create_info_struct(png);
  struct PngDestroyer {
    png_structp* png;
    png_infop* info;
    // Holds the addresses of the two variables, so it also cleans up when creating the info
    // structure failed and only the first exists.
    ~PngDestroyer() { png_destroy_read_struct(png, *info != nullptr ? info : nullptr, nullptr); }
  } destroyer{&png, &info};
  if (info == nullptr) return std::unexpected(CodecError{"out of memory"});
  // The pixels are checked against the limit here; libpng's own cap would refuse wide images.
  png_set_user_limits(png, 0x7fffffffU, 0x7fffffffU);

  auto header = std::make_unique<PngHeader>();
  if (!png_header(png, info, file, header.get())) return std::unexpected(CodecError{errors->message});
  const PngHeader& h = *header;
  if (h.width == 0 || h.height == 0) return std::unexpected(CodecError{"image has no pixels"});
  const std::uint64_t full = h.file_row_bytes * h.height;
  if (full > kMaxDecodedBytes) return std::unexpected(CodecError{too_large(h.width, h.height, full)});
  const bool interlaced = h.interlace != PNG_INTERLACE_NONE;
  // Interlaced pictures are buffered whole after expansion, which can far exceed the file's
  // layout. At 8000 x 8000 a 1-bit palette image has 1000 bytes a row, 8 MB in all, but 24000
  // bytes a row as RGB, 192 MB in all. Other images need only one such row here.
  const std::uint64_t expanded = static_cast<std::uint64_t>(h.out_row_bytes) * h.height;
  if (interlaced && expanded > kMaxDecodedBytes) return std::unexpected(CodecError{too_large(h.width, h.height, expanded)});
  if (h.out_channels != 1 && h.out_channels != 3)
    return std::unexpected(CodecError{fmt::format("unexpected PNG layout of {} channels", h.out_channels)});

  // Comes after every check on the header, so a sink can allocate here without seeing a refused
  // image.
  sink.begin(PngLayout{h.width, h.height, h.out_channels});
  std::vector<std::uint8_t> rows(interlaced ? expanded : h.out_row_bytes);
  if (!png_rows(png, header.get(), rows.data(), &sink)) return std::unexpected(CodecError{errors->message});
  return {};
}

namespace {

// Every row kept, for a caller that wants the whole picture.
class FullRows : public PngRows {
 public:
  // The stride is one byte per channel with no padding, the form png_header sets up, so row can
  // copy exactly that many bytes.
  void begin(const PngLayout& layout) override {
    px_.width = layout.width;
    px_.height = layout.height;
    px_.channels = layout.channels;
    stride_ = static_cast<std::size_t>(layout.width) * layout.channels;
    px_.data.resize(stride_ * layout.height);
  }
  void row(std::uint32_t y, const std::uint8_t* data) override {
    std::memcpy(px_.data.data() + y * stride_, data, stride_);
  }
  // Moves the pixels out, so it is meant to be called once, after decoding has succeeded.
  Pixels take() { return std::move(px_); }

 private:
  Pixels px_;
  std::size_t stride_ = 0;
};

}  // namespace

// Expects tightly packed rows, and three channels whenever the count is not 1.
std::expected<Bytes, CodecError> encode_jpeg(const Pixels& px, int quality) {
  TjHandle handle(tjInitCompress());
  if (handle.h == nullptr) return std::unexpected(CodecError{tjGetErrorStr2(nullptr)});
  // A null pointer makes the library allocate the output itself. That buffer must go back through
  // tjFree on both the failing and the successful path.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const bool grey = px.channels == 1;
  if (tjCompress2(handle.h, px.data.data(), static_cast<int>(px.width), 0, static_cast<int>(px.height),
                  grey ? TJPF_GRAY : TJPF_RGB, &out, &size, grey ? TJSAMP_GRAY : TJSAMP_444, quality,
                  0) != 0) {
    // Copies the message out of the handle before anything else is done.
    CodecError failure{tjGetErrorStr2(handle.h)};
    tjFree(out);
    return std::unexpected(std::move(failure));
  }
  Bytes bytes(out, out + size);
  tjFree(out);
  return bytes;
}

std::expected<Pixels, CodecError> decode_png(const fs::path& path) {
  FullRows rows;
  // On failure the rows gathered so far are discarded with the local sink, so no partial picture
  // is returned.
  if (auto done = decode_png(path, rows); !done) return std::unexpected(std::move(done.error()));
  return rows.take();
}

}  // namespace kestrova::image_engine::codecs
