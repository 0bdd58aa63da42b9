#pragma once
// Reading a DICOM file through GDCM from a descriptor we opened ourselves, so a FIFO is refused
// and a file that starts with "DICM" (no preamble) reads as well.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <gdcmImage.h>
#include <gdcmReader.h>

namespace kestrova::image_engine::scientific::detail {

class DicomSource;
struct StreamReader;

// A parsed file with the open descriptor behind it; reading on past Pixel Data later reuses it.
class DicomFile {
 public:
  DicomFile(std::shared_ptr<DicomSource> source, std::shared_ptr<StreamReader> reader);
  const gdcm::File& file() const;
  const gdcm::DataSet& data_set() const;
  // The pixel data as GDCM's image, after a whole read; null after a header read.
  const gdcm::Image* image() const;
  const std::shared_ptr<DicomSource>& source() const { return source_; }

 private:
  std::shared_ptr<DicomSource> source_;
  std::shared_ptr<StreamReader> reader_;
};

// The meta group and the data set up to, not including, Pixel Data; or the reason.
std::expected<DicomFile, std::string> read_dicom_header(const std::filesystem::path& path);

// The whole file, Pixel Data included and ready to decode, from the source a header read opened.
std::expected<DicomFile, std::string> read_dicom_whole(const DicomFile& header,
                                                                          const std::filesystem::path& path);

// Quiets GDCM's trace output (it writes to standard error); idempotent.
void silence_gdcm();

}  // namespace kestrova::image_engine::scientific::detail
