/*
 * Turns a DICOM file into float samples and metadata in two passes over one open descriptor. The
 * header pass supplies the size, transfer syntax and pixel attributes, and checks on those come
 * before the second pass brings in Pixel Data. GDCM then decodes into a raw byte buffer, which is
 * widened to floats, through a lookup table for monochrome images and directly for the others.
 * Failures come back as error values, and the first check to fail decides the message.
 */
#include "kestrova/image_engine/scientific/dicom_decode.hpp"

#include <cmath>
#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <gdcmTransferSyntax.h>
#include <gdcmUIDs.h>

#include "scientific/dicom_file.hpp"
#include "scientific/dicom_values.hpp"

namespace kestrova::image_engine::scientific {
namespace {

constexpr const char* kAdmission = "scientific decode exceeds the 512 MiB admission limit";

// The uncompressed syntaxes and the JPEG and RLE ones we hand to GDCM. It would also decode
// JPEG-LS and JPEG 2000, which we refuse, so this is checked before it decodes anything.
constexpr std::string_view kDecodable[] = {
    "1.2.840.10008.1.2",       "1.2.840.10008.1.2.1",    "1.2.840.10008.1.2.1.99", "1.2.840.10008.1.2.2",
    "1.2.840.10008.1.2.4.50",  "1.2.840.10008.1.2.4.51", "1.2.840.10008.1.2.4.57", "1.2.840.10008.1.2.4.70",
    "1.2.840.10008.1.2.5"};

// Newer syntaxes GDCM 3.0's table does not name.
struct KnownSyntax {
  std::string_view uid;
  std::string_view name;
};
constexpr KnownSyntax kNewerSyntaxes[] = {
    {"1.2.840.10008.1.2.4.201", "High-Throughput JPEG 2000 Image Compression (Lossless Only)"},
    {"1.2.840.10008.1.2.4.202", "High-Throughput JPEG 2000 with RPCL Options Image Compression (Lossless Only)"},
    {"1.2.840.10008.1.2.4.203", "High-Throughput JPEG 2000 Image Compression"},
    {"1.2.840.10008.1.2.4.110", "JPEG XL Lossless"},
    {"1.2.840.10008.1.2.4.111", "JPEG XL JPEG Recompression"},
    {"1.2.840.10008.1.2.4.112", "JPEG XL"},
    {"1.2.840.10008.1.2.4.107", "HEVC/H.265 Main Profile / Level 5.1"},
    {"1.2.840.10008.1.2.4.108", "HEVC/H.265 Main 10 Profile / Level 5.1"}};

// Returns nothing for a syntax that may be decoded, otherwise the message. The comparison is
// exact, so the UID must come in already trimmed.
std::optional<std::string> syntax_refusal(const std::string& uid) {
  for (const auto ok : kDecodable)
    if (uid == ok) return std::nullopt;
  for (const auto& known : kNewerSyntaxes)
    if (uid == known.uid) return fmt::format("Unsupported TransferSyntax `{}`", known.name);
  // TS_END is GDCM's answer for a UID outside its table, so this separates a syntax that is known
  // but refused, such as JPEG 2000, from an unknown one.
  if (gdcm::TransferSyntax::GetTSType(uid.c_str()) != gdcm::TransferSyntax::TS_END) {
    gdcm::UIDs uids;
    const char* name = uids.SetFromUID(uid.c_str()) ? uids.GetName() : nullptr;
    return fmt::format("Unsupported TransferSyntax `{}`", name != nullptr ? name : uid.c_str());
  }
  return fmt::format("Unknown transfer syntax `{}`", uid);
}

std::string multiplicity(std::string_view what, std::size_t a, std::size_t b, std::string_view an,
                         std::string_view bn) {
  return fmt::format("Value multiplicity of {} must match. Found `{}` ({}), `{}` ({})", what, a, an, b, bn);
}

// Worked in double and narrowed once at the end: slope 2, intercept -1024 and stored 100 give
// -824.
float rescaled(double slope, double intercept, double stored) {
  return static_cast<float>(slope * stored + intercept);
}

}  // namespace

std::expected<std::shared_ptr<DecodedRaster>, ImageEngineError> decode_dicom(const std::filesystem::path& path) {
  auto header = detail::read_dicom_header(path);
  if (!header) return std::unexpected(tiff_error(path, std::move(header.error())));
  auto metadata = dicom_metadata(path, header->data_set());
  // This error already carries the path, so it is passed on without tiff_error.
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  const std::uint64_t channels = metadata->channels.size();
  // Widening the first factor keeps the whole product in 64 bits; 512 by 512 with 3 channels is
  // 786432 samples.
  const std::uint64_t count = std::uint64_t{metadata->width} * metadata->height * channels;
  if (count > kAdmissionSamples) return std::unexpected(tiff_error(path, kAdmission));

  // The transfer syntax is in the file meta group, hence GetHeader() rather than the data set.
  const std::string uid = detail::trimmed_text(header->file().GetHeader(), gdcm::Tag(0x0002, 0x0010)).value_or("");
  if (auto refusal = syntax_refusal(uid)) return std::unexpected(tiff_error(path, std::move(*refusal)));

  const gdcm::DataSet& ds = header->data_set();
  const bool eight = metadata->sample_type == SampleType::U8;
  // The loops below keep the buffer's order, so colour samples must be interleaved by pixel. An
  // absent value passes.
  if (channels == 3) {
    auto planar = detail::first_u16(ds, gdcm::Tag(0x0028, 0x0006));
    if (planar && *planar != 0)
      return std::unexpected(tiff_error(path, fmt::format("Unsupported PlanarConfiguration `{}`", *planar)));
  }
  const auto representation = detail::first_u16(ds, gdcm::Tag(0x0028, 0x0103));
  if (!representation || *representation > 1)
    return std::unexpected(tiff_error(
        path, representation ? fmt::format("Unsupported PixelRepresentation `{}`", *representation)
                             : std::string("Missing or invalid PixelRepresentation")));
  const bool is_signed = *representation == 1;
  const std::string photometric = detail::trimmed_text(ds, gdcm::Tag(0x0028, 0x0004)).value_or("");
  const bool monochrome = photometric == "MONOCHROME1" || photometric == "MONOCHROME2";
  std::uint16_t bits_stored = eight ? 8 : 16;
  if (eight) {
    // GDCM asserts on 8-bit samples of fewer stored bits.
    auto stored = detail::first_u16(ds, gdcm::Tag(0x0028, 0x0101));
    if (stored && *stored < 8) return std::unexpected(tiff_error(path, fmt::format("Unsupported BitsStored `{}`", *stored)));
  }
  // The range bounds the lookup table to between 2 and 65536 entries. Colour images skip this
  // check because they use the full 16-bit word.
  if (monochrome && !eight) {
    auto stored = detail::first_u16(ds, gdcm::Tag(0x0028, 0x0101));
    if (!stored || *stored < 1 || *stored > 16)
      return std::unexpected(tiff_error(
          path, stored ? fmt::format("Unsupported BitsStored `{}`", *stored) : std::string("Missing or invalid BitsStored")));
    bits_stored = *stored;
  }
  auto slopes = detail::decimal_values(ds, gdcm::Tag(0x0028, 0x1053));
  auto intercepts = detail::decimal_values(ds, gdcm::Tag(0x0028, 0x1052));
  if (!slopes || !intercepts) return std::unexpected(tiff_error(path, "Invalid Rescale Slope/Intercept"));
  // A slope without an intercept is refused here too, as 1 value against 0.
  if (slopes->size() != intercepts->size())
    return std::unexpected(
        tiff_error(path, multiplicity("Rescale Slope/Intercept", slopes->size(), intercepts->size(), "slope", "intercept")));
  // The window is only checked here; it does not change the samples.
  auto centers = detail::decimal_values(ds, gdcm::Tag(0x0028, 0x1050));
  auto widths = detail::decimal_values(ds, gdcm::Tag(0x0028, 0x1051));
  if (!centers || !widths) return std::unexpected(tiff_error(path, "Invalid Window Center/Width"));
  if (centers->size() != widths->size())
    return std::unexpected(
        tiff_error(path, multiplicity("Window Center/Width", centers->size(), widths->size(), "center", "width")));
  // Only the first pair is applied, and without one the rescale is the identity.
  const double slope = slopes->empty() ? 1.0 : slopes->front();
  const double intercept = intercepts->empty() ? 0.0 : intercepts->front();

  // Only now is the pixel data read.
  auto whole = detail::read_dicom_whole(*header, path);
  if (!whole) return std::unexpected(tiff_error(path, std::move(whole.error())));
  const gdcm::Image* image = whole->image();
  // The size of one frame in bytes: 512 by 512 monochrome at 16 bits needs 524288.
  const std::size_t frame_bytes = static_cast<std::size_t>(count) * (eight ? 1 : 2);
  const gdcm::DataSet& full = whole->data_set();
  const gdcm::Tag pixel_tag(0x7fe0, 0x0010);
  if (image == nullptr || !full.FindDataElement(pixel_tag)) return std::unexpected(tiff_error(path, "Frame #0 is out of range"));
  const gdcm::DataElement& pixel = full.GetDataElement(pixel_tag);
  // Encapsulated data is held as fragments and has no byte value, so the stored length is compared
  // only for native data.
  if (pixel.GetByteValue() != nullptr && pixel.GetByteValue()->GetLength() < frame_bytes)
    return std::unexpected(tiff_error(path, "Frame #0 is out of range"));
  // The loops below index raw up to frame_bytes, so this check keeps them in bounds. A longer
  // buffer is fine, as only its first count samples are used.
  if (image->GetBufferLength() < frame_bytes) return std::unexpected(tiff_error(path, "Frame #0 is out of range"));
  std::vector<char> raw(image->GetBufferLength());
  bool ok = false;
  // An exception from GDCM is reported like a false return.
  try {
    ok = image->GetBuffer(raw.data());
  } catch (...) {
    ok = false;
  }
  if (!ok) return std::unexpected(tiff_error(path, "Could not decode the pixel data"));

  Samples samples(count);
  if (monochrome) {
    // One entry for each possible stored value, so the rescale is computed once per value instead
    // of once per pixel; 12 stored bits give 4096 entries.
    std::vector<float> table(eight ? 256 : std::size_t{1} << bits_stored);
    for (std::size_t v = 0; v < table.size(); ++v) {
      double stored = static_cast<double>(v);
      if (is_signed) {
        const std::size_t sign = table.size() / 2;
        // Two's complement at the table's width: with 4096 entries, 2047 stays 2047, 2048 becomes
        // -2048 and 4095 becomes -1.
        if (v >= sign) stored -= static_cast<double>(table.size());
      }
      table[v] = rescaled(slope, intercept, stored);
    }
    if (eight) {
      // Plain char may be signed, so without the cast a byte of 200 could become a negative index.
      for (std::size_t i = 0; i < count; ++i) samples[i] = table[static_cast<unsigned char>(raw[i])];
    } else {
      // The table size is a power of two, so the mask keeps just the stored bits: with 12 of them,
      // 0xF001 looks up entry 1. Without it, set high bits would index past the table.
      const std::uint32_t mask = static_cast<std::uint32_t>(table.size() - 1);
      for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t word;
        // Copying the bytes avoids reading a char buffer through a pointer of another type.
        std::memcpy(&word, raw.data() + 2 * i, 2);
        samples[i] = table[word & mask];
      }
    }
  } else if (eight) {
    // The rescale is applied to monochrome images only, so colour samples keep their stored
    // values.
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<unsigned char>(raw[i]);
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      std::uint16_t word;
      std::memcpy(&word, raw.data() + 2 * i, 2);
      // The word 0xFFFF becomes -1 when signed and 65535 otherwise.
      samples[i] = is_signed ? static_cast<float>(static_cast<std::int16_t>(word)) : static_cast<float>(word);
    }
  }
  raw = {};
  if (samples.size() > kAdmissionSamples) return std::unexpected(tiff_error(path, kAdmission));
  // The returned metadata is built again from the full data set, which also holds what the header
  // read stopped short of.
  auto final_metadata = dicom_metadata(path, full);
  if (!final_metadata) return std::unexpected(std::move(final_metadata.error()));
  return std::make_shared<DecodedRaster>(std::move(*final_metadata), std::move(samples));
}

}  // namespace kestrova::image_engine::scientific
