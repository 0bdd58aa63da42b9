#pragma once
// What a scientific raster (TIFF, OME-TIFF, GeoTIFF, DICOM) holds, read from its headers
// alone, or why it is refused.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/image_engine/error.hpp"
#include "kestrova/platform/json_record.hpp"

namespace gdcm {
class DataSet;
}

namespace kestrova::image_engine::scientific {

enum class RasterFormat : std::uint8_t { Tiff, OmeTiff, GeoTiff, Dicom };
enum class ChannelRole : std::uint8_t { Red, Green, Blue, Alpha, Luminance, Unknown };
enum class SampleType : std::uint8_t { U8, U16, I16, F32 };

inline constexpr std::uint32_t kTileSize = 256;

struct ChannelDescriptor {
  std::uint16_t index = 0;
  std::string name;
  ChannelRole role = ChannelRole::Unknown;
  friend bool operator==(const ChannelDescriptor&, const ChannelDescriptor&) = default;
};

struct RasterMetadata {
  RasterFormat format = RasterFormat::Tiff;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<ChannelDescriptor> channels;
  SampleType sample_type = SampleType::U8;
  bool native_rgb = false;
  std::uint32_t tile_size = kTileSize;
  std::uint32_t level_count = 1;
  friend bool operator==(const RasterMetadata&, const RasterMetadata&) = default;
};

// Halving (odd sizes give the larger half) until both sides fit one tile.
std::uint32_t pyramid_level_count(std::uint32_t width, std::uint32_t height);

// "Red" … "Luminance", or "Channel {index + 1}" for an unknown role.
std::string default_channel_name(ChannelRole role, std::uint16_t index);

// DICOM by the last component's extension ("dcm", "dicom" in any case), TIFF otherwise.
std::expected<RasterMetadata, ImageEngineError> inspect_raster(const std::filesystem::path& path);

bool is_dicom(const std::filesystem::path& path);

std::expected<RasterMetadata, ImageEngineError> inspect_tiff(const std::filesystem::path& path);

// The DICOM rules over a data set already parsed; `path` serves the messages only.
std::expected<RasterMetadata, ImageEngineError> dicom_metadata(const std::filesystem::path& path,
                                                               const gdcm::DataSet& data_set);

// The first double-quoted `name="…"` in `text` as an unsigned 32-bit number, else 1.
std::uint32_t xml_dimension(std::string_view text, std::string_view name);

// UnsupportedScientificRaster naming the path, with `reason` as given.
ImageEngineError tiff_error(const std::filesystem::path& path, std::string reason);

}  // namespace kestrova::image_engine::scientific

namespace kestrova::platform::json {

template <>
struct Enum<image_engine::scientific::RasterFormat> {
  using E = image_engine::scientific::RasterFormat;
  static constexpr EnumText<E> values[] = {
      {E::Tiff, "tiff"}, {E::OmeTiff, "omeTiff"}, {E::GeoTiff, "geoTiff"}, {E::Dicom, "dicom"}};
};

template <>
struct Enum<image_engine::scientific::ChannelRole> {
  using E = image_engine::scientific::ChannelRole;
  static constexpr EnumText<E> values[] = {{E::Red, "red"},   {E::Green, "green"},         {E::Blue, "blue"},
                                           {E::Alpha, "alpha"}, {E::Luminance, "luminance"}, {E::Unknown, "unknown"}};
};

template <>
struct Enum<image_engine::scientific::SampleType> {
  using E = image_engine::scientific::SampleType;
  static constexpr EnumText<E> values[] = {{E::U8, "u8"}, {E::U16, "u16"}, {E::I16, "i16"}, {E::F32, "f32"}};
};

template <>
struct Record<image_engine::scientific::ChannelDescriptor> {
  using C = image_engine::scientific::ChannelDescriptor;
  static constexpr std::string_view name = "ChannelDescriptor";
  static constexpr auto fields = std::tuple{field("index", &C::index), field("name", &C::name), field("role", &C::role)};
};

template <>
struct Record<image_engine::scientific::RasterMetadata> {
  using M = image_engine::scientific::RasterMetadata;
  static constexpr std::string_view name = "RasterMetadata";
  static constexpr auto fields =
      std::tuple{field("format", &M::format),          field("width", &M::width),
                 field("height", &M::height),          field("channels", &M::channels),
                 field("sampleType", &M::sample_type), field("nativeRgb", &M::native_rgb),
                 field("tileSize", &M::tile_size),     field("levelCount", &M::level_count)};
};

}  // namespace kestrova::platform::json
