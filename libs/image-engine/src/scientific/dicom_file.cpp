#include "scientific/dicom_file.hpp"

#include <unistd.h>

#include <array>
#include <cstring>
#include <istream>
#include <mutex>
#include <optional>
#include <streambuf>

#include <fmt/format.h>
#include <gdcmDicts.h>
#include <gdcmGlobal.h>
#include <gdcmImageReader.h>
#include <gdcmPhotometricInterpretation.h>
#include <gdcmTrace.h>
#include <gdcmTransferSyntax.h>

#include "kestrova/image_engine/error.hpp"
#include "kestrova/platform/fd_io.hpp"
#include "scientific/dicom_lengths.hpp"
#include "scientific/dicom_values.hpp"
#include "scientific/raster_file.hpp"

namespace kestrova::image_engine::scientific::detail {

// The file's bytes, optionally behind 128 zero bytes standing in for a missing preamble.
class DicomSource {
 public:
  explicit DicomSource(int fd) : fd_(fd) {}
  int fd() const { return fd_.get(); }

 private:
  platform::fd_io::UniqueFd fd_;
};

// GDCM's Reader keeps a pointer to the stream; both live as long as the reader.
struct StreamReader {
  std::unique_ptr<std::streambuf> buf;
  std::unique_ptr<std::istream> stream;
  std::unique_ptr<gdcm::Reader> reader;
};

DicomFile::DicomFile(std::shared_ptr<DicomSource> source, std::shared_ptr<StreamReader> reader)
    : source_(std::move(source)), reader_(std::move(reader)) {}
const gdcm::File& DicomFile::file() const { return reader_->reader->GetFile(); }
const gdcm::DataSet& DicomFile::data_set() const { return reader_->reader->GetFile().GetDataSet(); }
const gdcm::Image* DicomFile::image() const {
  const auto* images = dynamic_cast<const gdcm::ImageReader*>(reader_->reader.get());
  return images != nullptr ? &images->GetImage() : nullptr;
}

namespace {

constexpr std::size_t kPreamble = 128;

// A seekable read-only stream buffer over pread, so GDCM can seek freely.
class FdStreamBuf final : public std::streambuf {
 public:
  FdStreamBuf(int fd, std::size_t zero_prefix) : fd_(fd), prefix_(zero_prefix) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const std::uint64_t at = position_;
    std::size_t got = 0;
    if (at < prefix_) {
      got = prefix_ - static_cast<std::size_t>(at);
      std::memset(buffer_.data(), 0, got);
    } else {
      auto read = platform::fd_io::pread_full(fd_, at - prefix_, std::as_writable_bytes(std::span(buffer_)));
      if (!read || *read == 0) return traits_type::eof();
      got = *read;
    }
    setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
    position_ = at + got;
    return traits_type::to_int_type(*gptr());
  }

  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    const off_type current = static_cast<off_type>(position_) - (egptr() - gptr());
    off_type target = 0;
    if (dir == std::ios_base::beg) {
      target = off;
    } else if (dir == std::ios_base::cur) {
      target = current + off;
    } else {
      const off_type end = ::lseek(fd_, 0, SEEK_END);
      if (end < 0) return pos_type(off_type(-1));
      target = end + static_cast<off_type>(prefix_) + off;
    }
    return seekpos(pos_type(target), which);
  }

  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    if (!(which & std::ios_base::in) || off_type(pos) < 0) return pos_type(off_type(-1));
    position_ = static_cast<std::uint64_t>(off_type(pos));
    setg(buffer_.data(), buffer_.data(), buffer_.data());
    return pos;
  }

 private:
  int fd_;
  std::size_t prefix_;
  std::uint64_t position_ = 0;
  std::array<char, 65536> buffer_{};
};

bool starts_with_dicm(int fd) {
  char magic[4] = {};
  auto got = platform::fd_io::pread_full(fd, 0, std::as_writable_bytes(std::span(magic)));
  return got && *got == 4 && std::memcmp(magic, "DICM", 4) == 0;
}


bool read_with(int fd, std::size_t prefix, bool whole, StreamReader& out) {
  out.reader.reset();
  out.stream.reset();
  out.buf = std::make_unique<FdStreamBuf>(fd, prefix);
  out.stream = std::make_unique<std::istream>(out.buf.get());
  if (whole)
    out.reader = std::make_unique<gdcm::ImageReader>();
  else
    out.reader = std::make_unique<gdcm::Reader>();
  out.reader->SetStream(*out.stream);
  try {
    if (whole) return out.reader->Read();
    // Pixel Data's value is skipped: a header read would otherwise hold every frame.
    const gdcm::Tag pixel_data(0x7fe0, 0x0010);
    return out.reader->ReadUpToTag(pixel_data, {pixel_data});
  } catch (...) {
    return false;
  }
}

std::expected<std::shared_ptr<StreamReader>, std::string> read_from(int fd, bool whole,
                                                                    const std::filesystem::path& path) {
  // GDCM would allocate what a length field claims before finding that the file ends sooner.
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) return std::unexpected("Could not read DICOM file '" + display_path(path) + "'");
  if (auto misfit =
          dicom_length_misfit(fd, static_cast<std::uint64_t>(size), whole ? DicomScan::Whole : DicomScan::Header))
    return std::unexpected("Could not read DICOM file '" + display_path(path) + "': " + *misfit);
  auto attempt = std::make_shared<StreamReader>();
  bool ok = read_with(fd, 0, whole, *attempt);
  if (!ok && starts_with_dicm(fd)) ok = read_with(fd, kPreamble, whole, *attempt);
  if (!ok) {
    // GDCM cannot read a data set in a syntax it does not know; its meta group names it.
    const gdcm::Tag syntax_tag(0x0002, 0x0010);
    if (attempt->reader) {
      const gdcm::FileMetaInformation& meta = attempt->reader->GetFile().GetHeader();
      if (auto uid = trimmed_text(meta, syntax_tag);
          uid && !uid->empty() && gdcm::TransferSyntax::GetTSType(uid->c_str()) == gdcm::TransferSyntax::TS_END)
        return std::unexpected("Unknown transfer syntax `" + *uid + "`");
    }
    return std::unexpected("Could not read DICOM file '" + display_path(path) + "'");
  }
  return attempt;
}

// Whether GDCM takes the photometric interpretation for a palette, read as it reads it.
bool palette_colour(const gdcm::DataSet& ds) {
  const gdcm::Tag tag(0x0028, 0x0004);
  if (!ds.FindDataElement(tag)) return false;
  const gdcm::ByteValue* value = ds.GetDataElement(tag).GetByteValue();
  if (value == nullptr) return false;
  const std::string text(value->GetPointer(), value->GetLength());
  return gdcm::PhotometricInterpretation::GetPIType(text.c_str()) == gdcm::PhotometricInterpretation::PALETTE_COLOR;
}

// GDCM builds the palette of a PALETTE COLOR image as it reads the image, asserting on any table
// that does not match its descriptor and the samples' size. What it takes is held to here: each
// colour's descriptor (entries, first value 0, 8 or 16 bits) and a table of that length.
std::optional<std::string> palette_misfit(const gdcm::DataSet& ds) {
  static constexpr const char* kColours[] = {"Red", "Green", "Blue"};
  const auto bits = first_u16(ds, gdcm::Tag(0x0028, 0x0100));
  if (!bits || (*bits != 8 && *bits != 16)) return std::nullopt;  // refused by the image rules
  const std::uint64_t palette_bytes = *bits == 8 ? 256 * 3 : 65536 * 2 * 3;
  bool incomplete = false;
  for (std::uint16_t i = 0; i < 3; ++i) {
    const char* colour = kColours[i];
    const gdcm::Tag table_tag(0x0028, static_cast<std::uint16_t>(0x1201 + i));
    const gdcm::Tag descriptor_tag(0x0028, static_cast<std::uint16_t>(0x1101 + i));
    if (!ds.FindDataElement(table_tag)) {
      if (ds.FindDataElement(gdcm::Tag(0x0028, static_cast<std::uint16_t>(0x1221 + i)))) continue;
      return fmt::format("PALETTE COLOR without a {} lookup table", colour);
    }
    const gdcm::ByteValue* descriptor =
        ds.FindDataElement(descriptor_tag) ? ds.GetDataElement(descriptor_tag).GetByteValue() : nullptr;
    if (descriptor == nullptr || descriptor->GetLength() < 6)
      return fmt::format("PALETTE COLOR without a {} lookup table descriptor", colour);
    std::uint16_t d[3];
    std::memcpy(d, descriptor->GetPointer(), sizeof d);
    if ((d[2] != 8 && d[2] != 16) || d[1] != 0)
      return fmt::format("unsupported {} lookup table descriptor {}\\{}\\{}", colour, d[0], d[1], d[2]);
    const std::uint64_t entries = d[0] == 0 ? 65536 : d[0];
    if (d[0] != 0 && d[0] != 256) incomplete = true;
    const gdcm::ByteValue* table = ds.GetDataElement(table_tag).GetByteValue();
    const std::uint64_t length = table != nullptr ? std::uint64_t{table->GetLength()} : 0;
    const std::uint64_t expected = entries * (d[2] / 8);
    bool fits = length == expected && (incomplete || 3 * entries * (*bits / 8) == palette_bytes);
    if (fits && *bits == 8) {
      const std::uint64_t per_entry = length / entries;
      fits = length % entries == 0 && (per_entry == 1 || per_entry == 2);
    }
    if (fits && *bits == 16) fits = entries * 2 == length;
    if (!fits)
      return fmt::format("the {} lookup table holds {} bytes where its descriptor {}\\{}\\{} and {}-bit samples "
                         "need another size",
                         colour, length, d[0], d[1], d[2], *bits);
  }
  return std::nullopt;
}

// GDCM's image reader asserts (and so ends the process) on attributes it takes for granted; what
// it would assert on is refused here, from the header's data set, before it reads the image.
std::optional<std::string> image_misfit(const gdcm::DataSet& ds) {
  const gdcm::Dicts& dicts = gdcm::Global::GetInstance().GetDicts();
  // The image pixel attributes (group 0028) are read through GDCM's typed attributes, which
  // require the dictionary's VR or a compatible one.
  for (auto it = ds.GetDES().lower_bound(gdcm::DataElement(gdcm::Tag(0x0028, 0x0000)));
       it != ds.GetDES().end() && it->GetTag().GetGroup() == 0x0028; ++it) {
    const gdcm::VR vr = it->GetVR();
    const gdcm::VR expected = dicts.GetDictEntry(it->GetTag()).GetVR();
    if (expected == gdcm::VR::INVALID || expected == gdcm::VR::UN || vr == gdcm::VR::INVALID) continue;
    if (!expected.Compatible(vr))
      return fmt::format("element {} has VR {} where {} is expected", tag_text(it->GetTag()),
                         gdcm::VR::GetVRString(vr), gdcm::VR::GetVRString(expected));
  }
  // A Recognition Code is taken for an ACR-NEMA file's.
  if (auto code = trimmed_text(ds, gdcm::Tag(0x0008, 0x0010)); code && !code->empty()) {
    const bool acr = code->starts_with("ACR-NEMA") || code->starts_with("ACRNEMA") || code->starts_with("MIPS 2.0");
    if (!acr) return fmt::format("Recognition Code `{}` is not an ACR-NEMA one", *code);
  }
  if (palette_colour(ds)) {
    if (auto misfit = palette_misfit(ds)) return misfit;
  }
  return std::nullopt;
}

}  // namespace

void silence_gdcm() {
  static std::once_flag once;
  std::call_once(once, [] {
    gdcm::Trace::DebugOff();
    gdcm::Trace::WarningOff();
    gdcm::Trace::ErrorOff();
  });
}

std::expected<DicomFile, std::string> read_dicom_header(const std::filesystem::path& path) {
  silence_gdcm();
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected("Could not open file '" + display_path(path) + "': " + opened.error());
  auto source = std::make_shared<DicomSource>(*opened);
  auto reader = read_from(source->fd(), false, path);
  if (!reader) return std::unexpected(std::move(reader.error()));
  return DicomFile(std::move(source), std::move(*reader));
}

std::expected<DicomFile, std::string> read_dicom_whole(const DicomFile& header, const std::filesystem::path& path) {
  if (auto misfit = image_misfit(header.data_set()))
    return std::unexpected("Could not read DICOM file '" + display_path(path) + "': " + *misfit);
  auto reader = read_from(header.source()->fd(), true, path);
  if (!reader) return std::unexpected(std::move(reader.error()));
  return DicomFile(header.source(), std::move(*reader));
}

}  // namespace kestrova::image_engine::scientific::detail
