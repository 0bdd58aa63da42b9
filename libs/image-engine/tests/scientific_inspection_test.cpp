#include <sys/stat.h>

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "kestrova/image_engine/dimensions.hpp"
#include "kestrova/image_engine/scientific/dicom_decode.hpp"
#include "kestrova/image_engine/scientific/inspection.hpp"
#include "kestrova/platform/json.hpp"
#include "support/raster_fixtures.hpp"

namespace kestrova::image_engine::scientific {
namespace {

using test_fixtures::raster;
namespace json = platform::json;

std::string channels_json(std::initializer_list<const char*> items) {
  std::string out = "[";
  for (const char* item : items) out += std::string(out.size() > 1 ? "," : "") + item;
  return out + "]";
}

struct Accepted {
  const char* group;
  const char* file;
  std::string json;
};

TEST(RasterInspection, DescribesAcceptedFiles) {
  const std::string rgb = channels_json({R"({"index":0,"name":"Red","role":"red"})",
                                         R"({"index":1,"name":"Green","role":"green"})",
                                         R"({"index":2,"name":"Blue","role":"blue"})"});
  const Accepted cases[] = {
      {"rgb_1000x600", "rgb_1000x600.tif",
       R"({"format":"tiff","width":1000,"height":600,"channels":)" + rgb +
           R"(,"sampleType":"u8","nativeRgb":true,"tileSize":256,"levelCount":3})"},
      {"subifd", "subifd.tif",
       R"({"format":"tiff","width":64,"height":64,"channels":[{"index":0,"name":"Luminance","role":"luminance"}],"sampleType":"u16","nativeRgb":false,"tileSize":256,"levelCount":1})"},
      {"ome_dapi", "dapi.ome.tif",
       R"({"format":"omeTiff","width":64,"height":48,"channels":[{"index":0,"name":"DAPI","role":"luminance"}],"sampleType":"u16","nativeRgb":false,"tileSize":256,"levelCount":1})"},
      {"ome_sizez_quoted", "sizez_quoted.ome.tif",
       R"({"format":"omeTiff","width":64,"height":48,"channels":[{"index":0,"name":"DAPI","role":"luminance"}],"sampleType":"u16","nativeRgb":false,"tileSize":256,"levelCount":1})"},
      {"ome_prefixed", "prefixed.ome.tif",
       R"({"format":"omeTiff","width":64,"height":48,"channels":[{"index":0,"name":"Luminance","role":"luminance"}],"sampleType":"u16","nativeRgb":false,"tileSize":256,"levelCount":1})"},
      {"ome_unnamed", "unnamed.ome.tif",
       R"({"format":"omeTiff","width":64,"height":48,"channels":[{"index":0,"name":"Channel 1","role":"luminance"}],"sampleType":"u16","nativeRgb":false,"tileSize":256,"levelCount":1})"},
      {"ome_two_band", "two_band.ome.tif",
       R"({"format":"omeTiff","width":64,"height":48,"channels":[{"index":0,"name":"Nuclei","role":"unknown"},{"index":1,"name":"Actin","role":"unknown"}],"sampleType":"u16","nativeRgb":false,"tileSize":256,"levelCount":1})"},
      {"gray_alpha", "gray_alpha.tif",
       R"({"format":"tiff","width":30,"height":20,"channels":[{"index":0,"name":"Channel 1","role":"unknown"},{"index":1,"name":"Channel 2","role":"unknown"}],"sampleType":"u8","nativeRgb":false,"tileSize":256,"levelCount":1})"},
      {"geo", "geo.tif",
       R"({"format":"geoTiff","width":30,"height":20,"channels":[{"index":0,"name":"Luminance","role":"luminance"}],"sampleType":"u16","nativeRgb":false,"tileSize":256,"levelCount":1})"},
      {"geo", "geo_tags_only.tif",
       R"({"format":"tiff","width":30,"height":20,"channels":[{"index":0,"name":"Luminance","role":"luminance"}],"sampleType":"u16","nativeRgb":false,"tileSize":256,"levelCount":1})"},
      {"int32", "int32.tif",
       R"({"format":"tiff","width":30,"height":20,"channels":[{"index":0,"name":"Luminance","role":"luminance"}],"sampleType":"f32","nativeRgb":false,"tileSize":256,"levelCount":1})"},
      {"dicom_attributes", "ct_512.dcm",
       R"({"format":"dicom","width":512,"height":512,"channels":[{"index":0,"name":"Luminance","role":"luminance"}],"sampleType":"u16","nativeRgb":false,"tileSize":256,"levelCount":2})"},
      {"dicom_attributes", "rgb8.dcm",
       R"({"format":"dicom","width":4,"height":4,"channels":)" + rgb +
           R"(,"sampleType":"u8","nativeRgb":true,"tileSize":256,"levelCount":1})"},
      {"dicom_attributes", "rows_text.dcm",
       R"({"format":"dicom","width":4,"height":512,"channels":[{"index":0,"name":"Luminance","role":"luminance"}],"sampleType":"u16","nativeRgb":false,"tileSize":256,"levelCount":2})"},
  };
  for (const auto& c : cases) {
    const auto path = raster(c.group, c.file);
    auto metadata = inspect_raster(path);
    ASSERT_TRUE(metadata) << c.file << ": " << metadata.error().message();
    EXPECT_EQ(json::to_compact(*metadata), c.json) << c.file;
  }
  for (const char* file : {"frames_1.dcm", "frames_absent.dcm", "frames_empty.dcm"})
    EXPECT_TRUE(inspect_raster(raster("dicom_attributes", file))) << file;
  EXPECT_TRUE(inspect_raster(raster("dicom_values", "no_preamble.dcm")));
}

struct Refused {
  const char* group;
  const char* file;
  const char* path_text;  // null: the file's own path
  const char* reason;     // null: the reader's own text, not checked
};

TEST(RasterInspection, RefusesWithTheirReasons) {
  const Refused cases[] = {
      {"two_pages", "two_pages.tif", nullptr, "multi-IFD TIFF stacks are not supported"},
      {"ome_sizet7", "sizet7.ome.tif", nullptr, "OME-TIFF Z stacks and time series are not supported"},
      {"ome_three_gray", "three_gray.ome.tif", nullptr, "OME-TIFF declares 1 channels but contains 3 IFDs"},
      {"ome_rgb_one", "rgb_one.ome.tif", nullptr, "OME-TIFF declares 3 channels but contains 1 IFDs"},
      {"bits12", "bits12.tif", "TIFF", "unsupported 12-bit TIFF samples"},
      {"cmyk", "cmyk.tif", "TIFF", "unsupported TIFF color model"},
      {"palette", "palette.tif", nullptr, nullptr},
      {"loop", "loop.tif", nullptr, nullptr},
      {"dicom_attributes", "frames_2.dcm", nullptr, "DICOM multi-frame inputs are not supported"},
      {"dicom_attributes", "frames_0.dcm", nullptr, "DICOM multi-frame inputs are not supported"},
      {"dicom_attributes", "frames_two.dcm", nullptr, "DICOM NumberOfFrames is not a valid number"},
      {"dicom_attributes", "spp_4.dcm", nullptr, "DICOM SamplesPerPixel=4 is not supported"},
      {"dicom_attributes", "bits_32.dcm", nullptr, "DICOM 32-bit samples are not supported"},
      {"dicom_attributes", "no_rows.dcm", nullptr, "No such data element with tag (0028,0010)"},
  };
  for (const auto& c : cases) {
    const auto path = raster(c.group, c.file);
    auto metadata = inspect_raster(path);
    ASSERT_FALSE(metadata) << c.file;
    const auto* kind = std::get_if<UnsupportedScientificRaster>(&metadata.error().kind());
    ASSERT_NE(kind, nullptr) << c.file;
    EXPECT_EQ(kind->path, c.path_text ? std::string(c.path_text) : path.string()) << c.file;
    if (c.reason)
      EXPECT_EQ(kind->reason, c.reason) << c.file;
    else
      EXPECT_FALSE(kind->reason.empty()) << c.file;
  }
}

TEST(RasterInspection, NamesDecideTheReader) {
  EXPECT_TRUE(is_dicom("a/scan.DCM"));
  EXPECT_TRUE(is_dicom("scan.Dicom"));
  EXPECT_FALSE(is_dicom("scan.dcm.tif"));
  EXPECT_FALSE(is_dicom(".dcm"));
  EXPECT_FALSE(is_dicom("scan"));
  // A DICOM file under a TIFF name goes to the TIFF reader and fails there.
  test_support::TempDir dir;
  std::filesystem::copy_file(raster("dicom_attributes", "ct_512.dcm"), dir / "scan.tif");
  auto metadata = inspect_raster(dir / "scan.tif");
  ASSERT_FALSE(metadata);
  EXPECT_TRUE(metadata.error().message().starts_with("unsupported scientific raster " + (dir / "scan.tif").string() + ": "));
}

TEST(RasterInspection, NonRegularFilesAreRefusedWithoutBlocking) {
  test_support::TempDir dir;
  for (const char* name : {"scan.tif", "scan.dcm"}) {
    const auto fifo = dir / name;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto result = std::async(std::launch::async, [&] { return inspect_raster(fifo); });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready) << name;
    auto metadata = result.get();
    ASSERT_FALSE(metadata);
    EXPECT_NE(metadata.error().message().find("not a regular file"), std::string::npos) << metadata.error().message();
  }
  // A folder where the file should be.
  std::filesystem::create_directory(dir / "folder.tif");
  auto folder = inspect_raster(dir / "folder.tif");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "unsupported scientific raster " + (dir / "folder.tif").string() + ": not a regular file");
  auto missing = inspect_raster(dir / "missing.tif");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("(os error 2)"), std::string::npos);
}

TEST(RasterInspection, XmlDimension) {
  const struct {
    const char* text;
    std::uint32_t value;
  } cases[] = {
      {R"(<Pixels SizeZ="+3"/>)", 3}, {R"(<Pixels SizeZ=""/>)", 1},          {R"(<Pixels SizeZ="abc"/>)", 1},
      {R"(<Pixels SizeZ="99999999999"/>)", 1}, {R"(<Pixels SizeT="4"/>)", 1}, {R"(<Pixels SizeZ="0"/>)", 0},
      {R"(<Pixels SizeZ='7'/>)", 1},        {R"(<P SizeZ="4294967295"/>)", 4294967295U}, {R"(<P SizeZ="4294967296"/>)", 1},
      {R"(<P SizeZ="5)", 1},                {R"(<P SizeZ="2" SizeZ="9"/>)", 2}, {R"(<P SizeZ="-2"/>)", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_dimension(c.text, "SizeZ"), c.value) << c.text;
}

TEST(RasterInspection, PyramidLevels) {
  EXPECT_EQ(pyramid_level_count(256, 256), 1U);
  EXPECT_EQ(pyramid_level_count(257, 10), 2U);
  EXPECT_EQ(pyramid_level_count(1000, 600), 3U);
  EXPECT_EQ(pyramid_level_count(65535, 65535), 9U);
  EXPECT_EQ(pyramid_level_count(1, 1), 1U);
}

TEST(ImageDimensions, ScientificRastersAreMeasuredByInspection) {
  auto size = read_image_dimensions(raster("rgb_1000x600", "rgb_1000x600.tif"));
  ASSERT_TRUE(size) << size.error().message();
  EXPECT_EQ(*size, (ImageDimensions{1000, 600}));
  auto dicom = read_image_dimensions(raster("dicom_attributes", "ct_512.dcm"));
  ASSERT_TRUE(dicom);
  EXPECT_EQ(*dicom, (ImageDimensions{512, 512}));
  const auto refused = raster("ome_three_gray", "three_gray.ome.tif");
  auto error = read_image_dimensions(refused);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().message(), "unsupported scientific raster " + refused.string() +
                                         ": OME-TIFF declares 1 channels but contains 3 IFDs");
}

}  // namespace
// A length field that claims more than the file holds is refused before the DICOM library
// allocates it; sequences nest at most 64 deep.
TEST(RasterInspection, DicomLengthsMustFitTheFile) {
  const struct {
    const char* file;
    const char* inspection;  // the refusal after the path, or null when inspected
    const char* decoding;
  } cases[] = {
      {"private_ob.dcm", nullptr, nullptr},
      {"value_past_end.dcm", "element (0009,1010) claims 4294967280 bytes where 138 remain", ""},
      // No VR: GDCM reads on from it with 16-bit lengths.
      {"unknown_vr_past_end.dcm", "element (0009,1010) claims 54480 bytes where 142 remain", ""},
      // A VR of no standard name: read as UN.
      {"odd_vr.dcm", nullptr, nullptr},
      {"odd_vr_past_end.dcm", "element (0009,1010) claims 3570423646 bytes where 138 remain", ""},
      {"item_value.dcm", nullptr, nullptr},
      {"item_value_past_end.dcm", "element (0008,0100) claims 32767 bytes where 46 remain", ""},
      {"sequences_64.dcm", nullptr, nullptr},
      {"sequences_65.dcm", "sequences nest deeper than 64 levels", ""},
      // The header before Pixel Data is sound; only reading the pixels would allocate.
      {"pixels_past_end.dcm", nullptr, "element (7FE0,0010) claims 2147483632 bytes where 32 remain"},
      // A file cut inside an element's header.
      {"pixels_cut_in_tag.dcm", nullptr, ""},
      {"pixels_cut_after_tag.dcm", "element (7FE0,0010) is cut off by the end of the file", ""},
      {"pixels_cut_in_length.dcm", "element (7FE0,0010) is cut off by the end of the file", ""},
      // What stands in Pixel Data's place is read with the header.
      {"after_pixels.dcm", nullptr, ""},
      {"after_pixels_past_end.dcm", "element (7FE0,0011) claims 2147483632 bytes where 32 remain", ""},
      // Without a VR, a value of 13 bytes is one of 10 but for (0008,0070) and (0008,0080).
      {"length_13.dcm", "element (0011,1011) claims 2147483648 bytes where 371 remain", ""},
      {"length_13_kept.dcm", nullptr, nullptr},
      // Read with 16-bit lengths the file ends in a UN sequence; read as implicit, in a 4 GiB value.
      {"un_items_cut_off.dcm", "element (1011,584F) claims 4294901760 bytes where 2 remain", ""},
      {"un_items_delimited.dcm", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto path = raster("dicom_lengths", c.file);
    const std::string prefix = "Could not read DICOM file '" + path.string() + "': ";
    auto metadata = inspect_raster(path);
    EXPECT_EQ(metadata.has_value(), c.inspection == nullptr) << c.file;
    if (!metadata) {
      const auto* kind = std::get_if<UnsupportedScientificRaster>(&metadata.error().kind());
      ASSERT_NE(kind, nullptr) << c.file;
      EXPECT_EQ(kind->reason, prefix + c.inspection) << c.file;
    }
    auto decoded = decode_dicom(path);
    EXPECT_EQ(decoded.has_value(), c.decoding == nullptr) << c.file;
    if (!decoded && c.decoding != nullptr && *c.decoding != '\0') {
      EXPECT_NE(decoded.error().message().find(prefix + c.decoding), std::string::npos) << decoded.error().message();
    }
  }
}

// What the DICOM library would assert on (ending the process) is refused before it reads it.
TEST(RasterInspection, DicomFilesTheLibraryAssertsOnAreRefused) {
  const struct {
    const char* file;
    const char* inspection;  // the refusal after the path, or null when inspected
    const char* decoding;    // likewise for decoding
  } cases[] = {
      {"asserts_base.dcm", nullptr, nullptr},
      {"meta_ends.dcm", "the file ends after its meta information", ""},
      {"dicm_ends.dcm", "nothing follows \"DICM\"", ""},
      {"meta_implicit.dcm", "element (0002,0000) claims 281702 bytes where 272 remain", ""},
      {"command_length_first.dcm", "element (0000,0000) stands before an explicit or meta element", ""},
      {"meta_sequence.dcm", "meta element (0002,0001) is a sequence", ""},
      {"meta_undefined.dcm", "element (0002,0100) of VR OB has an undefined length", ""},
      {"undefined_text.dcm", "element (0009,1010) of VR UT has an undefined length", ""},
      {"fragments_cut_off.dcm", nullptr, "encapsulated Pixel Data is cut off by the end of the file"},
      // Read with the header only by decoding.
      {"rows_text_vr.dcm", nullptr, "element (0028,0010) has VR IS where US is expected"},
      {"increment_us.dcm", nullptr, "element (0028,0009) has VR US where AT is expected"},
      {"intercept_cs.dcm", nullptr, "element (0028,1052) has VR CS where DS is expected"},
      {"recognition.dcm", nullptr, "Recognition Code `FOO` is not an ACR-NEMA one"},
      {"palette_no_tables.dcm", nullptr, "PALETTE COLOR without a Red lookup table"},
      {"palette_short.dcm", nullptr,
       "the Blue lookup table holds 100 bytes where its descriptor 256\\0\\16 and 8-bit samples need another size"},
      {"palette_subscript.dcm", nullptr, "unsupported Green lookup table descriptor 256\\1\\16"},
      // 256 entries of 16-bit samples leave most of GDCM's 65536-entry palette unset.
      {"palette_16_bit_samples.dcm", nullptr,
       "the Red lookup table holds 512 bytes where its descriptor 256\\0\\16 and 16-bit samples need another size"},
      {"palette.dcm", nullptr, nullptr},
      {"bits8_stored9.dcm", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto path = raster("dicom_asserts", c.file);
    const std::string prefix = "Could not read DICOM file '" + path.string() + "': ";
    auto metadata = inspect_raster(path);
    ASSERT_EQ(metadata.has_value(), c.inspection == nullptr) << c.file;
    if (!metadata) {
      const auto* kind = std::get_if<UnsupportedScientificRaster>(&metadata.error().kind());
      ASSERT_NE(kind, nullptr) << c.file;
      EXPECT_EQ(kind->reason, prefix + c.inspection) << c.file;
    }
    auto decoded = decode_dicom(path);
    ASSERT_EQ(decoded.has_value(), c.decoding == nullptr) << c.file << ": " << (decoded ? "" : decoded.error().message());
    if (!decoded && *c.decoding != '\0') {
      EXPECT_NE(decoded.error().message().find(prefix + c.decoding), std::string::npos) << decoded.error().message();
    }
  }
  auto stored7 = decode_dicom(raster("dicom_asserts", "bits8_stored7.dcm"));
  ASSERT_FALSE(stored7);
  EXPECT_NE(stored7.error().message().find(": Unsupported BitsStored `7`"), std::string::npos) << stored7.error().message();
}

// An image of no pixels is refused by inspection.
TEST(RasterInspection, EmptyImagesAreRefused) {
  const struct {
    const char* file;
    const char* reason;
  } cases[] = {
      {"columns_0.dcm", "DICOM image has no pixels (Columns=0, Rows=4)"},
  };
  for (const auto& c : cases) {
    auto metadata = inspect_raster(raster("dicom_asserts", c.file));
    ASSERT_FALSE(metadata) << c.file;
    const auto* kind = std::get_if<UnsupportedScientificRaster>(&metadata.error().kind());
    ASSERT_NE(kind, nullptr) << c.file;
    EXPECT_EQ(kind->reason, c.reason) << c.file;
  }
}

}  // namespace kestrova::image_engine::scientific
