/*
 * Builds a RasterMetadata from the headers of a TIFF or DICOM file, or the error that says why the
 * file is refused. inspect_raster picks the reader by file extension. The TIFF path classifies the
 * first directory, turns the result into channel roles and names, and counts the remaining
 * directories; the DICOM path checks a few attributes of a parsed data set. Both end in finish,
 * which derives the RGB flag and the pyramid depth. The order of the checks decides which reason
 * is reported when several apply.
 */
#include "kestrova/image_engine/scientific/inspection.hpp"

#include <tiffio.h>

#include <charconv>
#include <fmt/format.h>
#include <gdcmDataSet.h>

#include "kestrova/image_engine/files.hpp"
#include "scientific/dicom_file.hpp"
#include "scientific/dicom_values.hpp"
#include "scientific/raster_file.hpp"

namespace kestrova::image_engine::scientific {
namespace {

constexpr const char* kTiffLabel = "TIFF";

// NotShown marks a colour model that classify recognises but inspect_tiff refuses later, unlike
// combinations for which classify itself fails.
enum class ColourModel : std::uint8_t { Gray, Multiband, Rgb, Rgba, NotShown };

struct TiffLayout {
  ColourModel model;
  std::uint16_t samples;
  std::uint16_t bits;
};

// The colour model of the current directory, or the reason it cannot be classified.
std::expected<TiffLayout, std::string> classify(TIFF* tif) {
  std::uint16_t photometric = 0, samples = 1, bits = 1, inkset = INKSET_CMYK;
  // This tag has no default in libtiff, so its absence is an error, while the three below fall
  // back to the TIFF defaults.
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric))
    return std::unexpected(std::string("missing PhotometricInterpretation"));
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
  auto layout = [&](ColourModel m) { return TiffLayout{m, samples, bits}; };
  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
      // Extra samples beside a grey one make the image multiband: 1 sample is Gray, 5 samples are
      // five channels of unknown role.
      return layout(samples == 1 ? ColourModel::Gray : ColourModel::Multiband);
    case PHOTOMETRIC_RGB:
      if (samples == 3) return layout(ColourModel::Rgb);
      if (samples == 4) return layout(ColourModel::Rgba);
      break;
    case PHOTOMETRIC_SEPARATED:
      // Five samples are CMYK plus one extra.
      if (inkset == INKSET_CMYK && (samples == 4 || samples == 5)) return layout(ColourModel::NotShown);
      break;
    case PHOTOMETRIC_YCBCR:
      if (samples == 3) return layout(ColourModel::NotShown);
      break;
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
    case PHOTOMETRIC_ITULAB:
      return layout(ColourModel::NotShown);
    default:
      break;
  }
  return std::unexpected(fmt::format("unsupported color type: PhotometricInterpretation {} with {} samples of {} bits",
                                     photometric, samples, bits));
}

// The length of the result is the channel count that inspect_tiff works with. NotShown gets a
// single placeholder, which never reaches the metadata because that model is refused before
// finish.
std::vector<ChannelRole> roles_of(const TiffLayout& layout) {
  using R = ChannelRole;
  switch (layout.model) {
    case ColourModel::Gray:
      return {R::Luminance};
    case ColourModel::Multiband:
      return std::vector<R>(layout.samples, R::Unknown);
    case ColourModel::Rgb:
      return {R::Red, R::Green, R::Blue};
    case ColourModel::Rgba:
      return {R::Red, R::Green, R::Blue, R::Alpha};
    case ColourModel::NotShown:
      return {R::Unknown};
  }
  return {};
}

// ImageDescription as ASCII text; anything unreadable, over the entry limit or not ASCII is "".
std::string description_of(TIFF* tif) {
  const char* text = nullptr;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text) || text == nullptr) return {};
  const std::string_view view(text);
  if (view.size() > detail::kEntryLimit) return {};
  for (const char c : view)
    if (static_cast<unsigned char>(c) > 0x7F) return {};
  // The copy is needed: libtiff owns the text, and reading another directory releases it.
  return std::string(view);
}

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// Names follow the order of the Channel elements. One without a readable Name still takes its
// place as "Channel k", counted from 1, so later names do not shift onto the wrong channel.
std::vector<std::string> ome_channel_names(std::string_view xml) {
  std::vector<std::string> names;
  constexpr std::string_view kOpen = "<Channel";
  // The leading space keeps attributes that merely end in Name from matching.
  constexpr std::string_view kName = " Name=\"";
  std::size_t at = 0;
  while ((at = xml.find(kOpen, at)) != std::string_view::npos) {
    const std::size_t k = names.size() + 1;
    const std::size_t close = xml.find('>', at);
    // Limits the attribute search to this one tag, so that a channel without a Name does not pick
    // up one from a later element.
    const std::string_view element = xml.substr(at, close == std::string_view::npos ? std::string_view::npos : close - at);
    std::string name = fmt::format("Channel {}", k);
    if (const auto attr = element.find(kName); attr != std::string_view::npos) {
      const std::size_t begin = attr + kName.size();
      if (const auto end = element.find('"', begin); end != std::string_view::npos)
        name = std::string(element.substr(begin, end - begin));
    }
    names.push_back(std::move(name));
    // Steps past this opening, or the next find would return the same place forever.
    at += kOpen.size();
  }
  return names;
}

RasterMetadata finish(RasterFormat format, std::uint32_t width, std::uint32_t height,
                      std::vector<ChannelDescriptor> channels, SampleType type) {
  RasterMetadata m;
  m.format = format;
  m.width = width;
  m.height = height;
  // Looks at the first three channels only, so RGBA counts as native RGB too. It must run before
  // channels is moved from below.
  m.native_rgb = channels.size() >= 3 && channels[0].role == ChannelRole::Red &&
                 channels[1].role == ChannelRole::Green && channels[2].role == ChannelRole::Blue;
  m.channels = std::move(channels);
  m.sample_type = type;
  m.tile_size = kTileSize;
  m.level_count = pyramid_level_count(width, height);
  return m;
}

std::expected<RasterMetadata, ImageEngineError> inspect_dicom(const std::filesystem::path& path) {
  auto file = detail::read_dicom_header(path);
  if (!file) return std::unexpected(tiff_error(path, std::move(file.error())));
  return dicom_metadata(path, file->data_set());
}

}  // namespace

// Counts the halvings until both sides fit in one tile, plus the full-size level. For a tile side
// T, an image 2T+1 wide and no taller than T goes to T+1 and then to at most T: 3 levels. The loop
// needs kTileSize to be at least 1, because a side of 1 halves to 1.
std::uint32_t pyramid_level_count(std::uint32_t width, std::uint32_t height) {
  std::uint32_t levels = 1;
  while (width > kTileSize || height > kTileSize) {
    // Rounds up without computing width + 1, which would wrap to 0 at the largest 32-bit value.
    width = width / 2 + width % 2;
    height = height / 2 + height % 2;
    ++levels;
  }
  return levels;
}

// The index matters only for an unknown role. It counts from 0 and the name from 1, so index 2
// gives "Channel 3".
std::string default_channel_name(ChannelRole role, std::uint16_t index) {
  switch (role) {
    case ChannelRole::Red:
      return "Red";
    case ChannelRole::Green:
      return "Green";
    case ChannelRole::Blue:
      return "Blue";
    case ChannelRole::Alpha:
      return "Alpha";
    case ChannelRole::Luminance:
      return "Luminance";
    case ChannelRole::Unknown:
      break;
  }
  return fmt::format("Channel {}", static_cast<unsigned>(index) + 1);
}

// Judges by the name alone and never opens the file. "scan.DCM" matches, while ".dcm" does not,
// since a leading dot marks a hidden file and not an extension.
bool is_dicom(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return false;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == "dcm" || ext == "dicom";
}

// Whatever is not named as DICOM goes to the TIFF reader, which reports files that it cannot open.
std::expected<RasterMetadata, ImageEngineError> inspect_raster(const std::filesystem::path& path) {
  if (is_dicom(path)) return inspect_dicom(path);
  return inspect_tiff(path);
}

std::expected<RasterMetadata, ImageEngineError> inspect_tiff(const std::filesystem::path& path) {
  auto handle = detail::open_tiff(path);
  if (!handle) return std::unexpected(tiff_error(path, std::move(handle.error())));
  TIFF* tif = handle->get();
  std::uint32_t width = 0, height = 0;
  // The results are not checked here: a missing size tag leaves 0, which the pixel check further
  // down refuses.
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  // The description and the layout must be read before the directory walk, since each
  // TIFFReadDirectory replaces the current directory that TIFFGetField reads from.
  const std::string description = description_of(tif);
  auto layout = classify(tif);
  if (!layout) return std::unexpected(tiff_error(path, std::move(layout.error())));

  std::uint64_t directories = 1;
  while (!TIFFLastDirectory(tif)) {
    // A directory that cannot be read fails the file, because the count would otherwise come out
    // too low for the checks below.
    if (!TIFFReadDirectory(tif)) return std::unexpected(tiff_error(path, handle->reason("cannot read the next directory")));
    ++directories;
  }

  const bool ome = contains(description, "<OME") || contains(description, "<ome:");
  std::vector<std::string> names;
  if (ome) {
    // xml_dimension answers 1 for an absent attribute, so a description that leaves out SizeZ or
    // SizeT passes as a single plane.
    if (xml_dimension(description, "SizeZ") > 1 || xml_dimension(description, "SizeT") > 1)
      return std::unexpected(tiff_error(path, "OME-TIFF Z stacks and time series are not supported"));
    names = ome_channel_names(description);
  }

  const std::vector<ChannelRole> roles = roles_of(*layout);
  std::vector<ChannelDescriptor> channels;
  channels.reserve(roles.size());
  for (std::size_t i = 0; i < roles.size(); ++i) {
    const auto index = static_cast<std::uint16_t>(i);
    // Names from the description win; channels beyond the end of that list get the default for
    // their role, and plain TIFFs always do.
    channels.push_back({index, i < names.size() ? names[i] : default_channel_name(roles[i], index), roles[i]});
  }

  if (!ome && directories >= 2) return std::unexpected(tiff_error(path, "multi-IFD TIFF stacks are not supported"));
  if (ome && directories != channels.size())
    return std::unexpected(tiff_error(
        path, fmt::format("OME-TIFF declares {} channels but contains {} IFDs", channels.size(), directories)));
  // Comes after the directory checks, so a multi-page CMYK file without OME text is reported as a
  // stack and not as a colour problem.
  if (layout->model == ColourModel::NotShown)
    return std::unexpected(ImageEngineError(UnsupportedScientificRaster{kTiffLabel, "unsupported TIFF color model"}));

  SampleType type{};
  switch (layout->bits) {
    case 8:
      type = SampleType::U8;
      break;
    case 16:
      type = SampleType::U16;
      break;
    case 32:
      type = SampleType::F32;
      break;
    default:
      return std::unexpected(ImageEngineError(
          UnsupportedScientificRaster{kTiffLabel, fmt::format("unsupported {}-bit TIFF samples", layout->bits)}));
  }
  if (width == 0 || height == 0)
    return std::unexpected(tiff_error(path, fmt::format("TIFF image has no pixels (width {}, height {})", width, height)));
  RasterFormat format = RasterFormat::Tiff;
  if (ome)
    format = RasterFormat::OmeTiff;
  else if (contains(description, "GeoTIFF") || contains(description, "ModelTiepoint"))
    format = RasterFormat::GeoTiff;
  return finish(format, width, height, std::move(channels), type);
}

// Works on a data set that is already parsed; path serves only the error texts.
std::expected<RasterMetadata, ImageEngineError> dicom_metadata(const std::filesystem::path& path,
                                                               const gdcm::DataSet& ds) {
  using detail::ValueError;
  const gdcm::Tag frames_tag(0x0028, 0x0008);
  // An absent or empty NumberOfFrames counts as a single frame. Without this test, first_integer
  // would turn both into errors.
  if (detail::has_value(ds, frames_tag)) {
    auto frames = detail::first_integer(ds, frames_tag);
    if (!frames || *frames < INT32_MIN || *frames > INT32_MAX)
      return std::unexpected(tiff_error(path, "DICOM NumberOfFrames is not a valid number"));
    if (*frames != 1) return std::unexpected(tiff_error(path, "DICOM multi-frame inputs are not supported"));
  }
  struct Attribute {
    gdcm::Tag tag;
    const char* keyword;
  };
  // The order is relied on: values[0] to values[3] are read by position below, with Columns as
  // width and Rows as height.
  const Attribute attributes[] = {{gdcm::Tag(0x0028, 0x0002), "SamplesPerPixel"},
                                  {gdcm::Tag(0x0028, 0x0100), "BitsAllocated"},
                                  {gdcm::Tag(0x0028, 0x0011), "Columns"},
                                  {gdcm::Tag(0x0028, 0x0010), "Rows"}};
  std::uint16_t values[4] = {};
  for (std::size_t i = 0; i < 4; ++i) {
    auto value = detail::first_u16(ds, attributes[i].tag);
    if (!value) {
      if (value.error() == ValueError::Missing)
        return std::unexpected(tiff_error(path, detail::missing_element_text(attributes[i].tag)));
      return std::unexpected(tiff_error(path, fmt::format("DICOM {} is not a valid number", attributes[i].keyword)));
    }
    values[i] = *value;
    // Checked inside the loop, so an unsupported sample count is reported before a missing
    // BitsAllocated or size.
    if (i == 0 && *value != 1 && *value != 3)
      return std::unexpected(tiff_error(path, fmt::format("DICOM SamplesPerPixel={} is not supported", *value)));
    if (i == 1 && *value != 8 && *value != 16)
      return std::unexpected(tiff_error(path, fmt::format("DICOM {}-bit samples are not supported", *value)));
  }
  // first_u16 accepts 0, so empty dimensions have to be caught here.
  if (values[2] == 0 || values[3] == 0)
    return std::unexpected(
        tiff_error(path, fmt::format("DICOM image has no pixels (Columns={}, Rows={})", values[2], values[3])));
  std::vector<ChannelDescriptor> channels;
  // The loop has let only 1 or 3 samples through, so the other branch is RGB; in the same way,
  // bits that are not 8 are 16 below.
  if (values[0] == 1)
    channels = {{0, "Luminance", ChannelRole::Luminance}};
  else
    channels = {{0, "Red", ChannelRole::Red}, {1, "Green", ChannelRole::Green}, {2, "Blue", ChannelRole::Blue}};
  return finish(RasterFormat::Dicom, values[2], values[3], std::move(channels),
                values[1] == 8 ? SampleType::U8 : SampleType::U16);
}

// Reads the first name="number" in the text: for SizeZ, SizeZ="5" gives 5. An absent, unclosed or
// non-numeric attribute gives 1, the neutral size for a dimension.
std::uint32_t xml_dimension(std::string_view text, std::string_view name) {
  const std::string needle = std::string(name) + "=\"";
  const auto at = text.find(needle);
  if (at == std::string_view::npos) return 1;
  const std::size_t begin = at + needle.size();
  const auto end = text.find('"', begin);
  if (end == std::string_view::npos) return 1;
  std::string_view digits = text.substr(begin, end - begin);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return 1;
  std::uint32_t value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return 1;
  return value;
}

// Serves the DICOM path as well, despite its name.
ImageEngineError tiff_error(const std::filesystem::path& path, std::string reason) {
  return UnsupportedScientificRaster{display_path(path), std::move(reason)};
}

}  // namespace kestrova::image_engine::scientific
