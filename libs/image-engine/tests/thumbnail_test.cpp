/*
 * Renders thumbnails from JPEG, PNG and TIFF files and checks their size, encoding, colours and
 * error texts. Each test writes its inputs into the fixture's temporary folder, calls
 * render_thumbnail on a path, and takes the result apart with read_jpeg or read_png. JPEG and PNG
 * sources come back as JPEGs fitted to 256 on the longer side, while scientific rasters come back
 * as PNGs of a whole pyramid level. Headers edited or built by hand let the size limit be tested
 * without large pixel data.
 */
#include "kestrova/image_engine/thumbnail.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "kestrova/testing/image_files.hpp"

namespace kestrova::image_engine {
namespace {
namespace fs = std::filesystem;
using test_support::Bytes;
using test_support::jpeg_bytes;
using test_support::PngLayout;
using test_support::write_png;

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// What a thumbnail's own markers say about it.
struct JpegFacts {
  int width = 0, height = 0, components = 0;
  bool baseline = false;
  // One full-resolution component reads 0x11, which is 1 across and 1 down.
  std::array<int, 3> sampling{};  // horizontal × 16 + vertical, per component
  std::vector<std::array<int, 64>> tables;  // in the file's zigzag order
  std::vector<unsigned char> pixels;        // decoded as grey or RGB
};

// Walks the segments from just after the two-byte start marker, noting tables and frame header,
// then decodes the whole image with TurboJPEG. Each segment is 0xFF, a marker byte and a
// big-endian length that counts its own two bytes but not the marker, hence the step of 2 +
// length.
JpegFacts read_jpeg(const Bytes& data) {
  JpegFacts f;
  std::size_t at = 2;
  while (at + 4 <= data.size() && data[at] == 0xFF) {
    const int marker = data[at + 1];
    const std::size_t length = (data[at + 2] << 8) | data[at + 3];
    const unsigned char* body = &data[at + 4];
    if (marker == 0xDB) {
      // A quantisation table here is one identifying byte and 64 values, and a segment may hold
      // several. A length of 67 leaves 65 bytes and gives one table; 132 leaves 130 and gives two.
      for (std::size_t k = 0; k + 65 <= length - 2; k += 65) {
        std::array<int, 64> t{};
        for (int i = 0; i < 64; ++i) t[i] = body[k + 1 + i];
        f.tables.push_back(t);
      }
    } else if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      // The excluded markers C4, C8 and CC share the range but are not frame headers. In the body,
      // byte 0 is the sample precision, followed by height, width and component count; each
      // component then takes three bytes, with the sampling in the second.
      f.baseline = marker == 0xC0;
      f.height = (body[1] << 8) | body[2];
      f.width = (body[3] << 8) | body[4];
      f.components = body[5];
      // The array has room for three components, so a fourth is not recorded.
      for (int c = 0; c < f.components && c < 3; ++c) f.sampling[c] = body[6 + c * 3 + 1];
    } else if (marker == 0xDA) {
      // Compressed data follows the scan header without a length, so the walk has to stop here.
      break;
    }
    at += 2 + length;
  }
  tjhandle h = tjInitDecompress();
  // A grey file is decoded to one byte a pixel and colour to three. Tests that index pixels by 3
  // therefore assert the component count first.
  const int format = f.components == 1 ? TJPF_GRAY : TJPF_RGB;
  f.pixels.resize(static_cast<std::size_t>(f.width) * f.height * tjPixelSize[format]);
  EXPECT_EQ(tjDecompress2(h, data.data(), data.size(), f.pixels.data(), f.width, 0, f.height, format, 0), 0);
  tjDestroy(h);
  return f;
}

// Maps a position in file order to a row-major index: position 2 is index 8, the first value of
// the second row.
constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                             41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                             30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// Both base tables are in row-major order, before scaling, and are reordered through kZigzag for
// comparison with the file.
constexpr int kLuminance[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int kChrominance[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                  24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Quality 75 scales the base table by 200 − 2 · 75 = 50 percent, and the added 50 rounds to
// nearest: 16 gives 850 / 100 = 8 and 11 gives 600 / 100 = 6. No value may fall below 1, as a
// divisor of 0 is not allowed. The result is in zigzag order, as read_jpeg stores it.
std::array<int, 64> quality_75(const int (&standard)[64]) {
  std::array<int, 64> zigzag{};
  for (int k = 0; k < 64; ++k) zigzag[k] = std::max(1, (standard[kZigzag[k]] * 50 + 50) / 100);
  return zigzag;
}

// Every thumbnail: a baseline JPEG at quality 75 with full-resolution chroma.
void expect_thumbnail_form(const JpegFacts& f) {
  EXPECT_TRUE(f.baseline);
  ASSERT_GE(f.tables.size(), 1u);
  EXPECT_EQ(f.tables[0], quality_75(kLuminance));
  if (f.components == 3) {
    ASSERT_EQ(f.tables.size(), 2u);
    EXPECT_EQ(f.tables[1], quality_75(kChrominance));
    EXPECT_EQ(f.sampling, (std::array<int, 3>{0x11, 0x11, 0x11}));
  }
}

// A JPEG's frame header rewritten to claim another size (the pixel data stays small).
Bytes with_frame_size(Bytes jpeg, std::uint16_t width, std::uint16_t height) {
  std::size_t at = 2;
  while (at + 9 <= jpeg.size()) {
    const int marker = jpeg[at + 1];
    if (marker == 0xC0 || marker == 0xC2) {
      jpeg[at + 5] = height >> 8, jpeg[at + 6] = height & 0xFF;
      jpeg[at + 7] = width >> 8, jpeg[at + 8] = width & 0xFF;
      return jpeg;
    }
    at += 2 + ((jpeg[at + 2] << 8) | jpeg[at + 3]);
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

// The CRC that PNG requires for each chunk, computed bit by bit from the low end. 0U - (crc & 1U)
// is all ones when the low bit is set and zero otherwise, so the polynomial is applied without a
// branch.
std::uint32_t crc32_of(const Bytes& data) {
  std::uint32_t crc = 0xFFFFFFFFU;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
  }
  return ~crc;
}

// PNG stores its integers high byte first, so 13 becomes 0, 0, 0, 13.
void put32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<unsigned char>(v >> s));
}

// A PNG of a signature, a header and an empty data chunk: enough to be measured, never decoded.
Bytes png_header_only(std::uint32_t width, std::uint32_t height, int color_type) {
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes chunk = {'I', 'H', 'D', 'R'};
  put32(chunk, width);
  put32(chunk, height);
  // Bit depth 8, the colour type, then default compression and filtering and no interlacing.
  chunk.insert(chunk.end(), {8, static_cast<unsigned char>(color_type), 0, 0, 0});
  // The length counts the 4 + 4 + 5 data bytes and leaves out the chunk type, while the checksum
  // covers type and data. That is why the type sits in the same buffer as the data.
  put32(png, 13);
  png.insert(png.end(), chunk.begin(), chunk.end());
  put32(png, crc32_of(chunk));
  const Bytes idat = {'I', 'D', 'A', 'T'};
  put32(png, 0);
  png.insert(png.end(), idat.begin(), idat.end());
  put32(png, crc32_of(idat));
  return png;
}

// An APP1 segment with one EXIF entry: orientation 6 (rotate 90° to view).
Bytes with_exif_orientation(Bytes jpeg) {
  // The length 0x22 is 34: the 36 bytes here without the two of the marker. MM makes the values
  // big-endian, and the entry is tag 0x0112, a single 16-bit value of 6, padded to four bytes and
  // followed by a zero offset that ends the list.
  const Bytes exif = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1,
                      0x01, 0x12, 0, 3,    0,    0,    0,    1,   0, 6, 0, 0, 0, 0, 0, 0};
  // Offset 2 puts the segment straight after the start marker.
  jpeg.insert(jpeg.begin() + 2, exif.begin(), exif.end());
  return jpeg;
}

// Members are public because the case tables hold lambdas that receive the fixture as a Thumbnail&
// and call it from outside.
class Thumbnail : public ::testing::Test {
 public:
  fs::path file(const std::string& name, const Bytes& bytes) {
    write_file(dir.path() / name, bytes);
    return dir.path() / name;
  }
  test_support::TempDir dir;
};

TEST_F(Thumbnail, SizeRuleFitsTheLongerSideTo256) {
  // The longer side becomes 256, upwards as well as downwards, and the other is rounded but never
  // below 1. 640 x 427 gives 170.8, so 171; 1 x 10000 gives 0.03, so 1.
  struct Case {
    std::uint32_t w, h, tw, th;
  } cases[] = {
      {4000, 3000, 256, 192}, {100, 50, 256, 128}, {1, 10000, 1, 256}, {256, 256, 256, 256},
      {300, 1, 256, 1},       {1, 1, 256, 256},    {640, 427, 256, 171}, {1000, 999, 256, 256},
      {512, 3, 256, 2},  // 1.5 rounds away from zero
  };
  for (const Case& c : cases)
    EXPECT_EQ(fit_thumbnail(c.w, c.h), (ThumbnailSize{c.tw, c.th})) << c.w << " x " << c.h;
}

TEST_F(Thumbnail, RendersAtTheFittedSizeInEveryLayout) {
  auto stripes = [](std::uint32_t x, std::uint32_t, std::uint16_t* s) {
    s[0] = (x / 8) % 2 ? 250 : 10, s[1] = 120, s[2] = 60, s[3] = 255;
  };
  // Each input is made only when its turn comes in the loop, inside the trace that names it. Alpha
  // does not count as a component in the result: grey with alpha stays 1 and RGBA gives 3.
  struct Case {
    const char* name;
    std::function<fs::path(Thumbnail&)> make;
    int width, height, components;
  } cases[] = {
      {"4000 x 3000 JPEG", [&](Thumbnail& t) { return t.file("big.jpg", jpeg_bytes(4000, 3000, TJPF_RGB, TJSAMP_420, 90, stripes)); },
       256, 192, 3},
      {"100 x 50 PNG enlarged",
       [&](Thumbnail& t) {
         write_png(t.dir.path() / "small.png", {100, 50}, stripes);
         return t.dir.path() / "small.png";
       },
       256, 128, 3},
      {"1 x 10000 JPEG", [](Thumbnail& t) { return t.file("tall.JPEG", jpeg_bytes(1, 10000)); }, 1, 256, 3},
      // Decoded at half size (241 × 320) the fit would round to 193; the full size gives 192.
      {"481 x 640 JPEG", [](Thumbnail& t) { return t.file("portrait.jpg", jpeg_bytes(481, 640)); }, 192, 256, 3},
      {"grey JPEG", [](Thumbnail& t) { return t.file("grey.jpg", jpeg_bytes(600, 300, TJPF_GRAY)); }, 256, 128, 1},
      {"16-bit grey PNG",
       [](Thumbnail& t) {
         // The largest sample is 299 · 200 = 59800, which still fits in 16 bits.
         write_png(t.dir.path() / "deep.png", {300, 300, PNG_COLOR_TYPE_GRAY, 16},
                   [](std::uint32_t x, std::uint32_t, std::uint16_t* s) { s[0] = static_cast<std::uint16_t>(x * 200); });
         return t.dir.path() / "deep.png";
       },
       256, 256, 1},
      {"grey and alpha PNG",
       [](Thumbnail& t) {
         write_png(t.dir.path() / "ga.png", {40, 20, PNG_COLOR_TYPE_GRAY_ALPHA});
         return t.dir.path() / "ga.png";
       },
       256, 128, 1},
      {"2-bit grey PNG",
       [](Thumbnail& t) {
         // Two bits hold 0 to 3, so the ramp repeats every four pixels.
         write_png(t.dir.path() / "g2.png", {64, 64, PNG_COLOR_TYPE_GRAY, 2},
                   [](std::uint32_t x, std::uint32_t, std::uint16_t* s) { s[0] = x % 4; });
         return t.dir.path() / "g2.png";
       },
       256, 256, 1},
      {"interlaced 16-bit RGBA PNG",
       [](Thumbnail& t) {
         write_png(t.dir.path() / "adam7.png", {520, 260, PNG_COLOR_TYPE_RGB_ALPHA, 16, true});
         return t.dir.path() / "adam7.png";
       },
       256, 128, 3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = render_thumbnail(c.make(*this));
    ASSERT_TRUE(out) << out.error().message();
    JpegFacts f = read_jpeg(*out);
    EXPECT_EQ(f.width, c.width);
    EXPECT_EQ(f.height, c.height);
    EXPECT_EQ(f.components, c.components);
    expect_thumbnail_form(f);
  }
}

TEST_F(Thumbnail, AlphaIsDroppedAndPalettesExpand) {
  // Fully transparent pixels keep the colour stored under them.
  write_png(dir.path() / "rgba.png", {64, 64, PNG_COLOR_TYPE_RGB_ALPHA},
            [](std::uint32_t, std::uint32_t, std::uint16_t* s) { s[0] = 200, s[1] = 30, s[2] = 60, s[3] = 0; });
  // Both palette entries differ in every channel, and all pixels use index 1. Reading indices as
  // grey, or taking entry 0, would miss the expected colour.
  write_png(dir.path() / "palette.png", {32, 32, PNG_COLOR_TYPE_PALETTE, 4, false, {{10, 20, 30}, {40, 180, 90}}},
            [](std::uint32_t, std::uint32_t, std::uint16_t* s) { s[0] = 1; });
  struct Case {
    const char* name;
    int r, g, b;
  } cases[] = {{"rgba.png", 200, 30, 60}, {"palette.png", 40, 180, 90}};
  for (const Case& c : cases) {
    auto out = render_thumbnail(dir.path() / c.name);
    ASSERT_TRUE(out) << out.error().message();
    JpegFacts f = read_jpeg(*out);
    ASSERT_EQ(f.components, 3) << c.name;
    // Byte offset of the centre pixel: in a 256 x 256 result it is (128 · 256 + 128) · 3 = 98688.
    // The images are flat, so the tolerance below only has to absorb JPEG rounding.
    const std::size_t mid = (static_cast<std::size_t>(f.height / 2) * f.width + f.width / 2) * 3;
    EXPECT_NEAR(f.pixels[mid], c.r, 4) << c.name;
    EXPECT_NEAR(f.pixels[mid + 1], c.g, 4) << c.name;
    EXPECT_NEAR(f.pixels[mid + 2], c.b, 4) << c.name;
  }
}

TEST_F(Thumbnail, AreaAveragingKeepsTheMeanOfFineDetail) {
  // One-pixel black and white columns average to mid grey; a filter that samples would not.
  write_png(dir.path() / "comb.png", {1024, 512, PNG_COLOR_TYPE_GRAY},
            [](std::uint32_t x, std::uint32_t, std::uint16_t* s) { s[0] = x % 2 ? 255 : 0; });
  auto out = render_thumbnail(dir.path() / "comb.png");
  ASSERT_TRUE(out) << out.error().message();
  JpegFacts f = read_jpeg(*out);
  ASSERT_EQ(f.width, 256);
  long sum = 0;
  for (unsigned char v : f.pixels) sum += v;
  EXPECT_NEAR(static_cast<double>(sum) / f.pixels.size(), 127.5, 2.0);
}

TEST_F(Thumbnail, ExifOrientationIsNotApplied) {
  // Turning the image would swap the sides and give 128 x 256.
  auto out = render_thumbnail(file("turned.jpg", with_exif_orientation(jpeg_bytes(400, 200))));
  ASSERT_TRUE(out) << out.error().message();
  JpegFacts f = read_jpeg(*out);
  EXPECT_EQ(f.width, 256);
  EXPECT_EQ(f.height, 128);
}

TEST_F(Thumbnail, CmykJpegsBecomeRgb) {
  // Stored inverted, as Photoshop writes them (and marks them with an Adobe segment); pure
  // magenta and yellow ink, no black, is red.
  auto out = render_thumbnail(file("print.jpg", jpeg_bytes(64, 64, TJPF_CMYK, TJSAMP_444, 95,
                                                           [](std::uint32_t, std::uint32_t, std::uint16_t* s) {
                                                             // Inks are in the order cyan, magenta, yellow,
                                                             // black, and inverted: 255 is no ink and 0 is full
                                                             // ink. Red is then 255 · 255 / 255 = 255, while
                                                             // green and blue are 0 · 255 / 255 = 0.
                                                             s[0] = 255, s[1] = 0, s[2] = 0, s[3] = 255;
                                                           })));
  ASSERT_TRUE(out) << out.error().message();
  JpegFacts f = read_jpeg(*out);
  ASSERT_EQ(f.components, 3);
  expect_thumbnail_form(f);
  const std::size_t mid = (static_cast<std::size_t>(f.height / 2) * f.width + f.width / 2) * 3;
  EXPECT_NEAR(f.pixels[mid], 255, 6);
  EXPECT_NEAR(f.pixels[mid + 1], 0, 6);
  EXPECT_NEAR(f.pixels[mid + 2], 0, 6);
}

TEST_F(Thumbnail, DecodedSizeIsJudgedFromTheHeader) {
  const Bytes small = jpeg_bytes(16, 16);
  // 536870912 is 2^29, the product of 16384 and 32768. One more column of grey makes 536903680
  // bytes.
  const std::string limit = "more than the limit of 536870912";
  struct Case {
    const char* name;
    Bytes bytes;
    bool refused;
  } cases[] = {
      // 15000 × 12000 × 3 = 540 000 000 bytes.
      {"wide.jpg", with_frame_size(small, 15000, 12000), true},
      {"wide.png", png_header_only(15000, 12000, PNG_COLOR_TYPE_RGB), true},
      // 16384 × 32768 grey is exactly the limit; one more column is not.
      {"edge.png", png_header_only(16384, 32768, PNG_COLOR_TYPE_GRAY), false},
      {"over.png", png_header_only(16385, 32768, PNG_COLOR_TYPE_GRAY), true},
      {"edge.jpg", with_frame_size(jpeg_bytes(16, 16, TJPF_GRAY), 16384, 32768), false},
      {"over.jpg", with_frame_size(jpeg_bytes(16, 16, TJPF_GRAY), 16385, 32768), true},
  };
  for (const Case& c : cases) {
    const fs::path path = file(c.name, c.bytes);
    auto out = render_thumbnail(path);
    if (c.refused) {
      ASSERT_FALSE(out) << c.name;
      // rfind with position 0 matches only at the start, so this tests that the message begins
      // with the prefix.
      EXPECT_EQ(out.error().message().rfind("failed to decode image " + path.string() + ": ", 0), 0u)
          << out.error().message();
      EXPECT_NE(out.error().message().find(limit), std::string::npos) << out.error().message();
    } else if (!out) {
      // Within the limit the decoder runs and finds the data missing.
      EXPECT_EQ(out.error().message().find(limit), std::string::npos) << out.error().message();
    }
  }
}

TEST_F(Thumbnail, TenThousandByEightThousandDecodes) {
  // 10000 · 8000 · 3 is 240,000,000 bytes, below the limit. The height follows from 8000 · 256 /
  // 10000 = 204.8, rounded to 205.
  auto out = render_thumbnail(file("huge.jpg", jpeg_bytes(10000, 8000, TJPF_RGB, TJSAMP_420, 50)));
  ASSERT_TRUE(out) << out.error().message();
  JpegFacts f = read_jpeg(*out);
  EXPECT_EQ(f.width, 256);
  EXPECT_EQ(f.height, 205);
}

TEST_F(Thumbnail, RefusalsNameTheFile) {
  fs::create_directories(dir.path() / "folder.jpg");
  // Opening a pipe for reading normally blocks until something writes to it, so a plain open would
  // hang the test here instead of failing it.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.jpg").c_str(), 0600), 0);
  // A valid PNG under a JPEG name must be refused: the content does not override the extension.
  write_png(dir.path() / "png-named.jpg", {8, 8});
  Bytes cut = jpeg_bytes(64, 64);
  cut.resize(cut.size() / 2);
  struct Case {
    std::string name;
    std::string message;  // after the path
  } cases[] = {
      {"picture.bmp", ""},
      {"png-named.jpg", ": "},
      {"missing.png", ": No such file or directory (os error 2)"},
      {"folder.jpg", ": not a regular file"},
      {"pipe.jpg", ": not a regular file"},  // opened without waiting for a writer
      {"empty.png", ": "},
  };
  // The bytes are a valid JPEG, so only the extension can be the cause of the refusal.
  file("picture.bmp", jpeg_bytes(8, 8));
  file("empty.png", {});
  for (const Case& c : cases) {
    const fs::path path = dir.path() / c.name;
    auto out = render_thumbnail(path);
    ASSERT_FALSE(out) << c.name;
    const std::string text = out.error().message();
    // An empty message marks the unsupported extension, whose text has a different form from the
    // decoding failures.
    if (c.message.empty()) {
      EXPECT_EQ(text, "unsupported image extension: " + path.string());
    } else {
      EXPECT_EQ(text.rfind("failed to decode image " + path.string() + c.message, 0), 0u) << text;
      // The prefix alone is not enough: a reason must follow the colon, even where the table does
      // not spell it out.
      EXPECT_GT(text.size(), ("failed to decode image " + path.string() + ": ").size()) << text;
    }
  }
}

TEST_F(Thumbnail, AJpegCutShortShowsWhatItHas) {
  Bytes cut = jpeg_bytes(512, 512);
  // Two thirds of the bytes keep the headers and part of the scan. The thumbnail must still have
  // full width; what the lost part looks like is not checked.
  cut.resize(cut.size() * 2 / 3);
  auto out = render_thumbnail(file("cut.jpg", cut));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(read_jpeg(*out).width, 256);
}

// The PNG's size and its red and green samples, read back as RGB.
struct PngFacts {
  std::uint32_t width = 0, height = 0;
  std::vector<unsigned char> rgb;
  int red(std::uint32_t x, std::uint32_t y) const { return rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
  int green(std::uint32_t x, std::uint32_t y) const { return rgb[(static_cast<std::size_t>(y) * width + x) * 3 + 1]; }
};

PngFacts read_png(const Bytes& data) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  PngFacts f;
  // A failed start returns empty facts at once, since the image then has no size to allocate or
  // read by.
  if (png_image_begin_read_from_memory(&image, data.data(), data.size()) == 0) {
    ADD_FAILURE() << "not a PNG";
    return f;
  }
  image.format = PNG_FORMAT_RGB;
  f.width = image.width, f.height = image.height;
  f.rgb.resize(PNG_IMAGE_SIZE(image));
  EXPECT_NE(png_image_finish_read(&image, nullptr, f.rgb.data(), 0, nullptr), 0);
  return f;
}

TEST_F(Thumbnail, ScientificRastersShowTheirFittingLevel) {
  // Channel 0 rises to the right, channel 1 downwards, the others are flat.
  const std::string script = R"PY(
import sys, numpy as np, tifffile
d = sys.argv[1]
def ramps(c, h, w):
    a = np.zeros((c, h, w), np.uint8)
    a[0] = np.linspace(0, 255, w, dtype=np.uint8)[None, :]
    if c > 1: a[1] = np.linspace(0, 255, h, dtype=np.uint8)[:, None]
    for k in range(2, c): a[k] = 90
    return a
for name, (h, w) in {'wide.tif': (800, 1000), 'tile.tif': (256, 256), 'odd.TIFF': (10, 257)}.items():
    tifffile.imwrite(f'{d}/{name}', ramps(1, h, w)[0])
for c in (2, 4):
    channels = ''.join(f'<Channel ID="Channel:0:{i}"/>' for i in range(c))
    ome = ('<?xml version="1.0" encoding="UTF-8"?><OME xmlns="http://www.openmicroscopy.org/Schemas/OME/2016-06">'
           '<Image ID="Image:0"><Pixels ID="Pixels:0" DimensionOrder="XYCZT" Type="uint8" SizeX="64" SizeY="64" '
           f'SizeC="{c}" SizeZ="1" SizeT="1">{channels}</Pixels></Image></OME>')
    # As many directories as channels, each holding every channel as a sample.
    samples = np.moveaxis(ramps(c, 64, 64), 0, -1).copy()
    with tifffile.TiffWriter(f'{d}/c{c}.ome.tif') as t:
        for i in range(c):
            t.write(samples, photometric='minisblack', planarconfig='contig', extrasamples=[0] * (c - 1),
                    description=ome if i == 0 else None, metadata=None)
)PY";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before Python starts.
  std::ofstream(dir.path() / "make.py") << script;
  // Needs numpy and tifffile in the system Python. If the script fails, the test stops here, as
  // none of the files can be relied on.
  ASSERT_EQ(std::system(("/usr/bin/python3 '" + (dir.path() / "make.py").string() + "' '" + dir.path().string() + "'").c_str()), 0);
  // The expected size is the first pyramid level with both sides at most 256. 1000 x 800 passes
  // 500 x 400 and stops at 250 x 200; 257 x 10 gives 129 x 5, since halves round up. A 64 x 64
  // raster stays as it is, not enlarged as a PNG or JPEG would be.
  struct Case {
    const char* name;
    std::uint32_t width, height;
  } cases[] = {{"wide.tif", 250, 200}, {"tile.tif", 256, 256}, {"odd.TIFF", 129, 5}, {"c2.ome.tif", 64, 64}, {"c4.ome.tif", 64, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = render_thumbnail(dir.path() / c.name);
    ASSERT_TRUE(out) << out.error().message();
    const PngFacts f = read_png(*out);
    EXPECT_EQ(f.width, c.width);
    EXPECT_EQ(f.height, c.height);
  }
  // Two channels: the first alone, as grey. Four: the first three as red, green and blue.
  const PngFacts two = read_png(*render_thumbnail(dir.path() / "c2.ome.tif"));
  // Red grows to the right as channel 0 does, and the next check finds it constant downwards, so
  // nothing of channel 1 is mixed in.
  EXPECT_LT(two.red(0, 32), two.red(63, 32));
  EXPECT_EQ(two.red(32, 0), two.red(32, 63));
  EXPECT_EQ(two.green(63, 32), two.red(63, 32));
  // The loop above has already asserted that this file renders, so the result is dereferenced
  // directly.
  const PngFacts four = read_png(*render_thumbnail(dir.path() / "c4.ome.tif"));
  EXPECT_LT(four.red(0, 32), four.red(63, 32));
  // Green follows channel 1: it grows downwards and stays constant along a row.
  EXPECT_LT(four.green(32, 0), four.green(32, 63));
  EXPECT_EQ(four.green(0, 32), four.green(63, 32));
}

TEST_F(Thumbnail, ScientificRastersGoThroughInspection) {
  // JPEG bytes under a .tif name: the extension leads to the scientific path, and the error type
  // shows that the refusal comes from there and not from the JPEG or PNG decoding.
  write_file(dir.path() / "not-a-tiff.tif", jpeg_bytes(8, 8));
  auto out = render_thumbnail(dir.path() / "not-a-tiff.tif");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<UnsupportedScientificRaster>()) << out.error().message();
}

}  // namespace
}  // namespace kestrova::image_engine
