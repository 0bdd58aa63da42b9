/*
 * Checks that image dimensions are read from JPEG and PNG headers, and that failures carry the
 * right error kind and text. The fixture encodes one small JPEG and one small PNG in memory, and
 * each test writes them whole, cut short or under another name into a temporary folder before
 * reading them back. Sides differ between the formats and between width and height, so swapped
 * values would show. Further tables cover which file names count as supported or scientific, and
 * the sentence each error kind produces.
 */
#include "kestrova/image_engine/dimensions.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "kestrova/image_engine/files.hpp"
#include "support/mask_fixtures.hpp"

namespace kestrova::image_engine {
namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<unsigned char>;

Bytes make_jpeg(int width, int height) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width * height * 3), 128);
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // TurboJPEG allocates the output because out starts null, so the bytes are copied and the buffer
  // is released with tjFree. A pitch of 0 means rows are packed without padding.
  EXPECT_EQ(tjCompress2(h, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0), 0);
  Bytes bytes(out, out + size);
  tjFree(out);
  tjDestroy(h);
  return bytes;
}

Bytes make_png(const fs::path& scratch, int width, int height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_GRAY;
  std::vector<unsigned char> gray(static_cast<std::size_t>(width * height), 200);
  // The simplified libpng writer needs a path here, so the file is written to scratch and read
  // back as bytes.
  EXPECT_NE(png_image_write_to_file(&image, scratch.c_str(), 0, gray.data(), 0, nullptr), 0);
  std::ifstream in(scratch, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A JPEG whose frame header lies beyond the first 64 KiB, behind two large APP15 segments.
Bytes with_large_app_segments(Bytes jpeg) {
  Bytes segments;
  for (int i = 0; i < 2; ++i) {
    // Marker FF EF, then the length FF FF. That length counts its own two bytes, so 0xFFFF - 2
    // bytes of payload follow; the two segments add 2 x 65537 = 131074 bytes.
    segments.insert(segments.end(), {0xFF, 0xEF, 0xFF, 0xFF});
    segments.insert(segments.end(), 0xFFFF - 2, 0x41);
  }
  // The segments go right after the two-byte start marker, which must stay first in a JPEG.
  jpeg.insert(jpeg.begin() + 2, segments.begin(), segments.end());
  return jpeg;
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class ImageDimensionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    jpeg_ = make_jpeg(17, 9);
    png_ = make_png(dir_.path() / "scratch.png", 23, 5);
  }
  fs::path put(const std::string& name, const Bytes& bytes) {
    const fs::path path = dir_.path() / name;
    write_bytes(path, bytes);
    return path;
  }
  // The fixed part of the message; the decoder's or system's own text follows it.
  std::string unreadable(const fs::path& path) const {
    return "failed to read image dimensions for " + path.string() + ": ";
  }

  testing::TempDir dir_;
  Bytes jpeg_, png_;
};

TEST_F(ImageDimensionsTest, ReadsJpegAndPngHeaders) {
  EXPECT_EQ(read_image_dimensions(put("a.jpg", jpeg_)), (ImageDimensions{17, 9}));
  EXPECT_EQ(read_image_dimensions(put("b.JPEG", jpeg_)), (ImageDimensions{17, 9}));
  EXPECT_EQ(read_image_dimensions(put("c.Png", png_)), (ImageDimensions{23, 5}));
  EXPECT_EQ(read_image_dimensions(put("d.jpg", with_large_app_segments(jpeg_))), (ImageDimensions{17, 9}));
  // Only the header is read: the image data may be cut off.
  const std::string text(png_.begin(), png_.end());
  const auto idat = static_cast<std::ptrdiff_t>(text.find("IDAT"));
  // Keeps the chunk's type and drops its data: idat is the offset of the type, which is four bytes
  // long.
  EXPECT_EQ(read_image_dimensions(put("e.png", Bytes(png_.begin(), png_.begin() + idat + 4))), (ImageDimensions{23, 5}));
  // Starts past the two-byte start marker and looks for FF DA, the start of scan.
  std::size_t sos = 2;
  while (sos + 3 < jpeg_.size() && !(jpeg_[sos] == 0xFF && jpeg_[sos + 1] == 0xDA)) ++sos;
  // The scan header's length is big-endian and counts itself but not the marker, so the compressed
  // data starts at sos + 2 + length. The cut then leaves three bytes of it.
  const std::size_t scan = sos + 2 + (std::size_t{jpeg_[sos + 2]} << 8 | jpeg_[sos + 3]);
  const Bytes cut(jpeg_.begin(), jpeg_.begin() + static_cast<std::ptrdiff_t>(scan + 3));
  EXPECT_EQ(read_image_dimensions(put("f.jpg", cut)), (ImageDimensions{17, 9}));
}

// One thread keeps its decoder between headers: a failure in between changes nothing for the
// next file, and the same damage gives the same text each time.
TEST_F(ImageDimensionsTest, FailedHeadersLeaveTheNextOnesOnTheSameThreadAlone) {
  const fs::path good = put("good.jpg", jpeg_);
  const fs::path large = put("large.jpg", with_large_app_segments(jpeg_));
  const fs::path garbage = put("garbage.jpg", Bytes(500, 0x5A));
  // Twenty bytes keep the start of the file but end before the frame header that holds the size.
  const fs::path cut = put("cut.jpg", Bytes(jpeg_.begin(), jpeg_.begin() + 20));
  std::string garbage_text, cut_text;
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(read_image_dimensions(good), (ImageDimensions{17, 9})) << round;
    const auto g = read_image_dimensions(garbage);
    ASSERT_FALSE(g.has_value());
    // A valid file is read between the two kinds of damage, so a state left behind by the garbage
    // would show here; the cut file is followed by the good one of the next round.
    EXPECT_EQ(read_image_dimensions(large), (ImageDimensions{17, 9})) << round;
    const auto c = read_image_dimensions(cut);
    ASSERT_FALSE(c.has_value());
    // The first round sets the reference texts that later rounds must repeat.
    if (round == 0) {
      garbage_text = g.error().message();
      cut_text = c.error().message();
    }
    EXPECT_EQ(g.error().message(), garbage_text);
    EXPECT_EQ(c.error().message(), cut_text);
  }
}

// The extension in name selects the decoder, and content says which bytes it is given, so the two
// can disagree on purpose.
struct BadFile {
  const char* name;
  enum { Jpeg, Png, Garbage, JpegHead, PngHead, Empty } content;
};

class UnreadableImage : public ImageDimensionsTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(UnreadableImage, GivesTheDecodersError) {
  const BadFile& c = GetParam();
  Bytes bytes;
  switch (c.content) {
    case BadFile::Jpeg: bytes = jpeg_; break;
    case BadFile::Png: bytes = png_; break;
    case BadFile::Garbage: bytes = Bytes(500, 0x5A); break;
    case BadFile::JpegHead: bytes = Bytes(jpeg_.begin(), jpeg_.begin() + 20); break;
    // The signature takes 8 bytes and the chunk length, type and width 4 each, so the cut falls
    // just before the height.
    case BadFile::PngHead: bytes = Bytes(png_.begin(), png_.begin() + 20); break;
    case BadFile::Empty: break;
  }
  const fs::path path = put(c.name, bytes);
  const auto result = read_image_dimensions(path);
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(result.error().is<DimensionsUnreadable>());
  const std::string message = result.error().message();
  EXPECT_TRUE(message.starts_with(unreadable(path))) << message;
  // The prefix alone is not enough: some text must follow it.
  EXPECT_GT(message.size(), unreadable(path).size()) << "no decoder text";
}

INSTANTIATE_TEST_SUITE_P(Cases, UnreadableImage,
                         ::testing::Values(BadFile{"png_named_jpg.jpg", BadFile::Png},
                                           BadFile{"jpeg_named_png.png", BadFile::Jpeg},
                                           BadFile{"garbage.jpg", BadFile::Garbage},
                                           BadFile{"garbage.png", BadFile::Garbage},
                                           BadFile{"truncated.jpg", BadFile::JpegHead},
                                           BadFile{"truncated.png", BadFile::PngHead},
                                           BadFile{"empty.jpeg", BadFile::Empty}),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in test names,
                           // so dots are replaced. The extension stays in the name, which keeps
                           // garbage_jpg and garbage_png distinct.
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (ch == '.') ch = '_';
                           return name;
                         });

TEST_F(ImageDimensionsTest, JpegUnderAPngNameGetsThePngDecodersMessage) {
  const fs::path path = put("photo.png", jpeg_);
  EXPECT_EQ(read_image_dimensions(path).error().message(), unreadable(path) + "Not a PNG file");
}

TEST_F(ImageDimensionsTest, MissingFileCarriesTheSystemMessage) {
  const fs::path path = dir_.path() / "missing.jpg";
  EXPECT_EQ(read_image_dimensions(path).error().message(), unreadable(path) + "No such file or directory (os error 2)");
}

TEST_F(ImageDimensionsTest, FolderUnderAJpegNameCannotBeRead) {
  const fs::path path = dir_.path() / "folder.jpg";
  fs::create_directory(path);
  // Linux lets a folder be opened for reading and fails only at the read, with error 21.
  EXPECT_EQ(read_image_dimensions(path).error().message(), unreadable(path) + "Is a directory (os error 21)");
}

TEST_F(ImageDimensionsTest, UnsupportedNamesAreRefusedBeforeOpening) {
  // A name such as .tif has no extension by the rules of std::filesystem, since its leading dot
  // starts the stem. None of these files exists, so an attempt to open one would give a different
  // error.
  for (const char* name : {"a.gif", ".tif", "README"}) {
    const fs::path path = dir_.path() / name;
    const auto result = read_image_dimensions(path);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<UnsupportedExtension>());
    EXPECT_EQ(result.error().message(), "unsupported image extension: " + path.string());
  }
  const auto bad_utf8 = read_image_dimensions(fs::path("dir\xff/x.gif"));
  // The stray byte FF is not valid UTF-8 and appears in the message as EF BF BD, the replacement
  // character U+FFFD.
  EXPECT_EQ(bad_utf8.error().message(), "unsupported image extension: dir\xEF\xBF\xBD/x.gif");
}

struct NameCase {
  const char* path;
  bool supported;
  bool scientific;
};

class ImageNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ImageNames, AreToldApartByExtension) {
  EXPECT_EQ(is_supported_image_extension(GetParam().path), GetParam().supported) << GetParam().path;
  EXPECT_EQ(scientific::is_scientific_image_extension(GetParam().path), GetParam().scientific) << GetParam().path;
}

// The two checks are independent: .tif counts as scientific but not as supported, so render code
// must test support first. Letter case is ignored, only the last extension counts, a trailing
// slash does not hide it, and invalid bytes matter only inside the extension itself.
INSTANTIATE_TEST_SUITE_P(Cases, ImageNames,
                         ::testing::Values(NameCase{"photo.JPG", true, false}, NameCase{"scan.TiFf", true, true},
                                           NameCase{"x.DICOM", true, true}, NameCase{"a/b/c.png", true, false},
                                           NameCase{"img.dcm", true, true}, NameCase{"photo.jpe", false, false},
                                           NameCase{"a.tar.gz", false, false}, NameCase{"README", false, false},
                                           NameCase{"noext.", false, false}, NameCase{".tif", false, true},
                                           NameCase{".bashrc", false, false}, NameCase{"stack.ome.tiff", true, true},
                                           NameCase{"stack.OME.TIF", true, true}, NameCase{"..", false, false},
                                           NameCase{"a/..", false, false}, NameCase{"/", false, false},
                                           NameCase{".", false, false}, NameCase{"", false, false},
                                           NameCase{"dir.png/", true, false}, NameCase{"\xff\xfe.png", true, false},
                                           NameCase{"x.p\xffng", false, false}, NameCase{"\xff.tif", true, false}));

// Builds each error directly, without files, so the wording is pinned apart from any decoder.
TEST(ImageEngineErrorText, EachKindHasItsSentence) {
  const std::vector<std::pair<ImageEngineError, std::string>> cases = {
      {UnsupportedExtension{"a.gif"}, "unsupported image extension: a.gif"},
      {DimensionsUnreadable{"a.png", {"Not a PNG file"}}, "failed to read image dimensions for a.png: Not a PNG file"},
      {DecodeFailed{"b.jpg", {"bad Huffman table"}}, "failed to decode image b.jpg: bad Huffman table"},
      {ThumbnailEncodeFailed{"tile", {"write error"}}, "failed to encode thumbnail for tile: write error"},
      {UnsupportedScientificRaster{"TIFF", "too many directories"}, "unsupported scientific raster TIFF: too many directories"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.message(), text);
    EXPECT_EQ(text.find(error.path()) != std::string::npos, true);
  }
  // Error 2 gives the same text that the missing-file test expects after its prefix.
  EXPECT_EQ(CodecError::from_os_error(2).message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kestrova::image_engine
