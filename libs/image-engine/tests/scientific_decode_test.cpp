#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova/image_engine/scientific/dicom_decode.hpp"
#include "kestrova/image_engine/scientific/raster_cache.hpp"
#include "support/raster_fixtures.hpp"

namespace kestrova::image_engine::scientific {
namespace {

using test_fixtures::raster;

// A .npy file of little-endian integers as floats (the generator's reference values).
template <class T>
std::vector<float> npy(const std::filesystem::path& path) {
  const std::string bytes = test_support::read_bytes(path);
  const std::uint16_t header = static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
  const std::size_t start = 10 + header;
  std::vector<float> out((bytes.size() - start) / sizeof(T));
  for (std::size_t i = 0; i < out.size(); ++i) {
    T v;
    std::memcpy(&v, bytes.data() + start + i * sizeof(T), sizeof(T));
    out[i] = static_cast<float>(v);
  }
  return out;
}

std::vector<float> floats(const Samples& s) { return {s.begin(), s.end()}; }

std::string reason_of(const ImageEngineError& e) {
  const auto* k = std::get_if<UnsupportedScientificRaster>(&e.kind());
  return k ? k->reason : e.message();
}

TEST(DicomDecoding, ValueTransformation) {
  const struct {
    const char* file;
    std::vector<float> samples;
  } cases[] = {
      // 0x1400 keeps its low 12 bits (0x400); 0xFFFF gives 4095.
      {"ct12.dcm", {0.0F, -1024.0F, 3071.0F, -1019.0F}},
      {"implicit.dcm", {0.0F, -1024.0F, 3071.0F, -1019.0F}},
      {"no_preamble.dcm", {0.0F, -1024.0F, 3071.0F, -1019.0F}},
      {"signed16.dcm", {4096.0F, -1024.0F, -1025.0F, -1019.0F}},
      // MONOCHROME1 is not inverted; the window is read but not applied.
      {"mono1.dcm", {2051.0F, 3.0F, 8193.0F, 13.0F}},
      {"mono2.dcm", {2051.0F, 3.0F, 8193.0F, 13.0F}},
      {"window.dcm", {2051.0F, 3.0F, 8193.0F, 13.0F}},
  };
  for (const auto& c : cases) {
    auto r = decode_dicom(raster("dicom_values", c.file));
    ASSERT_TRUE(r) << c.file << ": " << r.error().message();
    EXPECT_EQ(floats((*r)->samples), c.samples) << c.file;
  }
}

TEST(DicomDecoding, ColourInPixelOrder) {
  auto r = decode_dicom(raster("dicom_values", "rgb_100x50.dcm"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->samples.size(), 15000U);
  EXPECT_EQ(floats((*r)->samples), npy<std::uint8_t>(raster("dicom_values", "rgb_100x50.npy")));
  EXPECT_TRUE((*r)->metadata.native_rgb);
}

TEST(DicomDecoding, Refusals) {
  const struct {
    const char* file;
    const char* reason;
  } cases[] = {
      {"rgb_planar.dcm", "Unsupported PlanarConfiguration `1`"},
      {"window_2_1.dcm", "Value multiplicity of Window Center/Width must match. Found `2` (center), `1` (width)"},
      {"rescale_2_1.dcm", "Value multiplicity of Rescale Slope/Intercept must match. Found `2` (slope), `1` (intercept)"},
      {"short.dcm", "Frame #0 is out of range"},
      // Admitted by the header, so the short pixel data is what refuses them.
      {"admit_8192.dcm", "Frame #0 is out of range"},
      {"admit_exact.dcm", "Frame #0 is out of range"},
      {"refuse_16384.dcm", "scientific decode exceeds the 512 MiB admission limit"},
      {"huge_pixel_element.dcm", "scientific decode exceeds the 512 MiB admission limit"},
      {"j2k.dcm", "Unsupported TransferSyntax `JPEG 2000 Image Compression (Lossless Only)`"},
      {"jpegls.dcm", "Unsupported TransferSyntax `JPEG-LS Lossless Image Compression`"},
      {"unknown_ts.dcm", "Unknown transfer syntax `1.2.3.4.5.6`"},
  };
  for (const auto& c : cases) {
    auto r = decode_dicom(raster("dicom_values", c.file));
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(reason_of(r.error()), c.reason) << c.file;
  }
  auto frames = decode_dicom(raster("dicom_attributes", "frames_2.dcm"));
  ASSERT_FALSE(frames);
  EXPECT_EQ(reason_of(frames.error()), "DICOM multi-frame inputs are not supported");
}

TEST(DicomDecoding, CompressedSyntaxes) {
  const auto native = npy<std::uint16_t>(raster("dicom_codecs", "native16.npy"));
  for (const char* file : {"lossless_sv1.dcm", "rle.dcm", "native16.dcm"}) {
    auto r = decode_dicom(raster("dicom_codecs", file));
    ASSERT_TRUE(r) << file << ": " << r.error().message();
    EXPECT_EQ(floats((*r)->samples), native) << file;
  }
  auto jpeg = decode_dicom(raster("dicom_codecs", "jpeg_baseline.dcm"));
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  EXPECT_EQ((*jpeg)->metadata.width, 48U);
  EXPECT_EQ((*jpeg)->samples.size(), 64U * 48U);
}

TEST(TiffDecoding, SampleTypes) {
  const struct {
    const char* file;
    std::vector<float> samples;
  } cases[] = {
      {"i16.tif", {-5.0F, 0.0F, 7.0F}},
      {"u16.tif", {65535.0F, 0.0F, 1.0F}},
      {"white.tif", {255.0F, 0.0F, 250.0F}},
  };
  for (const auto& c : cases) {
    auto r = decode_tiff(raster("values", c.file));
    ASSERT_TRUE(r) << c.file << ": " << r.error().message();
    EXPECT_EQ(floats((*r)->samples), c.samples) << c.file;
  }
  auto f = decode_tiff(raster("values", "f32.tif"));
  ASSERT_TRUE(f);
  EXPECT_TRUE(std::isnan((*f)->samples[0]));
  EXPECT_EQ((*f)->samples[1], 1.5F);
  auto u32 = decode_tiff(raster("values", "u32.tif"));
  ASSERT_FALSE(u32);
  EXPECT_EQ(u32.error().message(), "unsupported scientific raster TIFF: unsupported decoded sample type: U32");
}

TEST(TiffDecoding, StripsAndTilesGiveTheSameSamples) {
  const auto expected = npy<std::uint16_t>(raster("layouts", "layouts.npy"));
  for (const char* file : {"striped.tif", "tiled.tif", "big.tif"}) {
    auto r = decode_tiff(raster("layouts", file));
    ASSERT_TRUE(r) << file << ": " << r.error().message();
    EXPECT_EQ(floats((*r)->samples), expected) << file;
  }
}

TEST(TiffDecoding, Refusals) {
  auto planar = decode_tiff(raster("planar", "planar.tif"));
  ASSERT_FALSE(planar);
  EXPECT_EQ(reason_of(planar.error()), "decoded 600/1800 samples; planar TIFFs are not supported");
  auto huge = decode_tiff(raster("huge_header", "huge_header.tif"));
  ASSERT_FALSE(huge);
  EXPECT_EQ(reason_of(huge.error()), "decoder limits exceeded");
}

// Inspection accepts an OME-TIFF with one directory per channel; decoding reads the first.
TEST(TiffDecoding, OmeTiffDecodesTheDirectoryInspectionDescribed) {
  auto r = decode_tiff(raster("ome_two_band", "two_band.ome.tif"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ((*r)->samples.size(), 64U * 48U * 2U);
  EXPECT_EQ((*r)->samples[0], 7.0F);
  EXPECT_EQ((*r)->samples[1], 9.0F);
  EXPECT_EQ((*r)->samples.back(), 9.0F);
}

class RasterCacheTest : public ::testing::Test {
 protected:
  std::filesystem::path copy(const char* group, const char* file, const char* as) {
    const auto to = dir_ / as;
    std::filesystem::copy_file(raster(group, file), to);
    return to;
  }
  test_support::TempDir dir_;
  BreakableLock<RasterCache> cache_;
};

TEST_F(RasterCacheTest, HitsTheSameRasterUntilTheFileChanges) {
  const auto path = copy("values", "u16.tif", "a.tif");
  auto first = decoded(cache_, path);
  ASSERT_TRUE(first);
  auto second = decoded(cache_, path);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());
  auto doubled = decoded(cache_, dir_.path().string() + "//./a.tif");
  ASSERT_TRUE(doubled);
  EXPECT_EQ(doubled->get(), first->get());

  const auto later = std::filesystem::last_write_time(path) + std::chrono::seconds(5);
  std::filesystem::last_write_time(path, later);
  auto touched = decoded(cache_, path);
  ASSERT_TRUE(touched);
  EXPECT_NE(touched->get(), first->get());
  cache_.with([](RasterCache& c) { EXPECT_EQ(c.entries.size(), 2U); });
}

TEST_F(RasterCacheTest, AdmissionAndEvictionOrder) {
  // Each file holds 3 samples (12 bytes); a cap of 24 bytes keeps two.
  cache_.with([](RasterCache& c) {
    c.cap_bytes = 24;
    c.max_samples = 3;
  });
  const auto a = copy("values", "u16.tif", "a.tif");
  const auto b = copy("values", "i16.tif", "b.tif");
  const auto c = copy("values", "white.tif", "c.tif");
  auto ra = decoded(cache_, a);
  auto rb = decoded(cache_, b);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(decoded(cache_, a)->get(), ra->get());  // a moves to the front
  ASSERT_TRUE(decoded(cache_, c));
  cache_.with([&](RasterCache& cache) {
    ASSERT_EQ(cache.entries.size(), 2U);
    EXPECT_EQ(cache.entries[0].first.path, c);
    EXPECT_EQ(cache.entries[1].first.path, a);
    EXPECT_EQ(cache.total_bytes, 24U);
  });
  // One sample over the admission limit: returned, not kept, nothing evicted.
  cache_.with([](RasterCache& cache) { cache.max_samples = 2; });
  const auto d = copy("values", "f32.tif", "d.tif");
  auto rd = decoded(cache_, d);
  ASSERT_TRUE(rd);
  cache_.with([&](RasterCache& cache) {
    EXPECT_EQ(cache.entries.size(), 2U);
    EXPECT_EQ(cache.entries[0].first.path, c);
  });
  // Exactly the cap: kept, and it evicts every other entry.
  cache_.with([](RasterCache& cache) {
    cache.max_samples = 3;
    cache.cap_bytes = 12;
  });
  auto again = decoded(cache_, d);
  ASSERT_TRUE(again);
  cache_.with([&](RasterCache& cache) {
    ASSERT_EQ(cache.entries.size(), 1U);
    EXPECT_EQ(cache.entries[0].first.path, d);
    EXPECT_EQ(cache.total_bytes, 12U);
  });
}

// Under the 512 MiB decoded limit, over the cache's 2^27 samples: 1600 MiB of floats, handed
// to the caller and not kept.
TEST_F(RasterCacheTest, An8BitImageOf400MiBDecodesAndIsNotCached) {
  const auto path = copy("big_8bit", "big_8bit.tif", "big.tif");
  auto r = decoded(cache_, path);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ((*r)->samples.size(), std::size_t{20480} * 20480);
  EXPECT_EQ((*r)->samples[0], 7.0F);
  EXPECT_EQ((*r)->samples[(*r)->samples.size() - 1], 7.0F);
  cache_.with([](RasterCache& c) {
    EXPECT_TRUE(c.entries.empty());
    EXPECT_EQ(c.total_bytes, 0U);
  });
}

TEST_F(RasterCacheTest, FailuresAreNotCachedAndABrokenLockIsBypassed) {
  const auto bad = copy("planar", "planar.tif", "planar.tif");
  EXPECT_FALSE(decoded(cache_, bad));
  cache_.with([](RasterCache& c) { EXPECT_TRUE(c.entries.empty()); });

  const auto path = copy("values", "u16.tif", "a.tif");
  EXPECT_THROW(cache_.with([](RasterCache&) { throw std::runtime_error("holder failed"); }), std::runtime_error);
  EXPECT_TRUE(cache_.is_broken());
  auto first = decoded(cache_, path);
  auto second = decoded(cache_, path);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->get(), second->get());
  EXPECT_EQ(floats((*second)->samples), (std::vector<float>{65535.0F, 0.0F, 1.0F}));
}

TEST(DecodedRasterLayout, SampleIndex) {
  RasterMetadata m;
  m.width = 3;
  m.height = 2;
  m.channels = {{0, "Channel 1", ChannelRole::Unknown}, {1, "Channel 2", ChannelRole::Unknown}};
  Samples samples(12);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
  const DecodedRaster r(m, samples);
  EXPECT_EQ(r.samples[(1 * 3 + 2) * 2 + 1], 11.0F);
  r.level_cache.with([](LevelCache& c) { EXPECT_TRUE(c.empty()); });
}

}  // namespace
}  // namespace kestrova::image_engine::scientific
