// The TIFF path of raster decoding: strips or tiles of the first directory converted straight
// into the float samples, on up to four threads with one libtiff handle each.

#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <fmt/format.h>

#include "kestrova/image_engine/scientific/raster_cache.hpp"
#include "scientific/raster_file.hpp"

namespace kestrova::image_engine::scientific {
namespace {

// Each thread has a chunk buffer of at most kIntermediateLimit bytes, so four threads hold up to
// 512 MiB of them besides the samples.
constexpr unsigned kMaxDecodeThreads = 4;
// Below this many samples one thread decodes faster than four can start.
constexpr std::uint64_t kThreadedSamples = 1U << 20;

// A new type here also needs its case in decoded_type, bytes_of and convert.
enum class Decoded : std::uint8_t { U8, U16, I16, F32 };

// The reader's type of the samples, or its name when we do not convert it.
std::expected<Decoded, std::string> decoded_type(std::uint16_t format, std::uint16_t bits) {
  if (format == SAMPLEFORMAT_UINT) {
    if (bits == 8) return Decoded::U8;
    if (bits == 16) return Decoded::U16;
    if (bits == 32) return std::unexpected(std::string("U32"));
    if (bits == 64) return std::unexpected(std::string("U64"));
  } else if (format == SAMPLEFORMAT_INT) {
    if (bits == 16) return Decoded::I16;
    if (bits == 8) return std::unexpected(std::string("I8"));
    if (bits == 32) return std::unexpected(std::string("I32"));
    if (bits == 64) return std::unexpected(std::string("I64"));
  } else if (format == SAMPLEFORMAT_IEEEFP) {
    if (bits == 32) return Decoded::F32;
    if (bits == 16) return std::unexpected(std::string("F16"));
    if (bits == 64) return std::unexpected(std::string("F64"));
  }
  // An empty error means the pair has no name, such as 12-bit unsigned; decode_tiff then reports
  // the raw format and bit count instead.
  return std::unexpected(std::string());
}

std::size_t bytes_of(Decoded type) {
  switch (type) {
    case Decoded::U8:
      return 1;
    case Decoded::U16:
    case Decoded::I16:
      return 2;
    case Decoded::F32:
      return 4;
  }
  return 1;
}

// One run of `count` samples from the reader's buffer into floats.
void convert(Decoded type, bool invert, const unsigned char* in, float* out, std::size_t count) {
  switch (type) {
    case Decoded::U8:
      for (std::size_t i = 0; i < count; ++i) out[i] = invert ? static_cast<float>(255 - in[i]) : in[i];
      break;
    case Decoded::U16: {
      for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t v;
        // Copied through memcpy because the byte buffer promises no alignment for wider types.
        // libtiff has already put the bytes in host order.
        std::memcpy(&v, in + 2 * i, 2);
        out[i] = invert ? static_cast<float>(65535 - v) : v;
      }
      break;
    }
    case Decoded::I16: {
      for (std::size_t i = 0; i < count; ++i) {
        std::int16_t v;
        std::memcpy(&v, in + 2 * i, 2);
        out[i] = v;
      }
      break;
    }
    case Decoded::F32: {
      std::memcpy(out, in, count * 4);
      // Floats are inverted around a nominal range of 0 to 1, so 0.25 becomes 0.75.
      if (invert)
        for (std::size_t i = 0; i < count; ++i) out[i] = 1.0F - out[i];
      break;
    }
  }
}

// Filled in by decode_tiff before any worker starts and only read afterwards, which is why the
// threads share it without a lock.
struct Layout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t spp = 1;
  Decoded type = Decoded::U8;
  bool invert = false;
  bool tiled = false;
  std::uint32_t chunk_w = 0;  // tile width, or the image width for strips
  std::uint32_t chunk_h = 0;  // tile height, or rows per strip
  std::uint32_t across = 1;   // chunks per row of chunks
  std::uint32_t chunks = 0;
};

// Reads one strip or tile and places its samples in the full image. A single instance serves all
// threads: decode is const, and each chunk index covers its own area of the output, so writes
// never overlap. It keeps a reference to the layout and a raw pointer to the samples, so both must
// outlive it and the sample buffer must not be reallocated meanwhile.
class ChunkDecoder {
 public:
  ChunkDecoder(const Layout& layout, float* samples) : l_(layout), samples_(samples) {}

  // Decodes chunk `index` of `tif` into the samples; false with the reader's reason.
  bool decode(TIFF* tif, std::uint32_t index, std::vector<unsigned char>& buffer, const detail::TiffHandle& handle,
              std::string& reason) const {
    // Tiles are numbered row by row: with 4 across and 256 × 256 tiles, index 6 starts at column
    // 512, row 256.
    const std::uint32_t cx = l_.tiled ? (index % l_.across) * l_.chunk_w : 0;
    const std::uint32_t cy = l_.tiled ? (index / l_.across) * l_.chunk_h : index * l_.chunk_h;
    // Chunks at the right and bottom edges reach past the image, so only the part inside is
    // copied. In an image 1000 wide, the tile at column 768 supplies 232 columns.
    const std::uint32_t rows = std::min(l_.chunk_h, l_.height - cy);
    const std::uint32_t cols = std::min(l_.chunk_w, l_.width - cx);
    // Steps by the full chunk width, not cols, because an edge tile still carries its padding in
    // the buffer.
    const std::size_t row_bytes = std::size_t{l_.chunk_w} * l_.spp * bytes_of(l_.type);
    // A tile is stored at full size even at the edge, while the last strip holds only the rows
    // that remain.
    const std::size_t want = l_.tiled ? row_bytes * l_.chunk_h : row_bytes * rows;
    const tmsize_t got = l_.tiled ? TIFFReadEncodedTile(tif, index, buffer.data(), static_cast<tmsize_t>(want))
                                  : TIFFReadEncodedStrip(tif, index, buffer.data(), static_cast<tmsize_t>(want));
    // A short read counts as a failure; otherwise part of the image would be filled from stale
    // buffer contents.
    if (got < 0 || static_cast<std::size_t>(got) < (l_.tiled ? want : row_bytes * rows)) {
      reason = handle.reason(l_.tiled ? "cannot read a tile" : "cannot read a strip");
      return false;
    }
    const std::size_t run = std::size_t{cols} * l_.spp;
    for (std::uint32_t r = 0; r < rows; ++r) {
      // Both cy and cx count pixels, so the offset is multiplied by spp once, at the end.
      float* out = samples_ + ((std::size_t{cy} + r) * l_.width + cx) * l_.spp;
      convert(l_.type, l_.invert, buffer.data() + r * row_bytes, out, run);
    }
    return true;
  }

 private:
  const Layout& l_;
  float* samples_;
};

}  // namespace

std::expected<std::shared_ptr<DecodedRaster>, ImageEngineError> decode_tiff(const std::filesystem::path& path) {
  // The metadata supplies the channel list, which is checked below against the samples per pixel
  // of the handle that does the reading.
  auto metadata = inspect_tiff(path);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  auto handle = detail::open_tiff(path);
  if (!handle) return std::unexpected(tiff_error(path, std::move(handle.error())));
  TIFF* tif = handle->get();

  Layout l;
  std::uint16_t bits = 8, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG, photometric = 1;
  // TIFFGetField leaves its argument alone when a tag is absent, so the size stays 0 and
  // photometric keeps a value that does not invert.
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l.height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l.spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  l.invert = photometric == PHOTOMETRIC_MINISWHITE;

  // The whole image in its own sample type, before anything is allocated.
  const std::uint64_t pixels = std::uint64_t{l.width} * l.height;
  // Bits round up to whole bytes, so 12 bits count as 2. A 20000 × 20000 single-channel 16-bit
  // image needs 800,000,000 bytes and is refused.
  if (pixels * l.spp * ((bits + 7) / 8) > detail::kDecodedImageLimit)
    return std::unexpected(tiff_error(path, detail::kLimitsExceeded));
  auto type = decoded_type(format, bits);
  if (!type) {
    if (type.error().empty())
      return std::unexpected(tiff_error(path, fmt::format("unsupported sample format {} of {} bits", format, bits)));
    return std::unexpected(ImageEngineError(
        UnsupportedScientificRaster{"TIFF", fmt::format("unsupported decoded sample type: {}", type.error())}));
  }
  l.type = *type;

  const std::uint64_t expected = pixels * metadata->channels.size();
  // The reader gives a planar image as its first plane alone.
  if (planar == PLANARCONFIG_SEPARATE && l.spp > 1)
    return std::unexpected(
        tiff_error(path, fmt::format("decoded {}/{} samples; planar TIFFs are not supported", pixels, expected)));
  // The sample buffer is sized from the channel list but filled by spp, so the two must agree or
  // chunks would be written outside it.
  if (expected != pixels * l.spp)
    return std::unexpected(tiff_error(
        path, fmt::format("decoded {}/{} samples; planar TIFFs are not supported", pixels * l.spp, expected)));

  l.tiled = TIFFIsTiled(tif) != 0;
  if (l.tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &l.chunk_w);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &l.chunk_h);
    if (l.chunk_w == 0 || l.chunk_h == 0) return std::unexpected(tiff_error(path, "invalid tile size"));
    // Rounds up to count a partial last tile: (1000 + 255) / 256 = 4.
    l.across = (l.width + l.chunk_w - 1) / l.chunk_w;
    const std::uint64_t down = (std::uint64_t{l.height} + l.chunk_h - 1) / l.chunk_h;
    l.chunks = static_cast<std::uint32_t>(std::uint64_t{l.across} * down);
    // The indices handed to libtiff must follow the same grid that decode uses to place tiles.
    if (l.chunks != TIFFNumberOfTiles(tif)) return std::unexpected(tiff_error(path, "tile count does not match"));
  } else {
    std::uint32_t rows_per_strip = l.height;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    l.chunk_w = l.width;
    // Rows per strip may exceed the height, as libtiff's default does, and then mean a single
    // strip; clamping makes chunk_h the real strip height. A height of 1000 with 300 rows per
    // strip gives 4 strips, the last with 100 rows.
    l.chunk_h = std::clamp<std::uint32_t>(rows_per_strip, 1, std::max<std::uint32_t>(l.height, 1));
    l.chunks = l.height == 0 ? 0 : (l.height + l.chunk_h - 1) / l.chunk_h;
    if (l.chunks != TIFFNumberOfStrips(tif)) return std::unexpected(tiff_error(path, "strip count does not match"));
  }
  const std::uint64_t chunk_bytes = std::uint64_t{l.chunk_w} * l.chunk_h * l.spp * bytes_of(l.type);
  // Needed besides the whole-image limit, because a small image can declare very large tiles. It
  // also runs before any worker allocates its buffer.
  if (chunk_bytes > detail::kIntermediateLimit) return std::unexpected(tiff_error(path, detail::kLimitsExceeded));

  Samples samples(expected);
  const ChunkDecoder decoder(l, samples.data());
  // No more threads than chunks: 8 cores and 3 strips give 3 threads. An image without pixels
  // takes the single-thread path, so a chunk count of 0 does no harm.
  const unsigned threads =
      expected < kThreadedSamples ? 1U : std::min({kMaxDecodeThreads, std::max(1U, std::thread::hardware_concurrency()), l.chunks});

  // Each fetch hands out one index, so no chunk is decoded twice and faster threads take more of
  // them.
  std::atomic<std::uint32_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex reason_mutex;
  std::string reason;
  // The loop every thread runs: it takes chunks until none are left or some thread has failed. The
  // buffer is reused from chunk to chunk, and each thread passes in its own handle.
  auto work = [&](const detail::TiffHandle& own) {
    std::vector<unsigned char> buffer(chunk_bytes);
    std::string why;
    for (std::uint32_t i = next++; i < l.chunks && !failed.load(); i = next++) {
      if (!decoder.decode(own.get(), i, buffer, own, why)) {
        std::lock_guard lock(reason_mutex);
        // The exchange lets only the first failure store its reason; later ones leave it alone.
        if (!failed.exchange(true)) reason = why;
        return;
      }
    }
  };
  if (threads <= 1) {
    work(*handle);
  } else {
    // The jthreads join when pool goes out of scope at the end of this block, so failed, reason
    // and samples are read below with no worker still running.
    std::vector<std::jthread> pool;
    // Starts at 1 because the calling thread is itself a worker, using the handle opened above.
    for (unsigned t = 1; t < threads; ++t) {
      pool.emplace_back([&] {
        // A libtiff handle keeps its read position and decoder state inside, so it cannot serve
        // two threads at once; each worker opens the file anew.
        auto own = detail::open_tiff(path);
        if (!own) {
          std::lock_guard lock(reason_mutex);
          if (!failed.exchange(true)) reason = own.error();
          return;
        }
        work(*own);
      });
    }
    work(*handle);
  }
  if (failed) return std::unexpected(tiff_error(path, std::move(reason)));
  return std::make_shared<DecodedRaster>(std::move(*metadata), std::move(samples));
}

}  // namespace kestrova::image_engine::scientific
